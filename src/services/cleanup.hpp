// Clean-up of stale service processes of this installation.
//
// A backend or model engine left over from an earlier run can still hold the
// backend ports 8000..8019 or the engine's port 11434. The clean-up stops the
// processes whose executable lies under the shell's resource folder (where
// the installed backend and engine live), whose file name is one of the
// service names, that are not our current children, and that listen on one
// of the service ports, plus their direct children of the same kind; then it
// waits, within one shared limit, for the freed ports.
//
// This file holds the policy (which processes, which ports) and the waiting;
// the process list and the kill come from platform/processes.hpp. The
// Windows script form is in windows/cleanup.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "state/setup_status.hpp"

namespace zefo::services {

// Service executable names (Linux executables carry no suffix):
// zefo-backend, zefo-voice, ollama, llama-server.
std::vector<std::string> cleanup_process_names();

// 11434, then 8000..8019.
std::vector<std::uint16_t> cleanup_ports();

struct StaleProcessQuery {
    std::filesystem::path install_dir;   // only executables below it
    std::vector<std::string> names;      // file names that may be stopped
    std::vector<std::uint32_t> keep;     // never stopped
    std::vector<std::uint16_t> ports;    // listening TCP ports that mark a holder
};

// One process as the clean-up sees it.
using ProcessEntry = platform::ProcessInfo;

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
// listening sockets, ascending and unique.
std::vector<std::uint16_t> kill_stale_service_processes(const StaleProcessQuery& query);

// Kills (SIGKILL) every process that a service of an ended run of the shell
// started and left behind, told apart by the run mark it carries (see
// platform/guard.hpp): normally the guard has ended them already, this is
// for a guard that was killed too. Gives how many were killed.
std::size_t kill_processes_of_ended_runs();

// The folder the clean-up looks under by default: the shell's resource folder
// (resource_dir_cell); empty while it is unknown.
std::filesystem::path default_cleanup_folder();

struct CleanupOptions {
    // Defaults: default_cleanup_folder(), cleanup_process_names() and
    // cleanup_ports().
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
// folder is unknown.
rt::Task<std::vector<std::uint16_t>> run_cleanup_script(std::vector<std::uint32_t> keep,
                                                        CleanupOptions options = {});

}  // namespace zefo::services
