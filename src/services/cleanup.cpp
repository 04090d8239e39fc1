#include "services/cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os.hpp"
#include "platform/text.hpp"
#include "services/health.hpp"
#include "services/ports.hpp"

namespace fs = std::filesystem;

namespace zefo::services {

std::vector<std::string> cleanup_process_names() {
    // Linux executables carry no suffix.
    return {"zefo-backend", "zefo-voice", "ollama", "llama-server"};
}

std::vector<std::uint16_t> cleanup_ports() {
    std::vector<std::uint16_t> ports = {11434};
    for (unsigned p = kFirstBackendPort; p <= kLastBackendPort; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    return ports;
}

std::string build_cleanup_script() {
    std::string names;
    for (std::string_view n : kCleanupProcessNamesWindows) {
        if (!names.empty()) names += ',';
        names += '\'';
        names += n;
        names += '\'';
    }
    const std::vector<std::string> statements = {
        "$d = $env:ZEFO_INSTDIR.TrimEnd('\\') + '\\'",
        "$names = @(" + names + ")",
        "$keep = @($env:ZEFO_KEEP_PIDS -split ',' | Where-Object { $_ } | ForEach-Object { [int]$_ })",
        "$ports = @($env:ZEFO_PORTS -split ',' | Where-Object { $_ } | ForEach-Object { [int]$_ })",
        "$ours = @(Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -and "
        "$_.ExecutablePath.StartsWith($d, [StringComparison]::OrdinalIgnoreCase) -and $names -contains $_.Name "
        "-and $keep -notcontains [int]$_.ProcessId })",
        "$conns = @(Get-NetTCPConnection -State Listen -LocalPort $ports -ErrorAction SilentlyContinue)",
        "$owners = @($conns | ForEach-Object { [int]$_.OwningProcess })",
        "$stop = @($ours | Where-Object { $owners -contains [int]$_.ProcessId })",
        "$ids = @($stop | ForEach-Object { [int]$_.ProcessId })",
        "$stop += @($ours | Where-Object { $ids -contains [int]$_.ParentProcessId -and $ids -notcontains "
        "[int]$_.ProcessId })",
        "$stop | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }",
        "(@($conns | Where-Object { $ids -contains [int]$_.OwningProcess } | ForEach-Object { $_.LocalPort }) | "
        "Sort-Object -Unique) -join ','",
    };
    std::string script;
    for (const std::string& s : statements) {
        if (!script.empty()) script += "; ";
        script += s;
    }
    return script;
}

std::vector<std::pair<std::string, std::string>> cleanup_script_env(const fs::path& install_dir,
                                                                    const std::vector<std::uint32_t>& keep) {
    std::string ports;
    for (std::uint16_t p : cleanup_ports()) {
        if (!ports.empty()) ports += ',';
        ports += std::to_string(p);
    }
    std::string ids;
    for (std::uint32_t id : keep) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(id);
    }
    return {{"ZEFO_INSTDIR", platform::utf8_lossy(install_dir.native())}, {"ZEFO_PORTS", ports}, {"ZEFO_KEEP_PIDS", ids}};
}

namespace {

// Decodes one UTF-8 code point at `i` (advancing `i`); invalid bytes give
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > s.size() || !platform::is_valid_utf8(s.substr(i, len))) {
        ++i;
        return c < 0x80 ? c : 0xFFFD;
    }
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::optional<std::uint16_t> parse_port(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::vector<std::uint16_t> parse_port_list(std::string_view text) {
    std::vector<std::uint16_t> ports;
    std::size_t i = 0;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view piece = platform::trim_unicode_ws(text.substr(start, end - start));
        if (!piece.empty())
            if (auto p = parse_port(piece)) ports.push_back(*p);
    };
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(text, i);
        if (cp == U',' || is_white_space(cp)) {
            flush(at);
            start = i;
        }
    }
    flush(text.size());
    return ports;
}

// ---------------------------------------------------------------------------
// Finding and stopping stale processes through /proc.

namespace {

struct ProcInfo {
    int pid = 0;
    int ppid = 0;
    fs::path exe;
};

std::optional<int> parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold anything, so read after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

std::vector<int> all_pids() {
    std::vector<int> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pids.push_back(std::stoi(name));
    }
    ::closedir(dir);
    return pids;
}

// Listening TCP sockets (IPv4 and IPv6) on the given ports: inode -> port.
std::unordered_map<unsigned long, std::uint16_t> listening_sockets(const std::set<std::uint16_t>& ports) {
    std::unordered_map<unsigned long, std::uint16_t> result;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
                continue;
            if (state != "0A") continue;  // TCP_LISTEN
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            const unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (port > 65535 || !ports.count(static_cast<std::uint16_t>(port)) || inode == 0) continue;
            result.emplace(inode, static_cast<std::uint16_t>(port));
        }
    }
    return result;
}

// Ports of the listening sockets among `sockets` that `pid` holds open.
std::set<std::uint16_t> ports_held_by(int pid, const std::unordered_map<unsigned long, std::uint16_t>& sockets) {
    std::set<std::uint16_t> held;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return held;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
        if (auto it = sockets.find(inode); it != sockets.end()) held.insert(it->second);
    }
    ::closedir(dir);
    return held;
}

bool lies_below(const fs::path& exe, const std::string& dir_with_slash) {
    const std::string& s = exe.native();
    return s.size() > dir_with_slash.size() && s.compare(0, dir_with_slash.size(), dir_with_slash) == 0;
}

// SIGKILL through a pidfd opened before the check, so a process id that was
// reused in between is never hit.
void kill_process(int pidfd, int pid) {
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    } else {
        ::kill(pid, SIGKILL);
    }
}

}  // namespace

