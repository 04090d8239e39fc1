/*
 * Reads the process table from /proc for the real-shell cases and runs this test program as the
 * shell under test. processes() is the one snapshot that the tree, name and liveness queries all
 * filter, and a process is told apart from a later one with the same id by its start time. The
 * shell under test and a copy started by a restart talk to the case only through files in the
 * case's folder; the files written here go under a temporary name first and are renamed, so a
 * reader never sees half of one.
 */
#include "app/test_support_real_shell.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "app/shell_guard.hpp"
#include "platform/guard_restarts.hpp"

namespace zefo::app {

std::map<int, ProcInfo> processes() {
    std::map<int, ProcInfo> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string id = e.path().filename();
        // Entries whose names are not all digits are not processes; one that ended mid-read leaves
        // an empty text and is skipped below.
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read through the stream: a process that ends between the open and
        // the read fails it with ESRCH, which the buffer itself would throw.
        std::ifstream in(e.path() / "stat");
        std::ostringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        // The name sits between the first '(' and the last ')', since the name itself may hold
        // brackets or spaces; the fields after it start two characters past the ')'.
        const auto open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcInfo p;
        p.name = s.substr(open + 1, close - open - 1);
        std::istringstream rest(s.substr(close + 2));
        rest >> p.state >> p.ppid;
        std::string skipped;
        // Fields 5 to 21 are skipped, so the next read is field 22, the start time since boot.
        for (int field = 5; field < 22; ++field) rest >> skipped;
        rest >> p.start;
        out[std::stoi(id)] = p;
    }
    return out;
}

std::vector<int> ours_named(const std::string& name, const fs::path& folder) {
    std::vector<int> out;
    for (const auto& [pid, p] : processes()) {
        // Zombies, and processes whose executable link cannot be read, are left out; the folder
        // test is a prefix match on the path text.
        if (p.name != name || p.state == 'Z') continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe.string().rfind(folder.string(), 0) == 0) out.push_back(pid);
    }
    return out;
}

std::vector<int> zombie_children(int parent) {
    std::vector<int> out;
    for (const auto& [pid, p] : processes())
        if (p.ppid == parent && p.state == 'Z') out.push_back(pid);
    return out;
}

std::map<int, ProcInfo> tree_below(int root) {
    const auto all = processes();
    std::set<int> tree{root};
    // Grows the set from the one snapshot until a pass adds nothing, so descendants are found
    // whatever the order of ids; zombies still link generations here and are dropped only from the
    // result.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, p] : all)
            if (tree.count(p.ppid) && tree.insert(pid).second) grew = true;
    }
    std::map<int, ProcInfo> out;
    for (const auto& [pid, p] : all)
        if (pid != root && tree.count(pid) && p.state != 'Z') out[pid] = p;
    return out;
}

std::set<int> web_processes_below(int root) {
    std::set<int> out;
    for (const auto& [pid, p] : tree_below(root))
        // The kernel keeps 15 characters of "WebKitWebProcess".
        if (p.name.rfind("WebKitWebProces", 0) == 0) out.insert(pid);
    return out;
}

std::map<int, ProcInfo> helpers_below(int root) {
    std::map<int, ProcInfo> out;
    for (const auto& [pid, p] : tree_below(root))
        if (p.name == "sleep") out[pid] = p;
    return out;
}

std::string still_alive(const std::map<int, ProcInfo>& tree) {
    const auto now = processes();
    std::string out;
    for (const auto& [pid, p] : tree) {
        const auto it = now.find(pid);
        // A process counts only when its id is still there with the same start time, so an id
        // reused by a later process is not reported.
        if (it != now.end() && it->second.state != 'Z' && it->second.start == p.start)
            out += p.name + " (" + std::to_string(pid) + ") ";
    }
    return out;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

json setup_status(testing::Page& page) {
    const Expected<testing::Call> call = page.invoke("get_setup_status");
    if (!call) return json();
    // The command may answer with the record as a JSON string or as an object; a malformed string
    // parses to a discarded value, which callers see as not an object.
    return call->value.is_string() ? json::parse(call->value.get<std::string>(), nullptr, false) : call->value;
}

namespace {

// A copy of this program that a restart started (see kRestartingMarker):
// writes what the program installed at the shell's path writes, its path as
// the kernel shows its executable first, and ends before any case runs.
const bool restarted_copy_recorded = [] {
    const char* folder_text = std::getenv(kShellFolderVariable);
    std::error_code ec;
    // Runs at static initialisation, before any case: only with the folder variable set and the
    // marker present does this copy record and end.
    if (folder_text == nullptr || !fs::exists(fs::path(folder_text) / kRestartingMarker, ec)) return false;
    const fs::path folder = folder_text;
    std::string record = platform::executable_path().string() + "\n", arg;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    // Argument 0 is skipped; the recorded path is the executable's own instead.
    for (bool first = true; std::getline(cmdline, arg, '\0'); first = false)
        if (!first) record += arg + "\n";
    record += "--\n";
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (ec) continue;
        // Only executables lying directly in this case's engine or backend folder count.
        for (const fs::path& services : {folder / "engine", folder / "app" / "backend"})
            if (exe.parent_path() == services) record += exe.string() + "\n";
    }
    const fs::path out = folder / kStartedRecord;
    write_bytes(out.string() + ".tmp", record);
    fs::rename(out.string() + ".tmp", out);
    // _Exit ends at once, without destructors or exit handlers.
    std::_Exit(0);
}();

// Kills the content processes below `shell` once they are up, then each new
// one the moment it shows, before it can have told the engine its id, until
// the shell has ended or `limit` has passed. Gives how many were killed at
// their start.
int kill_content_processes_at_their_start(platform::Child& shell, std::chrono::seconds limit) {
    const int pid = *shell.pid();
    std::set<int> seen = web_processes_below(pid);
    // The content processes already up are killed without being counted; only those caught at
    // their start add to the count.
    for (int up : seen) ::kill(up, SIGKILL);
    int caught = 0;
    for (const auto until = std::chrono::steady_clock::now() + limit;
         shell.try_wait().is_running() && std::chrono::steady_clock::now() < until;) {
        for (int fresh : web_processes_below(pid)) {
            if (!seen.insert(fresh).second) continue;
            ::kill(fresh, SIGSTOP);  // held where it is, then killed there
            ::kill(fresh, SIGKILL);
            ++caught;
        }
        // Polled every 100 microseconds so a new content process is seen soon after it appears.
        std::this_thread::sleep_for(100us);
    }
    return caught;
}

}  // namespace

