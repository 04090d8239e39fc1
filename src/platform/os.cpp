/*
 * Linux helpers for the platform layer: the executable's path, restarting the program, memory and
 * disk sizes, environment and home lookups, the XDG Downloads folder, random bytes and a PATH
 * search. The executable's path comes from /proc/self/exe and is read once while the program
 * loads, so later restarts use the path it was started from. restart_target picks the installed
 * program when it is runnable and otherwise kRunningProgram. exec_restart tries that file and then
 * falls back to kRunningProgram, reporting through write_line_to_stderr's stack buffer.
 */
#include "platform/os.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <system_error>

#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/text.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace zefo::platform {

fs::path executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path, which callers treat as unknown.
    if (ec) return {};
    return p;
}

fs::path executable_dir() {
    const fs::path p = executable_path();
    // An empty path stays empty instead of becoming its own parent.
    return p.empty() ? p : p.parent_path();
}

std::pair<fs::path, bool> strip_deleted_mark(const fs::path& link) {
    constexpr std::string_view mark = " (deleted)";
    const std::string& s = link.native();
    // "/opt/z/zefo (deleted)" gives "/opt/z/zefo" and true. A name that is only " (deleted)" is
    // kept as it is.
    if (s.size() > mark.size() && s.ends_with(mark)) return {fs::path(s.substr(0, s.size() - mark.size())), true};
    return {link, false};
}

const fs::path& executable_path_at_start() {
    // The first call fixes the value; read_at_load below makes that first call during static
    // initialisation.
    static const fs::path at_start = executable_path();
    return at_start;
}

namespace {

// Reads the link while the program loads, before main can have moved the
// file or started a thread.
[[maybe_unused]] const fs::path& read_at_load = executable_path_at_start();

// A regular file this process may execute.
bool is_runnable_file(const char* path) {
    struct stat st {};
    // stat follows symlinks, so a link to a regular executable file passes.
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

// Writes `texts` one after the other and a line end to the standard error
// with one write(2) (the line is cut short past its buffer): nothing else,
// so safe between fork and exec.
void write_line_to_stderr(std::initializer_list<const char*> texts) {
    char line[8192];
    std::size_t n = 0;
    for (const char* text : texts)
        for (; *text != '\0' && n < sizeof line - 1; ++text) line[n++] = *text;
    line[n++] = '\n';
    (void)!::write(STDERR_FILENO, line, n);
}

// The default action of `signal`, taken now.
void take_default_action(int signal, siginfo_t*, void*) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    // Blocked while its handler runs (the engine's too, when it is the one
    // that called this): delivered as the handler returns, to the default
    // action.
    ::raise(signal);
}

}  // namespace

void die_of_unhandled_segv() {
    struct sigaction current{};
    if (::sigaction(SIGSEGV, nullptr, &current) != 0) return;
    // Returns without change when any handler or SIG_IGN is already set; only the default
    // disposition is replaced.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action{};
    action.sa_sigaction = take_default_action;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
}

RestartTarget restart_target(const fs::path& started) {
    const std::string installed = strip_deleted_mark(started).first.string();
    // An installed path that is runnable is used; otherwise kRunningProgram, with the reason kept
    // in said.
    if (!installed.empty() && is_runnable_file(installed.c_str())) return {installed, "the program at " + installed};
    const std::string where = installed.empty() ? "its path (unknown)" : installed;
    return {kRunningProgram,
            std::string("the running program (") + kRunningProgram + ") since nothing runnable is at " + where};
}

void exec_restart(const std::string& file, char* const argv[], char* const envp[]) {
    ::execve(file.c_str(), argv, envp);
    // When the file that failed is already kRunningProgram there is nothing to fall back to, so it
    // returns with errno from execve.
    if (file == kRunningProgram) return;
    // strerrordesc_np returns a fixed description or null, with no allocation.
    const char* reason = ::strerrordesc_np(errno);
    write_line_to_stderr({"[restart] could not start ", file.c_str(), ": ", reason ? reason : "unknown error",
                          "; starting the running program (", kRunningProgram, ") instead"});
    ::execve(kRunningProgram, argv, envp);
}

std::string exec_self(const RestartTarget& target, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // execve takes char* const[], so the argument strings must outlive the call; they do, since
    // argv is held by the caller.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    exec_restart(target.file, args.data(), environ);
    // Reached only when every execve failed; errno is from the last one.
    return std::system_category().message(errno);
}

std::optional<std::uint64_t> installed_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // For example, 4,000,000 pages of 4096 bytes give 16,384,000,000 bytes.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::string> env_var(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    // A value that is not valid UTF-8 is treated as unset.
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

fs::path home_dir() {
    // An empty HOME falls through to the password database.
    if (auto h = env_var("HOME"); h && !h->empty()) return fs::path(*h);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // A 16 KiB buffer; an entry too large for it makes the lookup fail, and the home is then
    // empty.
    std::string buf(16384, '\0');
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return fs::path(result->pw_dir);
    return {};
}

namespace {

// Expands a value from user-dirs.dirs: "$HOME/Downloads" or an absolute path.
std::optional<fs::path> expand_user_dir(std::string v, const fs::path& home) {
    // Prefix test. "$HOMEx" is refused, "$HOME//Downloads" gives home/Downloads, and "$HOME" or
    // "$HOME/" is refused.
    if (v.rfind("$HOME", 0) == 0) {
        std::string rest = v.substr(5);
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        if (rest.empty()) return std::nullopt;  // the home folder itself is not a Downloads folder
        return home / rest;
    }
    if (!v.empty() && v.front() == '/') return fs::path(v);
    return std::nullopt;
}

std::optional<fs::path> download_dir_from_user_dirs(const fs::path& home) {
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
    if (auto x = env_var("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/')
        config = *x;
    else
        config = home / ".config";
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=";
        std::size_t p = line.find_first_not_of(" \t");
        // Leading spaces and tabs are allowed; lines with any other key are skipped.
        if (p == std::string::npos || line.compare(p, key.size(), key) != 0) continue;
        std::string v = line.substr(p + key.size());
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
        // Quotes are removed only when they enclose the whole value.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // The file escapes '"', '\' and '$' with a backslash.
        std::string unescaped;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // A backslash is dropped and the next character kept; a backslash at the very end is
            // kept as it is.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            unescaped += v[i];
        }
        if (!is_valid_utf8(unescaped)) continue;
        if (auto p2 = expand_user_dir(unescaped, home)) found = p2;  // last one wins
    }
    return found;
}

}  // namespace

fs::path downloads_dir() {
    const fs::path home = home_dir();
    if (home.empty()) return {};
    if (auto p = download_dir_from_user_dirs(home)) return *p;
    // Used when the file is missing or has no usable XDG_DOWNLOAD_DIR line.
    return home / "Downloads";
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
        // getrandom may fill fewer bytes than asked, so the loop continues from done.
        const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(got);
    }
    return out;
}

std::optional<fs::path> find_in_search_path(std::string_view name) {
    // A name with a slash is a path, not something to search for.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path_env = std::getenv("PATH");
    // Used only when PATH is unset; a set but empty PATH gives one empty entry, which means ".".
    std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        // An empty entry means the current folder, as for a shell.
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(std::string(dir))) / std::string(name);
        if (is_runnable_file(candidate.c_str()))
            return candidate;
        // The last entry has been tried.
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace zefo::platform
