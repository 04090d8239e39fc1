#include "platform/process.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "testing/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zefo::platform::Child;
using zefo::platform::ExitStatus;
using zefo::platform::OutputMode;
using zefo::platform::SpawnOptions;
using zefo::testing::eventually;

namespace {

const char* const kHelper = CHILD_HELPER;

SpawnOptions helper(std::vector<std::string> args) {
    SpawnOptions o;
    o.program = kHelper;
    o.args = std::move(args);
    return o;
}

Child start(const SpawnOptions& o) {
    auto c = zefo::platform::spawn(o);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
}

template <class T>
T run(zefo::rt::Task<T> task) {
    auto r = zefo::rt::block_on(std::move(task), 10s);
    if (!r) throw std::runtime_error("task did not finish in time");
    return std::move(*r);
}

std::string capture(SpawnOptions o) {
    o.stdout_mode = OutputMode::Pipe;
    auto r = run(zefo::platform::run_capture(std::move(o), 10s));
    if (!r) throw std::runtime_error(r.error().message);
    return r->out;
}

// The text of a /proc file, or "" when it cannot be read. The process may end
// between the open and the read, which then fails with ESRCH: read through the
// stream (which turns that into a failed state), never through its buffer
// directly (which throws).
std::string read_proc(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// State letter of a process from /proc/<pid>/stat, or 0 when it is gone.
char proc_state(int pid) {
    const std::string s = read_proc("/proc/" + std::to_string(pid) + "/stat");
    const auto close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size()) return 0;
    return s[close + 2];
}

bool gone_or_zombie(int pid) {
    const char st = proc_state(pid);
    return st == 0 || st == 'Z' || st == 'X';
}

// Zombie children of this process.
std::set<int> zombie_children() {
    std::set<int> out;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string s = read_proc(e.path() / "stat");
        const auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        char state;
        std::string ppid;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == me) out.insert(std::stoi(name));
    }
    return out;
}

// The process id a helper prints as its first line on `out`; 0 when the
// pipe ends first.
int read_pid_line(zefo::platform::Pipe& out) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
        auto chunk = run(out.read_some());
        if (!chunk || chunk->empty()) return 0;
        line += *chunk;
    }
    return std::stoi(line);
}

}  // namespace

TEST(Process, ExitCodesThroughWaitAndTryWait) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {{{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"exit", "255"}, 255}};
    for (const auto& c : cases) {
        Child child = start(helper(c.args));
        EXPECT_EQ(run(child.wait()), c.code);
        // The status stays available after it was collected.
        const ExitStatus st = child.try_wait();
        EXPECT_TRUE(st.has_exited());
        EXPECT_EQ(st.code, c.code);
        EXPECT_FALSE(child.pid().has_value());
    }
    // A signal gives 128 + its number.
    SpawnOptions sh;
    sh.program = "sh";
    sh.args = {"-c", "kill -TERM $$"};
    EXPECT_EQ(run(start(sh).wait()), 128 + SIGTERM);
}

TEST(Process, StartFailuresAreErrors) {
    SpawnOptions missing;
    missing.program = "/nonexistent/zefo-program";
    auto r = zefo::platform::spawn(missing);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("/nonexistent/zefo-program"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("No such file"), std::string::npos) << r.error().message;

    SpawnOptions not_in_path;
    not_in_path.program = "zefo-no-such-program-in-path";
    EXPECT_FALSE(zefo::platform::spawn(not_in_path));

    SpawnOptions bad_cwd = helper({"cwd"});
    bad_cwd.cwd = "/nonexistent/folder";
    auto r2 = zefo::platform::spawn(bad_cwd);
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().message.find("/nonexistent/folder"), std::string::npos) << r2.error().message;

    SpawnOptions bad_env = helper({"exit", "0"});
    bad_env.env = {{"A=B", "x"}};
    EXPECT_FALSE(zefo::platform::spawn(bad_env));

    auto r3 = run(zefo::platform::run_capture(missing, 1s));
    EXPECT_FALSE(r3);
}

TEST(Process, BareNameIsLookedUpInPath) {
    SpawnOptions o;
    o.program = "true";
    EXPECT_EQ(run(start(o).wait()), 0);
}

TEST(Process, EnvironmentPairsApplyInOrderOverTheInheritedOnes) {
    ::setenv("ZEFO_TEST_INHERITED", "parent", 1);
    ::setenv("ZEFO_TEST_KEPT", "kept", 1);
    SpawnOptions o = helper({"env", "A", "B", "ZEFO_TEST_INHERITED", "ZEFO_TEST_KEPT", "EMPTY"});
    o.env = {{"A", "1"}, {"B", "2"}, {"ZEFO_TEST_INHERITED", "child"}, {"A", "3"}, {"EMPTY", ""}};
    EXPECT_EQ(capture(o), "A=3\nB=2\nZEFO_TEST_INHERITED=child\nZEFO_TEST_KEPT=kept\nEMPTY=\n");
    ::unsetenv("ZEFO_TEST_INHERITED");
    ::unsetenv("ZEFO_TEST_KEPT");
}

