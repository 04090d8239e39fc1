// The Windows form of stopping a process tree, kept as text: the arguments
// of `taskkill`. Nothing in the Linux build runs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zefo::services {

// "/PID", id, "/T", "/F".
std::vector<std::string> taskkill_args(std::uint32_t pid);

}  // namespace zefo::services
