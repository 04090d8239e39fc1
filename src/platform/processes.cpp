/*
 * Lists the system's processes from /proc and signals them through pidfds. all_pids gives the ids,
 * read_stat parses one stat line, listening_sockets maps listening socket inodes to ports, and
 * ports_held_by matches a process's fd links against that map. ProcessSnapshot::take combines
 * these. It opens a pidfd before reading a process and checks it again afterwards. It stores each
 * pidfd at the same index as its ProcessInfo, so kill can signal by index. The free functions read
 * single /proc entries without a snapshot.
 */
#include "platform/processes.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os.hpp"

namespace fs = std::filesystem;

namespace zefo::platform {

namespace {


// Ids are the /proc entries whose names are all digits, so entries such as self or sys are
// skipped. readdir returns no fixed order, so the sort is what makes snapshots ascend by id. An
// unreadable /proc gives an empty list.
std::vector<int> all_pids() {
    std::vector<int> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pids.push_back(std::stoi(std::string(name)));
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// "pid (comm) state ppid ...": comm may hold anything, ')' included, so the
// fields are read after the last ')'.
bool read_stat(int pid, char& state, int& ppid, int* pgid = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // For "12 (a) b) S 1 12 ...", the last ')' is the one after b. rest is then " S 1 12 ...",
    // which gives state 'S', ppid 1 and group 12.
    std::istringstream rest(stat.substr(close + 1));
    int group = 0;
    // A missing file or a short line fails here, and the caller treats it like a process that has
    // gone.
    if (!(rest >> state >> ppid >> group)) return false;
    if (pgid != nullptr) *pgid = group;
    return true;
}

// Listening TCP sockets of /proc/net/tcp and tcp6: inode -> local port.
std::unordered_map<unsigned long, std::uint16_t> listening_sockets() {
    std::unordered_map<unsigned long, std::uint16_t> result;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Discards the column header line; an unreadable table simply yields no rows.
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            // Rows with fewer than ten fields are skipped. The tenth field is the socket inode
            // that /proc/<pid>/fd links name as socket:[inode].
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
                continue;
            if (state != "0A" || inode == 0) continue;  // 0A = TCP_LISTEN
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The local address is hex "address:port" and the port follows the last ':'. For
            // example, "0100007F:1F90" gives 0x1F90 = 8080. The tcp6 address has no ':' inside it,
            // so rfind finds the port separator there too.
            const unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (port > 65535) continue;
            result.emplace(inode, static_cast<std::uint16_t>(port));
        }
    }
    return result;
}

// Looks each fd link of the form socket:[N] up by N. Links to files, pipes or non-listening
// sockets are skipped, and so are fds that close mid-scan. Sorting then unique gives the
// ascending, once-each order. Two sockets on one port, such as IPv4 and IPv6, give a single entry.
std::vector<std::uint16_t> ports_held_by(int pid, const std::unordered_map<unsigned long, std::uint16_t>& sockets) {
    std::vector<std::uint16_t> held;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return held;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        // One byte stays free for the terminator, which readlink does not write.
        const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
        if (auto it = sockets.find(inode); it != sockets.end()) held.push_back(it->second);
    }
    ::closedir(dir);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    return held;
}

// Returns the raw syscall result: a new descriptor, or a negative value when no process has this
// id.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// Clearing the moved-from vectors leaves nothing for its destructor to close.
ProcessSnapshot::ProcessSnapshot(ProcessSnapshot&& other) noexcept
    : processes_(std::move(other.processes_)), pidfds_(std::move(other.pidfds_)) {
    other.processes_.clear();
    other.pidfds_.clear();
}

ProcessSnapshot& ProcessSnapshot::operator=(ProcessSnapshot&& other) noexcept {
    if (this != &other) {
        // Descriptors held before the assignment are not carried over, so they are closed here.
        for (int fd : pidfds_) ::close(fd);
        processes_ = std::move(other.processes_);
        pidfds_ = std::move(other.pidfds_);
        other.processes_.clear();
        other.pidfds_.clear();
    }
    return *this;
}

