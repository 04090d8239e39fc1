#include "services/health.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "models/test_support.hpp"
#include "services/ports.hpp"
#include "services/stop.hpp"
#include "services/test_support.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"

namespace zefo::services {
namespace {

using namespace std::chrono_literals;
using models::testing::HttpConn;
using models::testing::HttpRequest;
using models::testing::run_task;
using models::testing::TestHttpServer;

// Answers the n-th request (0-based) with the status `status_for(n)`.
TestHttpServer status_server(std::function<int(int)> status_for) {
    // The counter is shared and atomic so that every copy of the handler, on whichever thread it
    // runs, draws from one sequence of request numbers.
    auto count = std::make_shared<std::atomic<int>>(0);
    return TestHttpServer([status_for = std::move(status_for), count](const HttpRequest&, HttpConn& c) {
        c.reply(status_for((*count)++), "ok", "X");
    });
}

TEST(HealthWait, PauseSchedule) {
    std::vector<long> pauses;
    // Seven pauses show the doubling from 50 ms followed by the clamp at 500 ms.
    for (auto p = kHealthFirstPause; pauses.size() < 7; p = next_health_pause(p)) pauses.push_back(p.count());
    EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 500, 500, 500}));
    EXPECT_EQ(backend_health_url(8004), "http://127.0.0.1:8004/health");
}

TEST(HealthWait, UntilA2xxReply) {
    auto loading = status_server([](int n) { return n < 2 ? 503 : 200; });
    EXPECT_TRUE(run_task(wait_until_healthy(loading.base() + "/health", 5s), 10s));
    // Two 503 replies and then a 200 make three requests in all.
    EXPECT_EQ(loading.request_count(), 3);

    auto missing = status_server([](int) { return 404; });
    EXPECT_FALSE(run_task(wait_until_healthy(missing.base() + "/health", 200ms), 10s));
    EXPECT_GE(missing.request_count(), 1);

    auto never = status_server([](int) { return 200; });
    EXPECT_FALSE(run_task(wait_until_healthy(never.base() + "/health", 0ms), 10s));  // zero limit: no request
    EXPECT_EQ(never.request_count(), 0);

    // Nothing listens on the first port and the second URL cannot be parsed; both failures count
    // as not healthy until the limit passes.
    EXPECT_FALSE(run_task(wait_until_healthy("http://127.0.0.1:" + std::to_string(testing::unused_port()), 150ms), 10s));
    EXPECT_FALSE(run_task(wait_until_healthy("not a url", 100ms), 10s));
}

TEST(HealthWait, StatusWithoutTheBody) {
    // Headers at once, a body that never ends: the server answers.
    TestHttpServer slow([](const HttpRequest&, HttpConn& c) {
        c.head(200);
        // The server writes dots for up to 10 s, longer than the 1 s request timeout, so success
        // shows that the status was read without the body.
        for (int i = 0; i < 200 && c.write("."); ++i) std::this_thread::sleep_for(50ms);
    });
    EXPECT_TRUE(run_task(wait_until_healthy(slow.base() + "/health", 3s, 1s), 10s));
    EXPECT_EQ(slow.request_count(), 1);
}

TEST(PortWait, TestsAtLeastOnce) {
    // A zero limit still tests once: a free port passes and a busy one fails at once.
    EXPECT_TRUE(run_task(wait_port_free(testing::unused_port(), 0ms), 5s));
    testing::Listener busy;
    EXPECT_FALSE(run_task(wait_port_free(busy.port(), 0ms), 5s));
    EXPECT_FALSE(run_task(wait_port_free(busy.port(), 300ms), 5s));
}

platform::Child start_standin(std::uint16_t port, std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::SpawnOptions o;
    o.program = testing::standin_backend();
    o.args = {"serve", "--port", std::to_string(port)};
    o.env = std::move(env);
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(testing::standin_backend())) GTEST_SKIP() << "backend stand-in not built";
        state::backend_port().store(testing::unused_port());
    }
    state::SharedBackendManager manager = state::make_shared_backend_manager();
    bool slot_filled() { return (*manager.try_lock())->backend_child.has_value(); }
    void put(platform::Child c) { (*manager.try_lock())->backend_child = std::move(c); }
};

TEST_F(Probe, EmptySlotOrExitedChild) {
    EXPECT_FALSE(run_task(probe_and_restart(manager), 10s));
    platform::Child exited = start_standin(state::backend_port().load(), {{"ZEFO_STANDIN_EXIT_CODE", "3"}});
    ASSERT_EQ(rt::block_on(exited.wait(), 5s), 3);
    put(std::move(exited));
    EXPECT_FALSE(run_task(probe_and_restart(manager), 10s));
    EXPECT_FALSE(slot_filled());
}

TEST_F(Probe, HealthyChildIsKept) {
    put(start_standin(state::backend_port().load()));
    EXPECT_TRUE(run_task(probe_and_restart(manager), 10s));
    ASSERT_TRUE(slot_filled());
    // This stops the kept child so that it does not outlive the test.
    EXPECT_TRUE(rt::block_on(stop_services_async(manager), 10s));
}

TEST_F(Probe, SilentChildIsStoppedAndItsPortFreed) {
    platform::Child silent = start_standin(state::backend_port().load(), {{"ZEFO_STANDIN_SILENT", "1"}});
    const int pid = *silent.pid();
    ASSERT_TRUE(testing::eventually([&] { return testing::accepts_connections(state::backend_port().load()); },
                                    "the backend's port to accept connections"));
    put(std::move(silent));
    // Limits of 300 ms for health, 3 s of grace and 2 s of port wait keep the test short while
    // still leaving room for the stop.
    EXPECT_FALSE(run_task(probe_and_restart(manager, {300ms, 3000ms, 2000ms}), 15s));
    EXPECT_FALSE(slot_filled());
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_TRUE(port_is_free(state::backend_port().load()));
}

}  // namespace
}  // namespace zefo::services