namespace {

std::string folder_prefix(const fs::path& install_dir) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(install_dir, ec);
    if (ec) dir = install_dir;
    std::string prefix = dir.native();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix != "/") prefix += '/';
    return prefix;
}

bool is_ours(const fs::path& exe, int pid, const std::string& prefix, const StaleProcessQuery& query) {
    if (!lies_below(exe, prefix)) return false;
    if (std::find(query.names.begin(), query.names.end(), exe.filename().string()) == query.names.end()) return false;
    return std::find(query.keep.begin(), query.keep.end(), static_cast<std::uint32_t>(pid)) == query.keep.end();
}

}  // namespace

StaleSelection select_stale_processes(const std::vector<ProcessEntry>& processes, const StaleProcessQuery& query) {
    StaleSelection sel;
    if (query.install_dir.empty()) return sel;
    const std::string prefix = folder_prefix(query.install_dir);
    std::vector<const ProcessEntry*> ours;
    for (const ProcessEntry& p : processes)
        if (is_ours(p.exe, p.pid, prefix, query)) ours.push_back(&p);

    std::set<int> holders;
    for (const ProcessEntry* p : ours) {
        bool holds = false;
        for (std::uint16_t port : p->listen_ports) {
            if (std::find(query.ports.begin(), query.ports.end(), port) == query.ports.end()) continue;
            holds = true;
            sel.freed.push_back(port);
        }
        if (holds) {
            holders.insert(p->pid);
            sel.victims.push_back(p->pid);
        }
    }
    for (const ProcessEntry* p : ours)
        if (holders.count(p->ppid) && !holders.count(p->pid)) sel.victims.push_back(p->pid);
    std::sort(sel.freed.begin(), sel.freed.end());
    sel.freed.erase(std::unique(sel.freed.begin(), sel.freed.end()), sel.freed.end());
    return sel;
}

std::vector<std::uint16_t> kill_stale_service_processes(const StaleProcessQuery& query) {
    if (query.install_dir.empty()) return {};
    const std::string prefix = folder_prefix(query.install_dir);
    const std::set<std::uint16_t> port_set(query.ports.begin(), query.ports.end());
    const int self = static_cast<int>(::getpid());

    // A pidfd is opened before each process is examined, so the signal can
    // only ever reach the process that was examined, even if its id is
    // reused meanwhile.
    std::vector<ProcessEntry> snapshot;
    std::map<int, int> pidfds;
    std::optional<std::unordered_map<unsigned long, std::uint16_t>> sockets;
    for (int pid : all_pids()) {
        if (pid == self) continue;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        // An executable replaced on disk (an update) while it still runs is
        // shown with this suffix; the process is still a copy of that file.
        static constexpr std::string_view kDeleted = " (deleted)";
        if (!ec && exe.native().size() > kDeleted.size() && exe.native().ends_with(kDeleted))
            exe = exe.native().substr(0, exe.native().size() - kDeleted.size());
        if (ec || !is_ours(exe, pid, prefix, query)) {
            if (pidfd >= 0) ::close(pidfd);
            continue;
        }
        if (!sockets) sockets = listening_sockets(port_set);
        ProcessEntry entry{pid, parent_of(pid).value_or(0), std::move(exe), {}};
        for (std::uint16_t port : ports_held_by(pid, *sockets)) entry.listen_ports.push_back(port);
        snapshot.push_back(std::move(entry));
        pidfds[pid] = pidfd;
    }

    const StaleSelection sel = select_stale_processes(snapshot, query);
    for (int pid : sel.victims) kill_process(pidfds[pid], pid);
    for (auto& [pid, fd] : pidfds)
        if (fd >= 0) ::close(fd);
    return sel.freed;
}

namespace {

// Built outside the coroutine: g++ 12 mishandles aggregate initialisation
// with temporaries inside coroutine bodies (it destroys them twice).
std::shared_ptr<const StaleProcessQuery> make_query(fs::path install_dir, std::vector<std::uint32_t> keep,
                                                    const CleanupOptions& options) {
    auto query = std::make_shared<StaleProcessQuery>();
    query->install_dir = std::move(install_dir);
    query->names = options.names ? *options.names : cleanup_process_names();
    query->keep = std::move(keep);
    query->ports = options.ports ? *options.ports : cleanup_ports();
    return query;
}

}  // namespace

rt::Task<std::vector<std::uint16_t>> run_cleanup_script(std::vector<std::uint32_t> keep, CleanupOptions options) {
    fs::path install_dir = options.install_dir ? *options.install_dir : platform::executable_dir();
    if (install_dir.empty()) co_return std::vector<std::uint16_t>{};

    const std::shared_ptr<const StaleProcessQuery> query = make_query(std::move(install_dir), std::move(keep), options);
    std::vector<std::uint16_t> freed;
    try {
        // Named steps: g++ 12 may destroy temporaries of a co_await
        // expression twice.
        auto job = [query] { return kill_stale_service_processes(*query); };
        rt::Task<std::vector<std::uint16_t>> scan = rt::run_blocking(std::move(job));
        rt::Task<std::optional<std::vector<std::uint16_t>>> limited =
            rt::with_deadline(std::move(scan), options.scan_limit);
        std::optional<std::vector<std::uint16_t>> found = co_await std::move(limited);
        if (found) freed = std::move(*found);
    } catch (const std::exception&) {
        freed.clear();
    }

    const auto deadline = std::chrono::steady_clock::now() + options.port_wait_limit;
    for (std::uint16_t port : freed) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        co_await wait_port_free(port, left);
    }
    co_return freed;
}

}  // namespace zefo::services