ProcessSnapshot::~ProcessSnapshot() {
    for (int fd : pidfds_) ::close(fd);
}

ProcessSnapshot ProcessSnapshot::take(const ProcessFilter& filter) {
    ProcessSnapshot snap;
    const int self = static_cast<int>(::getpid());
    // The socket tables are read once per snapshot, on the first process that passes the filter,
    // so a filter that keeps nothing never reads them.
    std::optional<std::unordered_map<unsigned long, std::uint16_t>> sockets;
    for (int pid : all_pids()) {
        if (pid == self) continue;
        // The pidfd comes first: whatever is read below belongs to the process
        // it holds, or the read fails because that process is gone.
        const int pidfd = open_pidfd(pid);
        if (pidfd < 0) continue;  // ended already
        std::error_code ec;
        // A process whose exe link cannot be read is dropped, such as a kernel thread or one owned
        // by another user. So is one whose stat cannot be parsed.
        const fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        ProcessInfo info;
        info.pid = pid;
        char state = 0;
        if (ec || !read_stat(pid, state, info.ppid, &info.pgid)) {
            ::close(pidfd);
            continue;
        }
        // exe_deleted records whether the " (deleted)" suffix was stripped from the link.
        std::tie(info.exe, info.exe_deleted) = strip_deleted_mark(link);
        // An empty std::function is false, so an empty filter keeps every process.
        if (filter && !filter(info)) {
            ::close(pidfd);
            continue;
        }
        if (!sockets) sockets = listening_sockets();
        info.listen_ports = ports_held_by(pid, *sockets);
        // The id may have been reused between the pidfd and the reads: the
        // pidfd then reports its process as ended (a signal 0 fails).
        if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno == ESRCH) {
            ::close(pidfd);
            continue;
        }
        // Both vectors grow together, so pidfds_[i] always belongs to processes_[i].
        snap.processes_.push_back(std::move(info));
        snap.pidfds_.push_back(pidfd);
    }
    return snap;
}

// Finds the entry by id, then signals through the stored pidfd rather than the id. A process that
// took the id after the snapshot is therefore never reached.
bool ProcessSnapshot::kill(int pid) const {
    for (std::size_t i = 0; i < processes_.size(); ++i) {
        if (processes_[i].pid != pid) continue;
        if (::syscall(SYS_pidfd_send_signal, pidfds_[i], SIGKILL, nullptr, 0) == 0) return true;
        return errno == ESRCH;  // ended meanwhile
    }
    return false;
}

std::optional<char> process_state(int pid) {
    char state = 0;
    int ppid = 0;
    if (!read_stat(pid, state, ppid)) return std::nullopt;
    return state;
}

std::optional<int> parent_pid(int pid) {
    char state = 0;
    int ppid = 0;
    if (!read_stat(pid, state, ppid)) return std::nullopt;
    return ppid;
}

// Scans every process and does not count a zombie as live. A group whose members have all exited
// but are not yet reaped therefore reads as empty.
bool group_has_live_member(int pgid) {
    for (int pid : all_pids()) {
        char state = 0;
        int ppid = 0, group = 0;
        if (read_stat(pid, state, ppid, &group) && group == pgid && state != 'Z') return true;
    }
    return false;
}

std::optional<unsigned long long> start_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the name: state, then fields 4..21, then the start time (22).
    std::istringstream rest(stat.substr(close + 1));
    std::string skipped;
    // Counting starts at field 3, the state, which is the first field after ')'. The loop skips
    // fields 3 to 21, 19 tokens in all, so the next token read is field 22.
    for (int field = 3; field < 22; ++field)
        if (!(rest >> skipped)) return std::nullopt;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    return ticks;
}

// environ holds NUL-separated NAME=value entries and the first match wins. The prefix includes
// '=', so asking for PATH does not match PATHEXT=.... An unreadable file reads as absent.
std::optional<std::string> environment_value(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = name + "=";
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    return std::nullopt;
}

}  // namespace zefo::platform