TEST(Process, WorkingFolder) {
    const fs::path dir = fs::canonical(fs::temp_directory_path());
    SpawnOptions o = helper({"cwd"});
    o.cwd = dir;
    EXPECT_EQ(capture(o), dir.string() + "\n");
}

TEST(Process, PipesStdinAndDiscard) {
    // stdout and stderr apart.
    SpawnOptions o = helper({"out-err"});
    o.stdout_mode = OutputMode::Pipe;
    o.stderr_mode = OutputMode::Pipe;
    auto r = run(zefo::platform::run_capture(o, 10s));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");

    // Output larger than a pipe buffer arrives whole.
    EXPECT_EQ(capture(helper({"bytes", "1000000"})).size(), 1000000u);

    // stdin is the null device by default: the child sees end of file at once.
    EXPECT_EQ(capture(helper({"stdin"})), "0\n");

    // Discarded output gives an invalid pipe; a pipe can be taken once.
    Child c = start(helper({"out-err"}));
    EXPECT_FALSE(c.take_stdout().valid());
    SpawnOptions piped = helper({"out-err"});
    piped.stdout_mode = OutputMode::Pipe;
    Child p = start(piped);
    zefo::platform::Pipe out = p.take_stdout();
    EXPECT_TRUE(out.valid());
    EXPECT_FALSE(p.take_stdout().valid());
    auto text = run(out.read_to_end());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "out");
    auto eof = run(out.read_some());
    ASSERT_TRUE(eof);
    EXPECT_EQ(*eof, "");
    EXPECT_EQ(run(c.wait()), 0);
    EXPECT_EQ(run(p.wait()), 0);
}

TEST(Process, NoDescriptorLeaksIntoChildren) {
    // Descriptors opened without close-on-exec, as a careless library would.
    const int leaky = ::open("/dev/null", O_RDONLY);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GE(leaky, 0);
    SpawnOptions o = helper({"fds"});
    o.stderr_mode = OutputMode::Pipe;
    EXPECT_EQ(capture(o), "0\n1\n2\n");
    ::close(leaky);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Process, TryWaitHasThreeOutcomes) {
    Child c = start(helper({"sleep"}));
    EXPECT_TRUE(c.try_wait().is_running());
    ASSERT_TRUE(c.pid());
    const int pid = *c.pid();

    // Someone else tries to collect the exit behind our back, racing the
    // process-wide reaper: whoever wins, the query never reports a running
    // process or invents a code. When the other side won it fails with a
    // reason; when the reaper won it reports the kill.
    ::kill(pid, SIGKILL);
    const bool foreign_won = ::waitpid(pid, nullptr, 0) == pid;
    const ExitStatus st = c.try_wait();
    if (foreign_won) {
        EXPECT_TRUE(st.failed());
        EXPECT_FALSE(st.message.empty());
    } else {
        EXPECT_TRUE(st.has_exited());
        EXPECT_EQ(st.code, 128 + SIGKILL);
    }
}

TEST(Process, KillAndTerminate) {
    Child c = start(helper({"sleep"}));
    EXPECT_TRUE(c.kill());
    EXPECT_EQ(run(c.wait()), 128 + SIGKILL);
    EXPECT_TRUE(c.kill());  // already ended: still success
    EXPECT_TRUE(c.try_wait().has_exited());

    Child t = start(helper({"sleep"}));
    EXPECT_TRUE(t.terminate_tree());
    EXPECT_EQ(run(t.wait()), 128 + SIGTERM);
}

TEST(Process, KillTreeTakesTheGrandchildToo) {
    SpawnOptions o = helper({"grandchild"});
    o.stdout_mode = OutputMode::Pipe;
    Child c = start(o);
    zefo::platform::Pipe out = c.take_stdout();
    const int grandchild = read_pid_line(out);
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(gone_or_zombie(grandchild));

    // Killing only the child leaves the grandchild holding the pipe.
    EXPECT_TRUE(c.kill());
    EXPECT_EQ(run(c.wait()), 128 + SIGKILL);
    EXPECT_FALSE(gone_or_zombie(grandchild));

    // The group goes, and with it the last writer of the pipe.
    EXPECT_TRUE(c.kill_tree());
    EXPECT_TRUE(eventually([&] { return gone_or_zombie(grandchild); }, "the grandchild to end"));
    auto rest = run(out.read_to_end());
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
}

