// The pieces of the backend's command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zefo::services {

// The installed backend's path as the program text (lossy UTF-8).
std::string backend_program(const std::filesystem::path& installed_backend);

// "serve", "--port", <backend_port> (read now).
std::vector<std::string> backend_args();

// {"ZEFO_API_KEY", key}, {"ZEFO_SERVE_UI", "0"}.
std::vector<std::pair<std::string, std::string>> backend_env(const std::string& key);

// The two numbered lines that end the backend start's failure texts, for the
// current private mode and port.
std::string startup_checklist();
std::string startup_checklist_for(bool private_mode, std::uint16_t port);

}  // namespace zefo::services
