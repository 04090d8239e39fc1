// Semantic versions (semver 2.0.0): the shell's own version and the ones an
// update manifest carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zefo {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers joined by '.', empty when none
    std::string build;  // build metadata (ignored in comparisons), empty when none

    std::string to_string() const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict: "MAJOR.MINOR.PATCH[-PRE][+BUILD]", no leading zeros in numbers.
// Error: "invalid version \"<text>\": <why>".
Expected<SemVer> parse_semver(std::string_view text);

// Precedence: <0, 0, >0. Build metadata is ignored.
int compare(const SemVer& a, const SemVer& b);

}  // namespace zefo
