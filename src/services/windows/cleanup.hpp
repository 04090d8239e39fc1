// The Windows form of the stale-process clean-up, kept as text: a PowerShell
// script (one line of twelve statements), its environment, and the reading
// of the port list it prints. Nothing in the Linux build runs these; they are
// built and tested so the Windows texts stay exact.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zefo::services {

// The service executables as the Windows script lists them.
inline constexpr std::array<std::string_view, 4> kCleanupProcessNamesWindows = {
    "zefo-backend.exe", "zefo-voice.exe", "ollama.exe", "llama-server.exe"};

// The Windows clean-up script (one line of twelve statements).
std::string build_cleanup_script();

// Its environment: ZEFO_INSTDIR, ZEFO_PORTS, ZEFO_KEEP_PIDS, in that order.
std::vector<std::pair<std::string, std::string>> cleanup_script_env(
    const std::filesystem::path& install_dir, const std::vector<std::uint32_t>& keep);

// Ports from the script's output: split at commas and Unicode white space,
// each piece an optional "+" and ASCII digits <= 65535; others skipped.
std::vector<std::uint16_t> parse_port_list(std::string_view text);

}  // namespace zefo::services
