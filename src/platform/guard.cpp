#include "platform/guard.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/processes.hpp"

namespace zefo::platform {

namespace {

using namespace std::chrono_literals;

// The grace a service gets after SIGTERM before the guard kills its group,
// and how long the guard then waits for the group to go. Together they stay
// well inside the 5 s within which nothing may be left.
constexpr auto kGrace = 3s;
constexpr auto kKillWait = 1s;

// The shell's end of the socket pair; -1 without a guard.
std::atomic<int> guard_socket{-1};

void tell_guard(char op, int pgid) {
    const int fd = guard_socket.load();
    if (fd < 0 || pgid <= 0) return;
    char message[24];
    const int n = std::snprintf(message, sizeof message, "%c%d", op, pgid);
    // Never blocks and never raises SIGPIPE: a guard that is gone leaves the
    // next start's clean-up to collect what is left.
    (void)::send(fd, message, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Waits until no group of `groups` has a live member, or `limit` passes.
// Gives the groups that still have one.
std::set<int> wait_for_groups(std::set<int> groups, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::erase_if(groups, [](int g) { return !group_has_live_member(g); });
        if (groups.empty() || std::chrono::steady_clock::now() >= until) return groups;
        std::this_thread::sleep_for(50ms);
    }
}

void end_groups(const std::set<int>& recorded) {
    for (int g : recorded) {
        ::killpg(g, SIGTERM);
        ::killpg(g, SIGCONT);  // a stopped process acts on SIGTERM only once it runs
    }
    const std::set<int> left = wait_for_groups(recorded, kGrace);
    for (int g : left) ::killpg(g, SIGKILL);
    (void)wait_for_groups(left, kKillWait);
}

[[noreturn]] void guard_main(int fd) {
    ::prctl(PR_SET_NAME, "zefo-guard");
    // Out of the shell's session and process group: a signal to the shell's
    // group (Ctrl-C in a terminal, a test runner's kill) does not reach it,
    // and those it ignores anyway. It ends when the shell's end closes.
    ::setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
        std::signal(sig, SIG_IGN);
    // Nothing of the shell's stays open here: its output pipes must reach
    // end-of-file when the shell ends.
    const int null = ::open("/dev/null", O_RDWR);
    for (int target : {0, 1, 2})
        if (null >= 0) ::dup2(null, target);
    if (::syscall(SYS_close_range, 3, fd - 1, 0) != 0 || ::syscall(SYS_close_range, fd + 1, ~0U, 0) != 0) {
        for (int other = 3; other < 1024; ++other)
            if (other != fd) ::close(other);
    }

    std::set<int> groups;
    char message[32];
    while (true) {
        const ssize_t n = ::recv(fd, message, sizeof message - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the shell is gone
        message[n] = '\0';
        const int pgid = std::atoi(message + 1);
        if (pgid <= 0) continue;
        if (message[0] == '+') groups.insert(pgid);
        if (message[0] == '-') groups.erase(pgid);
    }
    end_groups(groups);
    ::_exit(0);
}

}  // namespace

void start_process_guard() {
    // A mark inherited from whoever started us names another run.
    ::unsetenv(kRunMarkVariable);
    (void)own_run_mark();

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    // Started through a short-lived middle process, so the guard is no child
    // of the shell: it never becomes the shell's zombie, and the shell's end
    // does not depend on it.
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    if (middle == 0) {
        ::close(ends[0]);
        const pid_t guard = ::fork();
        if (guard == 0) guard_main(ends[1]);
        ::_exit(guard < 0 ? 1 : 0);
    }
    ::close(ends[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(ends[0]);
        return;
    }
    guard_socket.store(ends[0]);
}

void guard_process_group(int pgid) { tell_guard('+', pgid); }
void release_process_group(int pgid) { tell_guard('-', pgid); }

const std::string& own_run_mark() {
    static const std::string mark = [] {
        const int self = static_cast<int>(::getpid());
        return std::to_string(self) + ":" + std::to_string(start_ticks(self).value_or(0));
    }();
    return mark;
}

bool left_by_ended_run(int pid) {
    const std::optional<std::string> mark = environment_value(pid, kRunMarkVariable);
    if (!mark || *mark == own_run_mark()) return false;
    const std::size_t colon = mark->find(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    const long shell = std::strtol(mark->c_str(), &end, 10);
    if (end != mark->c_str() + colon || shell <= 0) return false;
    const unsigned long long started = std::strtoull(mark->c_str() + colon + 1, &end, 10);
    if (*end != '\0' || started == 0) return false;  // not a mark we wrote: leave it alone
    return start_ticks(static_cast<int>(shell)) != started;
}

}  // namespace zefo::platform
