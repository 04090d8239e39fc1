#include "platform/process.hpp"
#include "platform/guard.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace zefo::platform {

namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

// ---------------------------------------------------------------------------
// Child state, shared by the handle, its waits and the reaper.

struct Child::State {
    pid_t pid = -1;
    int pidfd = -1;
    bool group_ends_with_child = false;
    bool guarded = false;
    std::mutex m;
    bool collected = false;
    int code = 0;

    ~State() {
        if (pidfd >= 0) ::close(pidfd);
    }

    // Collects the exit without blocking. Every path that reaps goes
    // through here, under the lock, so the status is seen exactly once by
    // the kernel and then kept for every later query.
    ExitStatus poll() {
        std::lock_guard lock(m);
        if (collected) return ExitStatus::exited(code);
        if (group_ends_with_child) end_group_if_exited();
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                         WEXITED | WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return ExitStatus::query_failed("cannot query process " + std::to_string(pid) +
                                                   ": " + errno_text(errno));
        if (info.si_pid == 0) return ExitStatus::running();
        collected = true;
        code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        if (guarded && group_ends_with_child) release_process_group(pid);
        return ExitStatus::exited(code);
    }

    bool is_collected() {
        std::lock_guard lock(m);
        return collected;
    }

private:
    // Once the child has ended (seen without collecting it: its id cannot be
    // taken by another process yet), kills the rest of its group.
    void end_group_if_exited() {
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                         WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r == 0 && info.si_pid != 0) ::killpg(pid, SIGKILL);  // ESRCH: nobody left, fine
    }
};

namespace {

// Collects the exit of every child the moment it ends, whether its handle is
// still held or was dropped, so no child stays a zombie. One thread for the
// whole process, started on first use, blocked in epoll_wait on the pidfds.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: the thread may outlive static destruction at exit.
        static Reaper* r = new Reaper();
        return *r;
    }

    void adopt(std::shared_ptr<Child::State> s) {
        if (epfd_ < 0) return;  // nothing we can do; the process stays a zombie until we exit
        const int fd = s->pidfd;
        {
            std::lock_guard lock(m_);
            watched_[fd] = std::move(s);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) finish(fd);
    }

private:
    Reaper() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epfd_ >= 0) std::thread([this] { run(); }).detach();
    }

    // Collects the exit if it happened; forgets the child once it is over.
    void finish(int fd) {
        std::shared_ptr<Child::State> s;
        {
            std::lock_guard lock(m_);
            auto it = watched_.find(fd);
            if (it == watched_.end()) return;
            s = it->second;
        }
        if (s->poll().is_running()) return;  // spurious wake-up
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard lock(m_);
        watched_.erase(fd);  // the pidfd closes with the last reference
    }

    void run() {
        std::array<epoll_event, 16> events{};
        while (true) {
            const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) finish(events[i].data.fd);
        }
    }

    int epfd_;
    std::mutex m_;
    // Keyed by pidfd: a pidfd stays open, so unique, while its state is here.
    std::unordered_map<int, std::shared_ptr<Child::State>> watched_;
};

// Waits for a child's exit on the calling coroutine's executor.
Task<int> wait_state(std::shared_ptr<Child::State> s) {
    ExitStatus st = s->poll();
    if (st.has_exited()) co_return st.code;
    if (st.failed()) co_return -1;
    const int dupfd = ::fcntl(s->pidfd, F_DUPFD_CLOEXEC, 3);
    if (dupfd < 0) co_return -1;
    asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, dupfd);
    while (true) {
        // Throws on cancellation; the child is left alone.
        co_await desc.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        st = s->poll();
        if (st.has_exited()) co_return st.code;
        if (st.failed()) co_return -1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipe

// The pipe keeps only its descriptor; each read registers it with the
// caller's executor for the length of that read, so a Pipe never holds on to
// an io_context that may go away before it does.
struct Pipe::Impl {
    Fd fd;
};

Pipe::Pipe() = default;
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;

bool Pipe::valid() const { return impl_ != nullptr; }

Task<Expected<std::string>> Pipe::read_some() {
    if (!impl_ || impl_->fd.get() < 0) co_return zefo::unexpected(std::string("pipe not available"));
    asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, impl_->fd.get());
    struct Release {
        asio::posix::stream_descriptor& d;
        ~Release() { d.release(); }  // the descriptor stays ours
    } release{desc};
    std::string buf(16384, '\0');
    boost::system::error_code ec;
    const std::size_t n = co_await desc.async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::string();
    if (ec) co_return zefo::unexpected("cannot read from child: " + ec.message());
    buf.resize(n);
    co_return buf;
}

