/*
 * Checks that stopping a service child ends its whole process group, grandchildren included, and
 * that the manager's two slots are emptied. spawn_tree starts a shell whose background sleep stays
 * in the shell's group, and it reads the sleep's pid from the shell's first output line. The tests
 * then poll each pid until it is gone, and a zombie counts as gone. One test holds the manager
 * lock to show that stop_services_async has no time limit of its own.
 */
#include "services/stop.hpp"

#include <gtest/gtest.h>

#include "services/test_support.hpp"
#include "state/backend_manager.hpp"

namespace zefo::services {
namespace {

using namespace std::chrono_literals;

// A shell that starts a grandchild in its process group and reports its id.
platform::Child spawn_tree(std::string* grandchild_pid, const std::string& trap = "") {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    // The trap text goes first so that a caller can install a signal handler before the grandchild
    // starts. $! is the pid of the background sleep, and the shell prints it before it waits.
    o.args = {"-c", trap + "sleep 1000 & echo $!; wait"};
    o.stdout_mode = platform::OutputMode::Pipe;
    auto child = platform::spawn(o);
    EXPECT_TRUE(child);
    platform::Pipe out = child->take_stdout();
    std::string text;
    // Reading stops at the first newline. An empty read, a failed read or a read that takes more
    // than 5s also ends the loop, which can leave the pid text partial or empty.
    while (text.find('\n') == std::string::npos) {
        auto chunk = rt::block_on(out.read_some(), 5s);
        if (!chunk || !*chunk || (*chunk)->empty()) break;
        text += **chunk;
    }
    *grandchild_pid = text.substr(0, text.find('\n'));
    return std::move(*child);
}

TEST(StopChildTree, EndsTheWholeTree) {
    std::string gc;
    platform::Child child = spawn_tree(&gc);
    const int pid = *child.pid();
    ASSERT_TRUE(testing::process_alive(std::stoi(gc)));
    // block_on gives a false value when its 10s limit passes first, and 10s leaves room for the 3s
    // grace plus the forced kill.
    ASSERT_TRUE(rt::block_on(stop_child_tree(child, 3s), 10s));
    EXPECT_TRUE(child.try_wait().has_exited());
    EXPECT_FALSE(testing::process_alive(pid));
    // The grandchild is not this process's child and may take a moment to disappear, so its state
    // is polled rather than checked once.
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(std::stoi(gc)); }, "the grandchild to end"));

    // Stopping an ended child again does nothing and returns at once.
    ASSERT_TRUE(rt::block_on(stop_child_tree(child, 3s), 10s));
}

TEST(StopServices, BothSlotsEmptiedAndNothingOfTheTreesLeft) {
    if (!std::filesystem::exists(testing::standin_backend())) GTEST_SKIP() << "backend stand-in not built";
    const std::uint16_t port = testing::unused_port();
    platform::SpawnOptions o;
    o.program = testing::standin_backend();
    o.args = {"serve", "--port", std::to_string(port)};
    // This variable makes the backend program start a child of its own and print that child's pid
    // to stderr after "grandchild ".
    o.env = {{"ZEFO_STANDIN_SPAWN_CHILD", "1"}};
    o.stderr_mode = platform::OutputMode::Pipe;
    auto backend = platform::spawn(o);
    ASSERT_TRUE(backend) << backend.error();
    platform::Pipe err = backend->take_stderr();
    std::string text;
    // Reading goes on until both the "grandchild " marker and the newline after it have arrived,
    // so the pid is read in full.
    while (text.find("grandchild ") == std::string::npos || text.find('\n', text.find("grandchild ")) == std::string::npos) {
        auto chunk = rt::block_on(err.read_some(), 5s);
        ASSERT_TRUE(chunk && *chunk && !(*chunk)->empty()) << text;
        text += **chunk;
    }
    // 11 is the length of "grandchild ", so the substring starts at the pid's digits, and stoi
    // stops at the newline.
    const int backend_gc = std::stoi(text.substr(text.find("grandchild ") + 11));
    std::string engine_gc;
    platform::Child engine = spawn_tree(&engine_gc);
    const int backend_pid = *backend->pid();
    const int engine_pid = *engine.pid();

    state::SharedBackendManager manager = state::make_shared_backend_manager();
    {
        auto g = manager.try_lock();
        (*g)->backend_child = std::move(*backend);
        (*g)->engine_child = std::move(engine);
        // The engine's id is listed before the backend's because managed_child_ids looks at the
        // engine slot first.
        EXPECT_EQ(managed_child_ids(**g), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(engine_pid),
                                                                      static_cast<std::uint32_t>(backend_pid)}));
    }
    ASSERT_TRUE(rt::block_on(stop_services_async(manager), 10s));
    {
        auto g = manager.try_lock();
        ASSERT_TRUE(g);
        EXPECT_FALSE((*g)->backend_child);
        EXPECT_FALSE((*g)->engine_child);
    }
    for (int pid : {backend_pid, engine_pid, backend_gc, std::stoi(engine_gc)})
        EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }, "the process to end")) << pid;

    // A second stop finds both slots empty.
    EXPECT_TRUE(rt::block_on(stop_services_async(manager), 10s));
}

TEST(StopServices, ExitedChildIsDroppedAndIdsSkipIt) {
    platform::SpawnOptions o;
    o.program = "/bin/true";
    auto done = platform::spawn(o);
    ASSERT_TRUE(done);
    // Waiting here makes sure the child has already exited before it goes into the engine slot.
    ASSERT_EQ(rt::block_on(done->wait(), 5s), 0);
    std::string gc;
    platform::Child running = spawn_tree(&gc);
    const auto running_pid = static_cast<std::uint32_t>(*running.pid());

    state::BackendManager m = state::new_backend_manager();
    m.engine_child = std::move(*done);
    m.backend_child = std::move(running);
    // The exited engine child is left out of the ids but is not removed from its slot.
    EXPECT_EQ(managed_child_ids(m), std::vector<std::uint32_t>{running_pid});
    EXPECT_TRUE(m.engine_child);  // the exited child stays in its slot

    // Both slots are emptied, including the one whose child had already ended.
    ASSERT_TRUE(rt::block_on(stop_managed_processes(m), 10s));
    EXPECT_FALSE(m.engine_child);
    EXPECT_FALSE(m.backend_child);
    EXPECT_TRUE(managed_child_ids(m).empty());
}

TEST(StopServices, LockHeldElsewhereStopsNothingWithinTheLimit) {
    std::string gc;
    platform::Child child = spawn_tree(&gc);
    const int pid = *child.pid();
    state::SharedBackendManager manager = state::make_shared_backend_manager();
    auto held = manager.try_lock();
    (*held)->backend_child = std::move(child);
    // With the lock held elsewhere, the stop never begins; block_on gives up at 300ms and the
    // child keeps running.
    EXPECT_FALSE(rt::block_on(stop_services_async(manager), 300ms));  // abandoned at the limit
    EXPECT_TRUE(testing::process_alive(pid));
    // The lock is released and the group is killed directly, since the stop never ran; the child's
    // pid serves as its group id.
    held.reset();
    ::killpg(pid, SIGKILL);
}

}  // namespace
}  // namespace zefo::services
