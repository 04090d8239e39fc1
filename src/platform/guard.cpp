#include "platform/guard.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/guard_restarts.hpp"
#include "platform/os.hpp"
#include "platform/processes.hpp"

extern char** environ;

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

// What the shell was started with, recorded before the guard is forked (the
// guard keeps its copy): its arguments (argv[0] included) and the restarts
// of its chain. Its environment is the guard's own, as it was at the fork,
// and the path it was started from the one the platform layer read as the
// program loaded (executable_path_at_start).
std::vector<std::string> started_args;
std::string started_restarts;

// The restart request: one byte, with the shell's standard streams.
constexpr char kRestart = 'R';
using Streams = std::array<int, 3>;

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

// The guard's word on a restart, on the standard error the shell had.
void say(int log, const std::string& text) {
    const std::string line = "[guard] " + text + "\n";
    (void)!::write(log, line.data(), line.size());
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Starts the shell again, if the bound allows it, as a process of its own
// session (the guard's ends now, and a terminal the first shell ran in must
// not end this one), with the signal dispositions and mask of a fresh start,
// the shell's standard streams and nothing else open.
void restart_shell(const Streams& streams) {
    const std::string why = "the shell was ended by WebKitGTK's abort at a content process's start";
    const EngineRestart decision = decide_engine_restart(started_restarts, boot_clock_seconds());
    if (!decision.allowed) {
        say(streams[2], why + "; it is not started again: it was started again " + std::to_string(decision.recent) +
                            " times within the last " + std::to_string(kEngineRestartWindow.count() / 60) +
                            " minutes already");
        return;
    }
    std::vector<std::string> args = started_args;
    std::vector<std::string> env;
    const std::string name = std::string(kEngineRestartsVariable) + "=";
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, name.c_str(), name.size()) != 0) env.emplace_back(*entry);
    env.push_back(name + decision.next);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    // After an update the program installed now, by the path the shell was
    // started from, as the page's restart chooses it.
    const RestartTarget program = restart_target();

    const pid_t shell = ::fork();
    if (shell == 0) {
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
        for (int target : {0, 1, 2}) ::dup2(streams[target], target);
        ::syscall(SYS_close_range, 3, ~0U, 0);
        exec_restart(program.file, argv.data(), envp.data());
        say(2, "the shell could not be started again: " + std::string(std::strerror(errno)));
        ::_exit(127);
    }
    if (shell < 0) {
        say(streams[2], why + "; it could not be started again: " + std::strerror(errno));
        return;
    }
    say(streams[2], why + "; started again as process " + std::to_string(shell) + ", " + program.said + " (restart " +
                        std::to_string(decision.recent + 1) + " of at most " + std::to_string(kMaxEngineRestarts) +
                        " within " + std::to_string(kEngineRestartWindow.count() / 60) + " minutes)");
}

// Reads one message of the shell into `message`; keeps the streams a
// restart request carries. Gives the message's length, 0 when the shell's
// end has closed, -1 on a passing error.
ssize_t receive(int fd, char (&message)[32], std::optional<Streams>& streams) {
    iovec data{message, sizeof message - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(Streams))];
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (n < 0) return errno == EINTR ? -1 : 0;
    message[n] = '\0';
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        Streams received{};
        if (c->cmsg_len != CMSG_LEN(sizeof received)) continue;  // never sent so: nothing to keep
        std::memcpy(received.data(), CMSG_DATA(c), sizeof received);
        if (streams)
            for (int old : *streams) ::close(old);
        streams = received;
    }
    return n;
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
    bool restart = false;
    std::optional<Streams> streams;
    char message[32];
    while (true) {
        const ssize_t n = receive(fd, message, streams);
        if (n < 0) continue;
        if (n == 0) break;  // the shell is gone
        if (message[0] == kRestart) restart = true;
        const int pgid = std::atoi(message + 1);
        if (pgid <= 0) continue;
        if (message[0] == '+') groups.insert(pgid);
        if (message[0] == '-') groups.erase(pgid);
    }
    end_groups(groups);
    if (restart) {
        // Without the shell's streams (one was closed) the new shell gets
        // the guard's: /dev/null.
        restart_shell(streams.value_or(Streams{0, 1, 2}));
    }
    ::_exit(0);
}

// The shell's arguments as the kernel keeps them.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

}  // namespace

void start_process_guard() {
    // A mark inherited from whoever started us names another run.
    ::unsetenv(kRunMarkVariable);
    (void)own_run_mark();
    // The restarts so far stay with the guard; the services need not see them.
    if (const char* restarts = std::getenv(kEngineRestartsVariable)) started_restarts = restarts;
    ::unsetenv(kEngineRestartsVariable);
    started_args = own_arguments();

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

void ask_guard_to_restart() {
    const int fd = guard_socket.load();
    if (fd < 0) return;
    char op = kRestart;
    iovec data{&op, 1};
    const Streams streams{0, 1, 2};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof streams)] = {};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof streams);
    std::memcpy(CMSG_DATA(c), streams.data(), sizeof streams);
    // A closed stream fails the send: then the request goes alone.
    if (::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        (void)::send(fd, &op, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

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
