/*
 * Builds the taskkill arguments that force-stop a process and its tree.
 */
#include "services/windows/stop.hpp"

namespace zefo::services {

std::vector<std::string> taskkill_args(std::uint32_t pid) { return {"/PID", std::to_string(pid), "/T", "/F"}; }

}  // namespace zefo::services
