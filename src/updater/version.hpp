// Semantic versions (semver 2.0.0) and RFC 3339 dates, as the update
// manifest carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zefo::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
    std::string build;             // build metadata (ignored in comparisons)

    std::string text() const;
};

// Strict: "MAJOR.MINOR.PATCH[-PRE][+BUILD]", no leading zeros in numbers.
zefo::Expected<Version> parse_version(std::string_view text);

// Precedence: <0, 0, >0. Build metadata is ignored.
int compare(const Version& a, const Version& b);

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", with a real calendar date.
// The error is a short description of the fault.
zefo::Expected<void> check_rfc3339(std::string_view text);

}  // namespace zefo::updater
