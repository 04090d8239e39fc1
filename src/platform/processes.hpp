// The processes of the system, read from /proc, and killing one of them.
//
// A snapshot answers "which processes are there": for each process its id,
// its parent, its executable and the local TCP ports it listens on. Which of
// them matter is the caller's policy, given as a filter.
//
// Every process that passes the filter is held by a pidfd opened before
// anything about it was read, so a kill through the snapshot reaches the very
// process that was examined and never another one that got its id later.
//
// Example:
//   auto snap = ProcessSnapshot::take([](const ProcessInfo& p) {
//       return p.exe.filename() == "ollama"; });
//   for (const ProcessInfo& p : snap.processes()) if (!p.listen_ports.empty()) snap.kill(p.pid);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zefo::platform {

struct ProcessInfo {
    int pid = 0;
    int ppid = 0;
    // The executable as /proc/<pid>/exe names it, without the " (deleted)"
    // mark that an executable removed or replaced on disk carries.
    std::filesystem::path exe;
    // Local ports of the TCP sockets (IPv4 and IPv6) it holds in the listening
    // state; ascending, each once.
    std::vector<std::uint16_t> listen_ports;
    // The executable carried the " (deleted)" mark.
    bool exe_deleted = false;
    int pgid = 0;  // process group
};

// Decides whether a process is kept in a snapshot, from everything but its
// listen_ports (read only for the processes kept). An empty filter keeps
// every process; each kept process holds a descriptor until the snapshot
// goes, so a filter keeps the count small.
using ProcessFilter = std::function<bool(const ProcessInfo&)>;

class ProcessSnapshot {
public:
    ProcessSnapshot() = default;
    ProcessSnapshot(ProcessSnapshot&&) noexcept;
    ProcessSnapshot& operator=(ProcessSnapshot&&) noexcept;
    ProcessSnapshot(const ProcessSnapshot&) = delete;
    ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;
    ~ProcessSnapshot();  // closes the pidfds

    // Every process but the calling one whose executable can be read and that
    // passes `filter`, in ascending id order. Processes that end during the
    // scan are left out.
    static ProcessSnapshot take(const ProcessFilter& filter = {});

    const std::vector<ProcessInfo>& processes() const { return processes_; }

    // SIGKILLs the process of the snapshot with this id through its pidfd.
    // True when the signal was delivered or the process had already ended;
    // false for an id that is not in the snapshot or a refused signal.
    bool kill(int pid) const;

private:
    std::vector<ProcessInfo> processes_;
    std::vector<int> pidfds_;  // parallel to processes_
};

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); none when the
// process does not exist (or was already reaped).
std::optional<char> process_state(int pid);

// The parent's id from /proc/<pid>/stat; none when the process does not exist.
std::optional<int> parent_pid(int pid);

// Whether a process of the group is still alive (a zombie is not).
bool group_has_live_member(int pgid);

// When the process started, in clock ticks after boot (/proc/<pid>/stat):
// with the id, it names one process for the whole uptime. None when the
// process does not exist.
std::optional<unsigned long long> start_ticks(int pid);

// The value of one variable of the environment the process started with
// (/proc/<pid>/environ); none when it is not there or cannot be read.
std::optional<std::string> environment_value(int pid, const std::string& name);

}  // namespace zefo::platform