void run_shell_under_test() {
    const char* folder_text = std::getenv(kShellFolderVariable);
    ASSERT_NE(folder_text, nullptr) << "run only by the cases that start a shell under test";
    const fs::path folder = folder_text;
    const char* restarts = std::getenv(platform::kEngineRestartsVariable);
    // The restart count from the environment, null when the variable is unset.
    json report = {{"restarts", restarts ? json(restarts) : json()}};
    start_shell_guard();  // as main does, while this is the only thread
    RunOptions options = product_run_options();
    options.resource_dir = [dir = folder / "app"](const desktop::AppHandle&) -> Expected<fs::path> { return dir; };
    const auto drive = [&](const desktop::AppHandle& app, testing::Page& main) -> std::optional<int> {
        json status;
        EXPECT_TRUE(eventually([&] {
            status = setup_status(main);
            // Waits for either end of the start-up: the ready phase or an error text.
            return status.is_object() && (status.value("phase", "") == "ready" || status["error"].is_string());
        }, "the start-up's end"));
        report["status"] = status;
        report["main"] = bool(testing::resolves(main.invoke("get_api_base")));
        auto widget_window = app.window("widget");
        std::optional<testing::Page> widget;
        if (widget_window) widget.emplace(*widget_window);
        report["widget"] = widget && widget->wait_loaded() && testing::resolves(widget->invoke("get_api_base"));
        const std::string name = "run-" + std::to_string(::getpid()) + ".json";
        // Written as .part and then renamed, so report_of never reads a half-written report.
        write_bytes(folder / (name + ".part"), report.dump());
        fs::rename(folder / (name + ".part"), folder / name);
        const fs::path quit = folder / ("quit-" + std::to_string(::getpid()));
        const fs::path restart = folder / ("restart-" + std::to_string(::getpid()));
        // Polls every 50 ms for the quit or restart file; after ten minutes with neither it fails
        // the case and leaves the loop.
        for (const auto until = std::chrono::steady_clock::now() + 10min; !fs::exists(quit);) {
            if (fs::exists(restart)) {
                // As the interface does once an update is installed; the
                // restart then ends this run.
                main.run("window.__ZEFO__.invoke('plugin:process|restart')");
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "neither killed nor asked to end";
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    };
    const int code = zefo::testing::run_app_with_page({"--hidden"}, std::move(options), drive);
    EXPECT_EQ(code, 0);
}

void expect_ready_and_answering(const json& report) {
    ASSERT_TRUE(report.is_object()) << "no report";
    EXPECT_TRUE(report["status"].is_object() && report["status"].value("phase", "") == "ready") << report.dump();
    EXPECT_EQ(report["main"], true) << "the main window's page did not answer";
    EXPECT_EQ(report["widget"], true) << "the widget's page did not answer";
}

std::optional<int> end_by_the_engines_abort(platform::Child& shell) {
    // Up to 90 seconds of killing content processes at their start, then at most 10 seconds for
    // the shell to end.
    const int caught = kill_content_processes_at_their_start(shell, std::chrono::seconds(90));
    const auto code = rt::block_on(shell.wait(), 10s);
    // Only 128 plus SIGTRAP or 128 plus SIGABRT passes; an empty result from the wait fails too.
    EXPECT_TRUE(code && (*code == 128 + SIGTRAP || *code == 128 + SIGABRT))
        << "the shell did not end by the engine's abort after " << caught << " content processes killed at their start";
    return code;
}

}  // namespace zefo::app
