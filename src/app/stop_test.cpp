#include <atomic>
#include <chrono>
#include <memory>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "state/backend_manager.hpp"

namespace zefo::app {
namespace {

using namespace std::chrono_literals;

platform::Child start_sleeper() {
    platform::SpawnOptions o;
    o.program = "sleep";
    o.args = {"60"};
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return std::move(*child);
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Both passes of the exit hook: the first stops both services, the second
// finds nothing left and returns at once.
TEST(ExitHook, StopsBothServicesAtTheExitRequestAndFindsNothingAtTheFinalExit) {
    auto manager = state::make_shared_backend_manager();
    int backend_pid = 0, engine_pid = 0;
    ASSERT_TRUE(rt::block_on(
        [](state::SharedBackendManager m, int& b, int& e) -> rt::Task<void> {
            auto g = co_await m.lock();
            g->backend_child = start_sleeper();
            g->engine_child = start_sleeper();
            b = *g->backend_child->pid();
            e = *g->engine_child->pid();
        }(manager, backend_pid, engine_pid),
        5s))
        << "the services were not put in their slots";
    ASSERT_TRUE(alive(backend_pid) && alive(engine_pid));

    on_run_event(manager, desktop::RunEvent{desktop::RunEvent::Kind::ExitRequested, 0});
    const auto empty = rt::block_on(
        [](state::SharedBackendManager m) -> rt::Task<bool> {
            auto g = co_await m.lock();
            co_return !g->backend_child && !g->engine_child;
        }(manager),
        5s);
    ASSERT_TRUE(empty) << "the slots could not be read after the exit request";
    EXPECT_TRUE(*empty);
    // Reaped by the process layer: the ids no longer name our children.
    for (int i = 0; i < 100 && (alive(backend_pid) || alive(engine_pid)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(backend_pid));
    EXPECT_FALSE(alive(engine_pid));

    on_run_event(manager, desktop::RunEvent{desktop::RunEvent::Kind::Exit, 0});  // nothing left: returns
}

// A stop that cannot proceed (the record is held elsewhere) is abandoned at
// the limit, and the exit goes on.
TEST(ExitHook, AHangingStopIsAbandonedAtTheLimit) {
    auto manager = state::make_shared_backend_manager();
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    rt::spawn([](state::SharedBackendManager m, std::shared_ptr<std::atomic<bool>> held,
                 std::shared_ptr<std::atomic<bool>> released) -> rt::Task<void> {
        auto g = co_await m.lock();
        *held = true;
        co_await rt::sleep(3s);
        *released = true;
    }(manager, held, released));
    for (int i = 0; i < 400 && !*held; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(*held);
    stop_services_blocking(manager, 200ms);
    // Returned while the record was still held: the stop was left behind.
    EXPECT_FALSE(*released);
}

}  // namespace
}  // namespace zefo::app