Task<Expected<std::string>> Pipe::read_to_end(std::size_t limit) {
    std::string all;
    while (true) {
        auto chunk = co_await read_some();
        if (!chunk) co_return zefo::unexpected(chunk.error());
        if (chunk->empty()) co_return all;
        if (all.size() + chunk->size() > limit)
            co_return zefo::unexpected("child output exceeds " + std::to_string(limit) + " bytes");
        all += *chunk;
    }
}

// ---------------------------------------------------------------------------
// Child

Child::Child() = default;
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        state_ = std::move(o.state_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() = default;

bool Child::valid() const { return state_ != nullptr; }

std::optional<int> Child::pid() const {
    if (!state_ || state_->is_collected()) return std::nullopt;
    return state_->pid;
}

ExitStatus Child::try_wait() {
    if (!state_) return ExitStatus::query_failed("no process");
    return state_->poll();
}

Task<int> Child::wait() {
    if (!state_) co_return -1;
    co_return co_await wait_state(state_);
}

bool Child::kill() {
    if (!state_) return false;
    std::lock_guard lock(state_->m);
    if (state_->collected) return true;
    if (pidfd_send_signal(state_->pidfd, SIGKILL) == 0) return true;
    return errno == ESRCH;  // already ended
}

namespace {
bool signal_group(pid_t pgid, int sig) {
    if (pgid <= 0) return false;
    if (::killpg(pgid, sig) == 0) return true;
    return errno == ESRCH;  // nobody left in the group
}
}  // namespace

bool Child::kill_tree() { return state_ && signal_group(state_->pid, SIGKILL); }
bool Child::terminate_tree() { return state_ && signal_group(state_->pid, SIGTERM); }

Pipe Child::take_stdout() { return std::move(out_); }
Pipe Child::take_stderr() { return std::move(err_); }

// ---------------------------------------------------------------------------
// spawn

namespace {

// Everything the child needs between the fork and exec, prepared before
// the fork: the child only makes system calls.
struct ChildPlan {
    const char* path = nullptr;
    bool search = false;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    bool null_stdin = true;
    OutputMode out = OutputMode::Discard, err = OutputMode::Discard;
    int out_w = -1, err_w = -1;
    int death_signal = 0;
    pid_t parent = 0;
    int report_fd = -1;  // close-on-exec; gets errno when the start fails
};

[[noreturn]] void child_fail(const ChildPlan& p, int err) {
    while (::write(p.report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

bool put_on(OutputMode mode, int pipe_w, int target) {
    if (mode == OutputMode::Inherit) return true;
    int fd = pipe_w;
    if (mode == OutputMode::Discard) {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
    }
    return ::dup2(fd, target) >= 0;  // dup2 clears close-on-exec on the target
}

void close_from(int first, int keep) {
    // Nothing but 0, 1, 2 (and the report pipe until exec) stays open.
    if (::syscall(SYS_close_range, first, keep - 1, 0) == 0 &&
        ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
        return;
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

// Runs in the child after vfork: async-signal-safe calls only.
[[noreturn]] void child_exec(const ChildPlan& p) {
    // Default dispositions, so the child does not inherit what we ignore.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    // A process group of its own, so the child and what it starts can be
    // signalled together.
    if (::setpgid(0, 0) != 0) child_fail(p, errno);
    if (p.death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) child_fail(p, errno);
        // We may have died before the setting took hold.
        if (::getppid() != p.parent) ::_exit(127);
    }
    if (p.null_stdin) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, 0) < 0) child_fail(p, errno);
    }
    if (!put_on(p.out, p.out_w, 1) || !put_on(p.err, p.err_w, 2)) child_fail(p, errno);
    close_from(3, p.report_fd);
    if (p.cwd && ::chdir(p.cwd) != 0) child_fail(p, errno);
    // An empty mask: the child does not inherit what our threads block.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (p.search)
        ::execvpe(p.path, p.argv, p.envp);
    else
        ::execve(p.path, p.argv, p.envp);
    child_fail(p, errno);
}

bool valid_env_name(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The inherited environment with `extra` applied in order.
std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : extra) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; });
        env.push_back(prefix + value);
    }
    return env;
}

}  // namespace

