/*
 * Checks the tray status line: the text chosen for each combination of flags, and the update task
 * run for a fixed number of passes. The task reads a shared status, asks a local HTTP server for
 * the backend's health and writes to a fake item that records every text it receives.
 */
#include "services/tray_status.hpp"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "models/test_support.hpp"
#include "state/backend_port.hpp"

namespace zefo::services {
namespace {

using namespace std::chrono_literals;
using models::testing::HttpConn;
using models::testing::HttpRequest;
using models::testing::TestHttpServer;

TEST(TrayStatus, TextTable) {
    EXPECT_EQ(tray_status_text(true, true, true), "Status: erro ao iniciar");
    EXPECT_EQ(tray_status_text(true, false, false), "Status: erro ao iniciar");
    EXPECT_EQ(tray_status_text(false, true, true), "Status: pronto");
    EXPECT_EQ(tray_status_text(false, true, false), "Status: sem resposta");
    EXPECT_EQ(tray_status_text(false, false, false), "Status: iniciando...");
}

// Records every set; fails the first `failures` of them.
struct FakeItem {
    std::mutex mu;
    std::vector<std::string> sets;
    int failures = 0;
    TraySetText setter() {
        return [this](const std::string& text) {
            std::lock_guard lk(mu);
            sets.push_back(text);
            // This is a post-decrement. With failures set to 2, the first two calls see 2 and 1
            // and return false, and the third sees 0 and returns true.
            return failures-- <= 0;
        };
    }
};

class TrayTask : public ::testing::Test {
protected:
    void passes(int n) {
        TrayStatusOptions o;
        o.health_limit = 300ms;
        // The 1ms pauses and the 300ms health limit keep a run of several passes short, and
        // max_passes ends a task that would otherwise never stop.
        o.ready_pause = 1ms;
        o.starting_pause = 1ms;
        o.max_passes = n;
        models::testing::run_task(update_tray_status(item.setter(), status, o));
    }
    void set(std::function<void(state::SetupStatus&)> fn) {
        auto g = models::testing::run_task(status.lock());
        fn(*g);
    }
    FakeItem item;
    state::SharedSetupStatus status = state::make_shared_setup_status();
};

TEST_F(TrayTask, StartingPhasesNeverWriteTheItem) {
    for (const char* phase : {"starting", "ollama", "model", "server"}) {
        set([&](state::SetupStatus& s) { s.phase = phase; });
        passes(2);
    }
    // Every phase other than "ready" maps to the starting text, which the task already counts as
    // shown, so no text is ever written.
    EXPECT_TRUE(item.sets.empty());
}

TEST_F(TrayTask, FollowsTheRecordAndTheBackendsHealth) {
    TestHttpServer backend([](const HttpRequest&, HttpConn& c) { c.reply(200, "{}"); });
    // Storing the server's port makes the task's health check reach this local server.
    state::backend_port().store(backend.port());
    set([](state::SetupStatus& s) { s.phase = "ready"; });
    passes(1);
    ASSERT_EQ(item.sets, (std::vector<std::string>{"Status: pronto"}));

    // A second task starts from the item's initial text again; the backend is gone.
    backend.stop();
    item.sets.clear();
    passes(1);
    EXPECT_EQ(item.sets, (std::vector<std::string>{"Status: sem resposta"}));

    item.sets.clear();
    set([](state::SetupStatus& s) { s.error = "falhou"; });
    passes(3);  // written once, not again while unchanged
    EXPECT_EQ(item.sets, (std::vector<std::string>{"Status: erro ao iniciar"}));
}

TEST_F(TrayTask, FailedSetIsRetriedOnTheNextPass) {
    set([](state::SetupStatus& s) { s.error = "x"; });
    item.failures = 2;
    passes(4);
    // Two failed sets leave the shown text unchanged, so the third pass writes again and succeeds.
    // The fourth pass finds that text already shown, which gives three sets in all.
    EXPECT_EQ(item.sets, (std::vector<std::string>(3, "Status: erro ao iniciar")));
}

}  // namespace
}  // namespace zefo::services
