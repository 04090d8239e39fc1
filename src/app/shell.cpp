/*
 * Provides the shell plugin the pages call. open passes only http, https, mailto and tel addresses
 * to the system's default handler. execute and spawn read a program call, check it against a
 * sidecar scope, then run the program on the runtime and answer with its exit code and captured
 * output. The execute scope allows a single sidecar program while spawn gets an empty one, so
 * every spawn is rejected. For the same reason kill and stdin_write always fail, naming the pid
 * they were given.
 */
#include "app/shell.hpp"

#include <chrono>

#include "base/text.hpp"
#include "desktop/on_runtime.hpp"
#include "desktop/shell_open.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "services/executable_lookup.hpp"

namespace zefo::app {

namespace {

using nlohmann::json;

// A program started by `execute` may run a long time (a model download, for
// example), but never forever.
constexpr std::chrono::hours kExecuteLimit{1};

std::string lowercase_scheme(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : address.substr(0, colon)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return {};
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

// The program is resolved through sidecar_path, both outputs are piped, and the run is bounded by
// kExecuteLimit; the answer is {code, signal, stdout, stderr} with signal always null.
rt::Task<desktop::Answer> execute_task(std::string program, std::vector<std::string> args,
                                       std::optional<std::string> cwd) {
    platform::SpawnOptions options;
    options.program = sidecar_path(program);
    options.args = std::move(args);
    if (cwd) options.cwd = *cwd;
    options.stdout_mode = platform::OutputMode::Pipe;
    options.stderr_mode = platform::OutputMode::Pipe;
    ZEFO_CO_TRY(auto done, co_await platform::run_capture(std::move(options), kExecuteLimit));
    json out = json::object();
    out["code"] = done.code;
    out["signal"] = nullptr;
    out["stdout"] = done.out;
    out["stderr"] = done.err;
    co_return nlohmann::ordered_json(std::move(out));
}

// Reads {program, args?, options?: {sidecar?, cwd?}} of execute/spawn.
struct ProgramCall {
    std::string program;
    std::vector<std::string> args;
    bool sidecar = false;
    std::optional<std::string> cwd;
};

// 'program' is required. 'args' may be absent, null, one string (taken as a single argument) or a
// list of strings; any other form is rejected. options.sidecar and options.cwd are used only when
// they have the right type, and are otherwise left at their defaults without an error.
Expected<ProgramCall> read_program_call(const desktop::Invoke& call) {
    desktop::Args args(call);
    ProgramCall out;
    ZEFO_TRY(out.program, args.text("program"));
    const auto& a = call.args();
    if (a.is_object() && a.contains("args") && !a["args"].is_null()) {
        const auto& list = a["args"];
        if (list.is_string()) {
            out.args.push_back(list.get<std::string>());
        } else if (list.is_array()) {
            for (const auto& item : list) {
                if (!item.is_string())
                    return fail(desktop::invalid_args(call, "args", "every argument must be a string"));
                out.args.push_back(item.get<std::string>());
            }
        } else {
            return fail(desktop::invalid_args(call, "args", "expected a string or a list of strings"));
        }
    }
    if (a.is_object() && a.contains("options") && a["options"].is_object()) {
        const json& o = a["options"];
        if (o.contains("sidecar") && o["sidecar"].is_boolean()) out.sidecar = o["sidecar"].get<bool>();
        if (o.contains("cwd") && o["cwd"].is_string()) out.cwd = o["cwd"].get<std::string>();
    }
    return out;
}

}  // namespace

bool is_openable_address(std::string_view address) {
    const std::string scheme = lowercase_scheme(address);
    if (scheme == "http" || scheme == "https") return address.size() > scheme.size() + 3 &&
                                                      address.substr(scheme.size(), 3) == "://";
    return (scheme == "mailto" || scheme == "tel") && address.size() > scheme.size() + 1;
}

std::vector<ScopedProgram> execute_scope() { return {{"binaries/ollama", true, true}}; }

// Passes when any entry has both the same name and the same sidecar flag. A name found only with
// the other flag gets its own message; a name in no entry gets a not-found error.
Expected<void> check_scope(const std::vector<ScopedProgram>& scope, std::string_view program, bool sidecar) {
    bool name_found = false;
    for (const ScopedProgram& p : scope) {
        if (p.name != program) continue;
        name_found = true;
        if (p.sidecar == sidecar) return {};
    }
    if (name_found) return fail("The scoped command was called with the improper sidecar flag set");
    return fail(desktop::not_found("Scoped command " + escape_for_message(program)));
}

// Only the part after the last '/' is looked up, so 'binaries/x' is searched for as 'x'.
std::string sidecar_path(std::string_view name) {
    const auto slash = name.rfind('/');
    return services::find_executable(std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)));
}

desktop::Plugin make_shell_plugin() {
    using desktop::Answer;
    using desktop::Invoke;
    using desktop::Later;
    auto open = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const std::string path, desktop::Args(call).text("path"));
        if (!is_openable_address(path))
            return fail("Not allowed to open " + escape_for_message(path) + ": only http, https, mailto and tel addresses");
        // On success open answers null.
        ZEFO_TRY(desktop::open_with_default_handler(path));
        return nullptr;
    };
    // execute and spawn share this handler and differ only in the scope they check against.
    auto run = [](const Invoke& call) -> Expected<Later> {
        ZEFO_TRY(ProgramCall request, read_program_call(call));
        // Only `execute` carries the sidecar scope; `spawn` carries none.
        const auto scope = call.command() == "execute" ? execute_scope() : std::vector<ScopedProgram>{};
        ZEFO_TRY(check_scope(scope, request.program, request.sidecar));
        // The answer is deferred until execute_task finishes on the runtime.
        return desktop::on_runtime(execute_task(request.program, std::move(request.args), request.cwd));
    };
    // These act on programs started by `spawn`, and the scope lets `spawn`
    // start none.
    auto no_child = [](const Invoke& call) -> Answer {
        // The pid is still read, so a missing or malformed pid gets the argument error instead of
        // this message.
        ZEFO_TRY(const std::uint32_t pid, desktop::Args(call).u32("pid"));
        return fail("no child process with id " + std::to_string(pid));
    };
    // open, kill and stdin_write answer at once, while execute and spawn answer later from the
    // runtime.
    return desktop::command_plugin("shell", {{"open", open}, {"kill", no_child}, {"stdin_write", no_child}},
                                   {{"execute", run}, {"spawn", run}});
}

}  // namespace zefo::app
