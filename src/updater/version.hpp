// RFC 3339 dates, as the update manifest carries them (its versions are
// zefo::SemVer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/semver.hpp"

namespace zefo::updater {

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", with a real calendar date.
// The error is a short description of the fault.
zefo::Expected<void> check_rfc3339(std::string_view text);

}  // namespace zefo::updater
