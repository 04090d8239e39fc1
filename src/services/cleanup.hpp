// Clean-up of stale service processes of this installation.
//
// A backend or model engine left over from an earlier run can still hold the
// backend ports 8000..8019 or the engine's port 11434. The clean-up stops the
// processes whose executable lies under our installation folder, whose file
// name is one of the service names, that are not our current children, and
// that listen on one of the service ports, plus their direct children of the
// same kind; then it waits, within one shared limit, for the freed ports.
//
// On Linux the processes, their executables and their listening sockets are
// read from /proc; the PowerShell script of the Windows build is kept as text
// (build_cleanup_script) together with its environment.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/setup_status.hpp"

namespace zefo::services {

// Service executable names (with the platform's executable suffix; none on
// Linux): zefo-backend, zefo-voice, ollama, llama-server.
std::vector<std::string> cleanup_process_names();
// The same names with ".exe", as the Windows script lists them.
inline constexpr std::array<std::string_view, 4> kCleanupProcessNamesWindows = {
    "zefo-backend.exe", "zefo-voice.exe", "ollama.exe", "llama-server.exe"};

// 11434, then 8000..8019.
std::vector<std::uint16_t> cleanup_ports();

// The Windows clean-up script (one line of twelve statements).
std::string build_cleanup_script();
// Its environment: ZEFO_INSTDIR, ZEFO_PORTS, ZEFO_KEEP_PIDS, in that order.
std::vector<std::pair<std::string, std::string>> cleanup_script_env(
    const std::filesystem::path& install_dir, const std::vector<std::uint32_t>& keep);

// Ports from the clean-up's output: split at commas and Unicode white space,
// each piece an optional "+" and ASCII digits <= 65535; others skipped.
std::vector<std::uint16_t> parse_port_list(std::string_view text);

struct StaleProcessQuery {
    std::filesystem::path install_dir;   // only executables below it
    std::vector<std::string> names;      // file names that may be stopped
    std::vector<std::uint32_t> keep;     // never stopped
    std::vector<std::uint16_t> ports;    // listening TCP ports that mark a holder
};

// One process as the clean-up sees it.
struct ProcessEntry {
    int pid = 0;
    int ppid = 0;
    std::filesystem::path exe;               // resolved executable path
    std::vector<std::uint16_t> listen_ports;  // listening TCP ports it holds
};

struct StaleSelection {
    std::vector<int> victims;            // port holders, then their direct children of our kind
    std::vector<std::uint16_t> freed;    // the holders' ports among query.ports, ascending, unique
};

// The choice itself: processes whose executable lies below install_dir, whose
// file name is in names and whose id is not kept ("ours"); those of ours that
// listen on one of the ports; plus ours whose parent is one of those.
StaleSelection select_stale_processes(const std::vector<ProcessEntry>& processes, const StaleProcessQuery& query);

// Finds and SIGKILLs the matching processes (the port holders and their
// direct children of the same kind). Returns the local ports of the holders'
// listening sockets, ascending and unique. Reads /proc; no shell-out.
std::vector<std::uint16_t> kill_stale_service_processes(const StaleProcessQuery& query);

struct CleanupOptions {
    // Defaults: the folder of the running executable, cleanup_process_names()
    // and cleanup_ports().
    std::optional<std::filesystem::path> install_dir;
    std::optional<std::vector<std::string>> names;
    std::optional<std::vector<std::uint16_t>> ports;
    std::chrono::milliseconds scan_limit{20000};       // finding and stopping
    std::chrono::milliseconds port_wait_limit{10000};  // all port waits together
};

// The clean-up step of the start-up sequence: kill the stale processes
// (giving up after scan_limit, then no port is waited for), then wait for
// each freed port in turn within one shared port_wait_limit. Returns the
// freed ports. Best effort; reports nothing. Skipped (empty result) when the
// installation folder is unknown.
rt::Task<std::vector<std::uint16_t>> run_cleanup_script(std::vector<std::uint32_t> keep,
                                                        CleanupOptions options = {});

}  // namespace zefo::services
