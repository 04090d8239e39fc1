// Child processes on POSIX.
//
// Every child is started (vfork, then exec) in a process group of its own (its
// process group id equals its pid), so the child and everything it starts can
// be signalled together. Descriptors of ours never leak into a child: only
// stdin/stdout/stderr are passed on. The exit is watched through a pidfd, so no
// SIGCHLD handler is installed and nothing else in the process is disturbed.
//
// A process-wide reaper watches every child from its start and collects its
// exit status the moment it ends, whether the Child is still held or was
// dropped, so no zombie is left behind. Dropping a Child leaves the process
// running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"

namespace zefo::platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

enum class StdinMode {
    Null,     // /dev/null
    Inherit,  // our own stdin
};

enum class OutputMode {
    Discard,  // /dev/null
    Pipe,     // a pipe read through Child::take_stdout()/take_stderr()
    Inherit,  // our own stdout/stderr
};

struct SpawnOptions {
    // A path with a '/' is used as it is; a bare name is looked up in PATH.
    std::filesystem::path program;
    // Arguments after the program name (argv[1..]).
    std::vector<std::string> args;
    // Added, in order, to the inherited environment; a later pair replaces an
    // earlier pair (or an inherited variable) of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    // Working folder of the child; unset = ours.
    std::optional<std::filesystem::path> cwd;
    StdinMode stdin_mode = StdinMode::Null;
    OutputMode stdout_mode = OutputMode::Discard;
    OutputMode stderr_mode = OutputMode::Discard;
    // The child gets SIGTERM from the kernel when we end, by any signal
    // (parent-death signal, set before exec). The signal goes to the child
    // alone; a child that starts processes of its own ends them on SIGTERM
    // (what the services do), and leftovers in its group are for the next
    // start's clean-up. The kernel ties the setting to the starting thread:
    // start such children from threads that live as long as the process.
    bool end_with_parent = false;
    // When the child itself ends, by any cause, whatever is left of its
    // process group (what it started and did not end) is killed with SIGKILL
    // before its exit is collected, while its ended process still holds the
    // group's id. For services, whose helpers are of no use without them.
    bool group_ends_with_child = false;
    // The child's process group is recorded with the shell's guard (see
    // guard.hpp), which ends it when the shell ends by any cause, and the
    // child carries the run mark that lets a later start collect what it
    // left. The record is dropped once the child's exit is collected with
    // group_ends_with_child, its group then being killed already.
    bool guarded = false;
};

// Result of a non-blocking exit query.
struct ExitStatus {
    enum class State { Running, Exited, QueryFailed };

    State state = State::Running;
    int code = 0;         // Exited: the exit code, or 128 + signal number
    std::string message;  // QueryFailed: why

    static ExitStatus running() { return {}; }
    static ExitStatus exited(int c) { return {State::Exited, c, {}}; }
    static ExitStatus query_failed(std::string m) { return {State::QueryFailed, 0, std::move(m)}; }

    bool is_running() const { return state == State::Running; }
    bool has_exited() const { return state == State::Exited; }
    bool failed() const { return state == State::QueryFailed; }
};

// The read end of a child's output pipe. Movable; closing it (dropping) is fine
// while the child still writes (the child then gets SIGPIPE/EPIPE).
class Pipe {
public:
    Pipe();
    Pipe(Pipe&&) noexcept;
    Pipe& operator=(Pipe&&) noexcept;
    ~Pipe();

    // False for a Pipe that holds nothing (output not piped, or already taken).
    bool valid() const;

    // Waits for the next bytes of output. An empty string means end of file
    // (every writer, grandchildren included, has closed its end).
    // Must not be called again before the previous call finished.
    Task<zefo::Expected<std::string>> read_some();

    // Reads until end of file. More than `limit` bytes is an error.
    Task<zefo::Expected<std::string>> read_to_end(std::size_t limit = 64u << 20);

    struct Impl;
    explicit Pipe(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Handle of a started process. Movable, not copyable. Dropping it does not
// stop the process (its exit is still collected, by a process-wide reaper);
// pipes not taken out of it are closed with it.
// pid, try_wait, wait and the kills may be used from several threads at once.
class Child {
public:
    Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    // False for a default-constructed or moved-from Child.
    bool valid() const;

    // Process id; empty once the exit has been collected (the id may then be
    // reused by another process) or for an invalid Child.
    std::optional<int> pid() const;

    // Non-blocking exit query. Once the exit has been seen it keeps being
    // reported, whichever path collected it.
    ExitStatus try_wait();

    // Waits for the exit and returns its code (signal = 128 + signal number),
    // or -1 when the exit cannot be observed. Cancellation-safe: a cancelled
    // wait leaves the child alone.
    Task<int> wait();

    // SIGKILL the process itself. A process that has already ended counts as
    // success. False when the signal could not be sent.
    bool kill();
    // SIGKILL / SIGTERM the whole process group (the child and everything it
    // started that stayed in its group). Also works after the child itself
    // exited while members of its group remain. A group that no longer
    // exists counts as success.
    bool kill_tree();
    bool terminate_tree();

    // The read ends of piped stdout/stderr (OutputMode::Pipe). Each can be
    // taken once; later calls give an invalid Pipe.
    Pipe take_stdout();
    Pipe take_stderr();

    struct State;

private:
    friend zefo::Expected<Child> spawn(const SpawnOptions&);
    std::shared_ptr<State> state_;
    Pipe out_;
    Pipe err_;
};

// Starts a program. The error is one line naming the program and the cause
// (e.g. "cannot start /x/y: No such file or directory").
zefo::Expected<Child> spawn(const SpawnOptions& options);

struct Captured {
    int code = 0;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a program to its end, capturing stdout and stderr (each mode that is
// Pipe in `options`; Discard/Inherit are honoured as given). When `limit`
// passes first, the whole process group is killed and an error beginning
// with "timed out" is returned; a start failure is an error too.
Task<zefo::Expected<Captured>> run_capture(SpawnOptions options,
                                                        std::chrono::milliseconds limit);

}  // namespace zefo::platform
