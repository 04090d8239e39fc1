/*
 * Tests the process queries against real children of the helper program. In listen mode the helper
 * prints its ports and has a known executable, so each test can check what take reads. The tests
 * cover a removed executable, a kill bound to the pidfd, the single-process queries and stripping
 * of the " (deleted)" suffix. start_listener spawns the helper and reads its first output line;
 * find looks an id up in a snapshot.
 */
#include "platform/processes.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os.hpp"

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zefo::platform;

namespace {

// The helper started with "listen": a child of ours holding two listening
// sockets, and the ports it printed.
struct Listening {
    Child child;
    int v4 = 0;
    // Stays 0 when the helper could not listen on IPv6.
    int v6 = 0;
};

Listening start_listener(const fs::path& program) {
    SpawnOptions o;
    o.program = program;
    o.args = {"listen"};
    o.stdout_mode = OutputMode::Pipe;
    auto child = spawn(o);
    if (!child) throw std::runtime_error(child.error().message);
    Pipe out = child->take_stdout();
    std::string text;
    // Reads until a newline arrives, each read bounded at 10 seconds. A failed, timed-out or empty
    // read ends the loop, v4 then parses as 0 and the function throws.
    while (text.find('\n') == std::string::npos) {
        auto chunk = zefo::rt::block_on(out.read_some(), 10s);
        if (!chunk || !*chunk || (*chunk)->empty()) break;
        text += **chunk;
    }
    Listening l{std::move(*child)};
    std::istringstream(text) >> l.v4 >> l.v6;
    if (l.v4 == 0) throw std::runtime_error("listener did not start: " + text);
    return l;
}

const ProcessInfo* find(const ProcessSnapshot& snap, int pid) {
    for (const ProcessInfo& p : snap.processes())
        if (p.pid == pid) return &p;
    return nullptr;
}

TEST(ProcessSnapshot, SeesIdsParentExecutableAndListeningPorts) {
    Listening l = start_listener(CHILD_HELPER);
    const int pid = *l.child.pid();
    // canonical resolves symlinks and relative parts, so the path compares equal to what the exe
    // link reports.
    const fs::path helper = fs::canonical(CHILD_HELPER);
    const ProcessSnapshot snap = ProcessSnapshot::take([&](const ProcessInfo& q) { return q.exe == helper; });

    const ProcessInfo* p = find(snap, pid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ppid, ::getpid());
    EXPECT_EQ(p->exe, helper);
    EXPECT_FALSE(p->exe_deleted);
    // listen_ports is ascending, so the expected list is sorted too.
    std::vector<std::uint16_t> ports{static_cast<std::uint16_t>(l.v4)};
    if (l.v6 != 0) ports.push_back(static_cast<std::uint16_t>(l.v6));
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(p->listen_ports, ports);
    // The filter is the caller's: nothing else was kept, and never ourselves.
    for (const ProcessInfo& q : snap.processes()) EXPECT_EQ(q.exe, helper);
    // A filter that accepts only our own id still yields nothing, because take skips the calling
    // process.
    EXPECT_EQ(find(ProcessSnapshot::take([](const ProcessInfo& q) { return q.pid == ::getpid(); }), ::getpid()),
              nullptr);
    EXPECT_EQ(p->pgid, pid);  // children lead a process group of their own
    l.child.kill();
}

TEST(ProcessSnapshot, ExecutableRemovedFromDiskKeepsItsPath) {
    // The folder name carries our pid, so concurrent test runs do not share it.
    const fs::path dir = fs::temp_directory_path() / ("zefo-snap-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path copy = dir / "ollama";
    fs::copy_file(CHILD_HELPER, copy, fs::copy_options::overwrite_existing);
    Listening l = start_listener(copy);
    fs::remove(copy);  // an update replaced the file while the old copy runs

    const int pid = *l.child.pid();
    const ProcessSnapshot snap = ProcessSnapshot::take([&](const ProcessInfo& q) { return q.pid == pid; });
    const ProcessInfo* p = find(snap, pid);
    ASSERT_NE(p, nullptr);
    // The temp folder may itself be a symlink; the exe link names the resolved path.
    EXPECT_EQ(p->exe, fs::canonical(dir) / "ollama");
    EXPECT_TRUE(p->exe_deleted);
    l.child.kill();
    fs::remove_all(dir);
}

TEST(ProcessSnapshot, KillReachesOnlyTheExaminedProcess) {
    Listening l = start_listener(CHILD_HELPER);
    const int pid = *l.child.pid();
    const ProcessSnapshot snap = ProcessSnapshot::take([&](const ProcessInfo& q) { return q.pid == pid; });
    ASSERT_EQ(snap.processes().size(), 1u);
    EXPECT_FALSE(snap.kill(::getpid()));  // not in the snapshot: never signalled

    ASSERT_TRUE(snap.kill(pid));
    const auto code = zefo::rt::block_on(l.child.wait(), 10s);
    ASSERT_TRUE(code.has_value());
    // The wait reports death by a signal as 128 plus the signal number, here 9 for SIGKILL.
    EXPECT_EQ(*code, 128 + 9);
    EXPECT_EQ(process_state(pid), std::nullopt);  // reaped
    // The pidfd still names the ended process, whatever now has its id: the
    // kill is a no-op that counts as done.
    EXPECT_TRUE(snap.kill(pid));
}

TEST(ProcessState, StateAndParentOfLiveAndMissingProcesses) {
    EXPECT_EQ(parent_pid(::getpid()), ::getppid());
    EXPECT_TRUE(process_state(::getpid()).has_value());
    // Neither id 0 nor -1 has a /proc entry, so both read as absent.
    EXPECT_EQ(process_state(0), std::nullopt);
    EXPECT_EQ(parent_pid(-1), std::nullopt);
}

TEST(ProcessSnapshot, DeletedMark) {
    struct Case {
        const char* link;
        const char* path;
        bool deleted;
    } cases[] = {
        {"/opt/zefo/ollama (deleted)", "/opt/zefo/ollama", true},
        {"/opt/zefo/ollama", "/opt/zefo/ollama", false},
        {" (deleted)", " (deleted)", false},  // nothing before the mark: a name of its own
        {"/a (deleted) (deleted)", "/a (deleted)", true},
    };
    // Only the last mark is stripped, so a path ending in two marks keeps one as part of its name.
    for (const Case& c : cases) {
        const auto [path, deleted] = strip_deleted_mark(c.link);
        EXPECT_EQ(path, fs::path(c.path)) << c.link;
        EXPECT_EQ(deleted, c.deleted) << c.link;
    }
}

}  // namespace