TEST(Process, DroppedChildKeepsRunningAndIsReaped) {
    int pid;
    {
        Child c = start(helper({"sleep"}));
        pid = *c.pid();
    }
    // Still running after its handle is gone.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(gone_or_zombie(pid));
    ::kill(pid, SIGKILL);

    // A handle dropped after the child ended, one dropped before, and one
    // replaced by move-assignment.
    {
        Child ended = start(helper({"exit", "0"}));
        Child replaced = start(helper({"exit", "1"}));
        replaced = start(helper({"exit", "2"}));
        (void)ended;
    }
    // The killed one is gone too (collected, not left as a zombie).
    EXPECT_TRUE(eventually([&] { return zombie_children().empty() && proc_state(pid) == 0; }, "no zombie child and the child reaped"))
        << "zombies left: " << zombie_children().size();
}

TEST(Process, HeldChildIsReapedTheMomentItEnds) {
    // Nobody waits on the handle: the exit is still collected at once.
    Child c = start(helper({"sleep"}));
    const int pid = *c.pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; }, "the child reaped")) << "state " << proc_state(pid);
    EXPECT_EQ(c.try_wait().code, 128 + SIGKILL);
    EXPECT_FALSE(c.pid());
}

// A child that dies by SIGKILL from outside: asked for, the rest of its
// group (its own child) is killed too, at once, with nobody waiting on the
// handle; not asked for, the grandchild keeps running.
TEST(Process, GroupEndsWithItsKilledChildWhenAsked) {
    for (const bool asked : {true, false}) {
        SpawnOptions o = helper({"grandchild"});
        o.stdout_mode = OutputMode::Pipe;
        o.group_ends_with_child = asked;
        Child c = start(o);
        zefo::platform::Pipe out = c.take_stdout();
        const int grandchild = read_pid_line(out);
        ASSERT_GT(grandchild, 0);
        ASSERT_EQ(::kill(*c.pid(), SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return !c.try_wait().is_running(); }, "the child to end"));
        if (asked) {
            EXPECT_TRUE(eventually([&] { return gone_or_zombie(grandchild); }, "the grandchild to end")) << "the grandchild outlived its parent";
        } else {
            EXPECT_FALSE(gone_or_zombie(grandchild));
            EXPECT_TRUE(c.kill_tree());
            EXPECT_TRUE(eventually([&] { return gone_or_zombie(grandchild); }, "the grandchild to end"));
        }
        EXPECT_EQ(c.try_wait().code, 128 + SIGKILL);
    }
}

// A parent that is killed with SIGKILL: a child started to end with it gets
// the kernel's parent-death signal; one started without keeps running.
TEST(Process, ChildEndsWithItsKilledParentWhenAsked) {
    for (const char* mode : {"ends", "stays"}) {
        SpawnOptions o;
        o.program = SPAWN_PARENT;
        o.args = {kHelper, mode};
        o.stdout_mode = OutputMode::Pipe;
        Child parent = start(o);
        zefo::platform::Pipe out = parent.take_stdout();
        const int child = read_pid_line(out);
        ASSERT_GT(child, 0) << mode;
        EXPECT_FALSE(gone_or_zombie(child));
        ASSERT_TRUE(parent.kill());
        EXPECT_EQ(run(parent.wait()), 128 + SIGKILL);
        if (std::string(mode) == "ends") {
            EXPECT_TRUE(eventually([&] { return gone_or_zombie(child); }, "the child to end")) << "the child outlived its parent";
        } else {
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(gone_or_zombie(child));
            ::kill(child, SIGKILL);
        }
    }
}

TEST(Process, ReapingByOnePathKeepsTheAnswerForTheOthers) {
    // A wait on the runtime and polling from this thread race for the exit;
    // both must see the same code.
    for (int i = 0; i < 20; ++i) {
        Child c = start(helper({"exit", "7"}));
        std::optional<int> waited;
        std::thread waiter([&] { waited = zefo::rt::block_on(c.wait(), 10s); });
        ExitStatus st;
        while ((st = c.try_wait()).is_running()) std::this_thread::yield();
        waiter.join();
        EXPECT_TRUE(st.has_exited());
        EXPECT_EQ(st.code, 7);
        EXPECT_EQ(waited, 7);
    }
}

TEST(Process, CancelledWaitLeavesTheChildAlone) {
    Child c = start(helper({"sleep"}));
    const auto r = run(zefo::rt::with_deadline(c.wait(), 50ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(c.try_wait().is_running());
    c.kill();
    EXPECT_EQ(run(c.wait()), 128 + SIGKILL);
}

TEST(Process, CaptureLimitKillsTheTree) {
    SpawnOptions o = helper({"grandchild"});
    o.stdout_mode = OutputMode::Pipe;
    o.env = {{"ZEFO_TEST_MARK", std::to_string(::getpid())}};
    auto r = run(zefo::platform::run_capture(o, 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("timed out", 0), 0u) << r.error().message;
    // Every process that carried our mark is gone.
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string env = read_proc(e.path() / "environ");
            if (env.find("ZEFO_TEST_MARK=" + std::to_string(::getpid()) + '\0') != std::string::npos &&
                !gone_or_zombie(std::atoi(e.path().filename().c_str())))
                return false;
        }
        return true;
    }, "the marked process to be gone"));
}