Expected<Child> spawn(const SpawnOptions& o) {
    const std::string shown = o.program.string();
    auto fail = [&](const std::string& why) -> Expected<Child> {
        return zefo::unexpected("cannot start " + shown + ": " + why);
    };
    if (o.program.empty()) return fail("no program given");

    // A relative path with a folder part is taken from our working folder,
    // not from the child's.
    fs::path program = o.program;
    const bool search = shown.find('/') == std::string::npos;
    if (!search && program.is_relative()) {
        std::error_code ec;
        program = fs::absolute(program, ec);
        if (ec) return fail(ec.message());
    }
    if (o.cwd) {
        std::error_code ec;
        if (!fs::is_directory(*o.cwd, ec)) return fail("working folder " + o.cwd->string() + " does not exist");
    }

    std::vector<std::string> arg_store;
    arg_store.reserve(o.args.size() + 1);
    arg_store.push_back(shown);
    for (const auto& a : o.args) {
        if (a.find('\0') != std::string::npos) return fail("argument contains a NUL character");
        arg_store.push_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** env_ptr = environ;
    std::vector<std::pair<std::string, std::string>> extra_env = o.env;
    if (o.guarded) extra_env.emplace_back(kRunMarkVariable, own_run_mark());
    if (!extra_env.empty()) {
        for (const auto& [name, value] : extra_env) {
            if (!valid_env_name(name)) return fail("invalid environment variable name \"" + name + "\"");
            if (value.find('\0') != std::string::npos)
                return fail("environment variable " + name + " contains a NUL character");
        }
        env_store = build_environment(extra_env);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        env_ptr = envp.data();
    }

    // Our ends of the pipes are close-on-exec; the child's ends are put on
    // 1/2 by dup2, which clears the flag there.
    Fd out_r, out_w, err_r, err_w;
    auto make_pipe = [](Fd& r, Fd& w) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = Fd(fds[0]);
        w = Fd(fds[1]);
        return true;
    };
    if (o.stdout_mode == OutputMode::Pipe && !make_pipe(out_r, out_w)) return fail(errno_text(errno));
    if (o.stderr_mode == OutputMode::Pipe && !make_pipe(err_r, err_w)) return fail(errno_text(errno));

    // The child reports a failed start through this pipe; it closes on exec.
    Fd report_r, report_w;
    if (!make_pipe(report_r, report_w)) return fail(errno_text(errno));

    ChildPlan plan;
    plan.search = search;
    plan.path = search ? shown.c_str() : program.c_str();
    plan.argv = argv.data();
    plan.envp = env_ptr;
    plan.cwd = o.cwd ? o.cwd->c_str() : nullptr;
    plan.null_stdin = o.stdin_mode == StdinMode::Null;
    plan.out = o.stdout_mode;
    plan.err = o.stderr_mode;
    plan.out_w = out_w.get();
    plan.err_w = err_w.get();
    plan.death_signal = o.end_with_parent ? SIGTERM : 0;
    plan.parent = ::getpid();
    plan.report_fd = report_w.get();

    // All signals blocked across the fork: no handler of ours may run in the
    // child, which shares our memory until it calls exec.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) child_exec(plan);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(errno_text(fork_errno));
    report_w.reset();
    out_w.reset();
    err_w.reset();
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report_r.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        ::waitpid(pid, nullptr, 0);
        return fail(errno_text(child_errno));
    }

    auto state = std::make_shared<Child::State>();
    state->pid = pid;
    state->group_ends_with_child = o.group_ends_with_child;
    state->guarded = o.guarded;
    state->pidfd = pidfd_open(pid);
    if (state->pidfd < 0) {
        // Cannot happen while nobody else reaps our children; without a
        // pidfd the child cannot be watched, so do not leave it running.
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail("cannot watch the process: " + errno_text(err));
    }

    if (o.guarded) guard_process_group(pid);
    Reaper::instance().adopt(state);
    Child child;
    child.state_ = std::move(state);
    if (out_r.get() >= 0) {
        auto impl = std::make_unique<Pipe::Impl>();
        impl->fd = std::move(out_r);
        child.out_ = Pipe(std::move(impl));
    }
    if (err_r.get() >= 0) {
        auto impl = std::make_unique<Pipe::Impl>();
        impl->fd = std::move(err_r);
        child.err_ = Pipe(std::move(impl));
    }
    return child;
}

// ---------------------------------------------------------------------------
// run_capture

Task<Expected<Captured>> run_capture(SpawnOptions options,
                                                  std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto started = spawn(options);
    if (!started) co_return zefo::unexpected(started.error());
    Child child = std::move(*started);
    Pipe out = child.take_stdout();
    Pipe err = child.take_stderr();

    auto drain = [](Pipe& p) -> Task<Expected<std::string>> {
        if (!p.valid()) co_return std::string();
        co_return co_await p.read_to_end();
    };
    auto work = [&]() -> Task<Expected<Captured>> {
        auto [o, e] = co_await (drain(out) && drain(err));
        const int code = co_await child.wait();
        if (!o) co_return zefo::unexpected(o.error());
        if (!e) co_return zefo::unexpected(e.error());
        co_return Captured{code, std::move(*o), std::move(*e)};
    };

    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (work() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
        auto result = std::move(std::get<0>(outcome));
        if (!result) child.kill_tree();  // a read failed: do not leave it running
        co_return result;
    }
    child.kill_tree();
    co_return zefo::unexpected("timed out after " + std::to_string(limit.count()) + " ms");
}

}  // namespace zefo::platform
