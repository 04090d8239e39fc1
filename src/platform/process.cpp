#include "platform/process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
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
        return ExitStatus::exited(code);
    }

    bool is_collected() {
        std::lock_guard lock(m);
        return collected;
    }
};

namespace {

// Collects the exit of children whose handle was dropped. One thread for the
// whole process, started on first use, blocked in epoll_wait on their pidfds.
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

Task<Expected<std::string, std::string>> Pipe::read_some() {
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

Task<Expected<std::string, std::string>> Pipe::read_to_end(std::size_t limit) {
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
        if (state_ && !state_->is_collected()) Reaper::instance().adopt(std::move(state_));
        state_ = std::move(o.state_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() {
    if (state_ && !state_->is_collected()) Reaper::instance().adopt(std::move(state_));
}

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

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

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

Expected<Child, std::string> spawn(const SpawnOptions& o) {
    const std::string shown = o.program.string();
    auto fail = [&](const std::string& why) -> Expected<Child, std::string> {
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
    if (!o.env.empty()) {
        for (const auto& [name, value] : o.env) {
            if (!valid_env_name(name)) return fail("invalid environment variable name \"" + name + "\"");
            if (value.find('\0') != std::string::npos)
                return fail("environment variable " + name + " contains a NUL character");
        }
        env_store = build_environment(o.env);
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

    SpawnResources res;
    auto* fa = &res.actions;
    if (o.stdin_mode == StdinMode::Null)
        posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    auto output = [&](OutputMode mode, int target, const Fd& w) {
        switch (mode) {
        case OutputMode::Discard:
            posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
            break;
        case OutputMode::Pipe:
            posix_spawn_file_actions_adddup2(fa, w.get(), target);
            break;
        case OutputMode::Inherit:
            break;
        }
    };
    output(o.stdout_mode, 1, out_w);
    output(o.stderr_mode, 2, err_w);
    // Nothing but 0, 1 and 2 reaches the child, whatever other threads of
    // ours opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
    if (o.cwd) posix_spawn_file_actions_addchdir_np(fa, o.cwd->c_str());

    // Own process group; default signal dispositions and an empty mask, so
    // the child does not inherit what our threads block or ignore.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    posix_spawnattr_setpgroup(&res.attr, 0);
    posix_spawnattr_setsigmask(&res.attr, &none);
    posix_spawnattr_setsigdefault(&res.attr, &defaults);
    posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = search ? ::posix_spawnp(&pid, shown.c_str(), fa, &res.attr, argv.data(), env_ptr)
                          : ::posix_spawn(&pid, program.c_str(), fa, &res.attr, argv.data(), env_ptr);
    if (rc != 0) return fail(errno_text(rc));

    auto state = std::make_shared<Child::State>();
    state->pid = pid;
    state->pidfd = pidfd_open(pid);
    if (state->pidfd < 0) {
        // Cannot happen while nobody else reaps our children; without a
        // pidfd the child cannot be watched, so do not leave it running.
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail("cannot watch the process: " + errno_text(err));
    }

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

Task<Expected<Captured, std::string>> run_capture(SpawnOptions options,
                                                  std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto started = spawn(options);
    if (!started) co_return zefo::unexpected(started.error());
    Child child = std::move(*started);
    Pipe out = child.take_stdout();
    Pipe err = child.take_stderr();

    auto drain = [](Pipe& p) -> Task<Expected<std::string, std::string>> {
        if (!p.valid()) co_return std::string();
        co_return co_await p.read_to_end();
    };
    auto work = [&]() -> Task<Expected<Captured, std::string>> {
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
