// A window whose content process is killed reloads its page by itself, and a
// page whose process dies at every load is reloaded only a bounded number of
// times. Real window under Xvfb, web process killed with SIGKILL.

#include <signal.h>

#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "desktop/test_support.hpp"

namespace zefo::desktop {
namespace {

using nlohmann::json;
using testing::FakeArgs;
using testing::Recorder;
using namespace std::chrono_literals;

const char* kPage = R"(<!doctype html><html><body><script>
window.__ZEFO__.invoke('loaded');
</script></body></html>)";

void kill_web_processes() {
    for (auto pid : testing::web_processes()) kill(pid, SIGKILL);
}

int run_window(App& app, std::optional<ReloadPolicy> policy, Recorder& rec,
               std::function<void(const AppHandle&)> drive) {
    app.protocol([](const ProtocolRequest& req) {
        if (req.path != "/index.html") return ProtocolResponse{404, {}, "not found"};
        return ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
    });
    app.on_command([&](const Invoke& call) {
        rec.push(call.command());
        call.resolve(nullptr);
        return true;
    });
    WindowConfig main;
    main.label = "main";
    main.inner_size = LogicalSize{320, 240};
    main.reload_after_crash = policy;
    main.on_process_terminated = [&](const Window&, ProcessTermination) { rec.push("terminated"); };
    app.window(main);
    std::thread driver;
    app.setup([&](const AppHandle& handle) -> Expected<void> {
        driver = std::thread([handle, &drive] {
            drive(handle);
            handle.exit(0);
        });
        return {};
    });
    FakeArgs args;
    const int code = app.run(args.argc, args.argv);
    if (driver.joinable()) driver.join();
    return code;
}

TEST(CrashReload, KilledContentProcessIsReloadedWithoutHelp) {
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestCrashReload", "zefo"});
    const int code = run_window(app, ReloadPolicy{100ms, 1s, 60s, 5, 600s}, rec, [&](const AppHandle&) {
        ASSERT_TRUE(rec.wait_for("loaded"));
        kill_web_processes();
        ASSERT_TRUE(rec.wait_for("terminated"));
        EXPECT_TRUE(rec.wait_for("loaded", 30s, 1)) << "the page stayed blank";
        // And again: a later crash is recovered too.
        kill_web_processes();
        EXPECT_TRUE(rec.wait_for("loaded", 30s, 2));
    });
    EXPECT_EQ(code, 0);
}

TEST(CrashReload, PageThatDiesAtEveryLoadIsReloadedABoundedNumberOfTimes) {
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestCrashLoop", "zefo"});
    const int code = run_window(app, ReloadPolicy{50ms, 200ms, 60s, 3, 600s}, rec, [&](const AppHandle&) {
        // Every load is followed by the death of its process.
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(rec.wait_for("loaded", 30s, i)) << "load " << i;
            kill_web_processes();
            ASSERT_TRUE(rec.wait_for("terminated", 30s, i));
        }
        // Three reloads were allowed; the fourth crash gets none.
        EXPECT_FALSE(rec.wait_for("loaded", 3s, 4));
        EXPECT_EQ(rec.count("loaded"), 4u);
    });
    EXPECT_EQ(code, 0);
}

TEST(CrashReload, WithoutAPolicyThePageIsNotReloaded) {
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestNoReload", "zefo"});
    const int code = run_window(app, std::nullopt, rec, [&](const AppHandle&) {
        ASSERT_TRUE(rec.wait_for("loaded"));
        kill_web_processes();
        ASSERT_TRUE(rec.wait_for("terminated"));
        EXPECT_FALSE(rec.wait_for("loaded", 2s, 1));
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zefo::desktop
