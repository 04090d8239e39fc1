// A window whose content process is killed reloads its page by itself, and a
// page whose process dies at every load is reloaded only a bounded number of
// times. Real window under Xvfb, web process killed with SIGKILL.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "desktop/test_support.hpp"
#include "testing/driven.hpp"

namespace zefo::desktop {
namespace {

using nlohmann::json;
using testing::Recorder;
using namespace std::chrono_literals;

const char* kPage = R"(<!doctype html><html><body><script>
window.__ZEFO__.invoke('loaded');
</script></body></html>)";

void kill_web_processes() {
    for (auto pid : testing::web_processes()) kill(pid, SIGKILL);
}

int run_window(App& app, std::optional<ReloadPolicy> policy, Recorder& rec,
               std::function<void(const AppHandle&)> drive, const std::vector<std::string>& labels = {"main"}) {
    app.protocol([](const ProtocolRequest& req) {
        if (req.path != "/index.html") return ProtocolResponse{404, {}, "not found"};
        return ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
    });
    app.on_command([&](const Invoke& call) {
        rec.push(call.command());
        rec.push(call.command() + "@" + call.window().label());
        call.resolve(nullptr);
        return true;
    });
    for (const std::string& label : labels) {
        WindowConfig window;
        window.label = label;
        window.inner_size = LogicalSize{320, 240};
        window.reload_after_crash = policy;
        window.on_process_terminated = [&](const Window&, ProcessTermination) { rec.push("terminated"); };
        app.window(window);
    }
    return zefo::testing::run_driven(app, std::move(drive));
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

// The page holds about 160 MB (an array of strings) when its process is
// killed: the window still gets its page back, and it answers.
TEST(CrashReload, PageHoldingMuchMemoryComesBack) {
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestCrashMemory", "zefo"});
    const int code = run_window(app, ReloadPolicy{1000ms, 1s, 60s, 5, 600s}, rec, [&](const AppHandle& handle) {
        ASSERT_TRUE(rec.wait_for("loaded"));
        auto window = handle.window("main");
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(window->eval("window.big = []; for (let i = 0; i < 1600000; ++i) window.big.push('x'.repeat(90) + i);"
                                 "window.__ZEFO__.invoke('filled')"));
        ASSERT_TRUE(rec.wait_for("filled", 60s)) << "the page did not fill its memory";
        kill_web_processes();
        ASSERT_TRUE(rec.wait_for("terminated"));
        EXPECT_TRUE(rec.wait_for("loaded", 30s, 1)) << "the page did not come back";
        const auto href = window->eval_with_result("location.href");
        EXPECT_TRUE(href && href->find("index.html") != std::string::npos) << (href ? *href : href.error().message);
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

// A content process has told the engine its id once it has closed the
// socket it got for that (the last number of its command line names that
// descriptor). Killed before that, WebKitGTK takes the whole application
// down (see engine_early_kill_test: the engine alone does it too, and no
// setting avoids it); killed at any moment after, the window reloads its
// page. The watch tells the two apart: a process is up once that
// descriptor is closed or names another file than at first sight. A process
// still being executed (its command line not yet in place) is not up. One
// first seen with a socket there may have reused the number for another
// socket already; it counts as up after kLongUp.
class StartWatch {
public:
    bool is_up(pid_t pid) {
        if (up_.count(pid)) return true;
        const auto link = id_socket(pid);
        if (!link) return false;
        const auto now = std::chrono::steady_clock::now();
        auto [it, fresh] = first_.emplace(pid, std::pair{*link, now});
        const bool up = fresh ? link->rfind("socket:", 0) != 0
                              : *link != it->second.first || now - it->second.second >= kLongUp;
        if (up) up_.insert(pid);
        return up;
    }

    std::vector<pid_t> started() {
        std::vector<pid_t> out;
        for (pid_t pid : testing::web_processes())
            if (is_up(pid)) out.push_back(pid);
        return out;
    }

private:
    static constexpr std::chrono::seconds kLongUp{10};

    // What the descriptor named last on the command line points at now
    // ("closed" once closed); nothing while the command line is not there.
    static std::optional<std::string> id_socket(pid_t pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::ifstream in(proc + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        // The program, its id, its connection and its id socket.
        if (args.size() < 4 || args.back().empty() ||
            args.back().find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(proc + "/fd/" + args.back(), ec);
        return ec ? std::string("closed") : target.string();
    }

    std::set<pid_t> up_;
    std::map<pid_t, std::pair<std::string, std::chrono::steady_clock::time_point>> first_;
};

const std::string kOwnPage = "\"zefo://localhost/index.html\"";

// Waits until the window shows its own page with the bridge in it, at most
// `limit`; gives what it showed last.
std::string own_page_within(const Window& window, std::chrono::seconds limit) {
    std::string href;
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
        auto answer = window.eval_with_result("location.href + (window.__ZEFO__ ? '' : ' without bridge')");
        href = answer ? *answer : answer.error().message;
        if (answer && href == kOwnPage) break;
    }
    return href;
}

// Web processes killed many times at random moments from the windows' first
// load on: of a page's life, within microseconds of a new content process
// being up, and at once whatever is going on; never one that has not sent
// its id (see StartWatch). After every kill no page may stay
// "about:blank"; at the end the shell lives on, and both windows show their
// own page, which answers. ZEFO_KILL_ROUNDS sets the number of kills (30
// in the suite).
TEST(CrashReload, ManyKillsAtRandomMomentsLeaveEveryWindowAnswering) {
    const char* rounds_env = std::getenv("ZEFO_KILL_ROUNDS");
    const int rounds = rounds_env ? std::atoi(rounds_env) : 30;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Recorder rec;
    App app(AppConfig{"com.zefo.DesktopTestCrashLoop200", "zefo"});
    // No cap here: every crash is the test's own doing.
    const ReloadPolicy policy{20ms, 200ms, 1s, std::size_t(rounds) * 4, 600s};
    const std::vector<std::string> labels = {"main", "widget"};
    const int code = run_window(
        app, policy, rec,
        [&](const AppHandle& handle) {
            // The first kills land while the windows still load their first
            // page: a reload then would repeat nothing, "about:blank".
            std::map<std::string, std::vector<int>> stayed;  // window -> rounds after which it stayed blank
            int kills = 0, blank_seen = 0;
            StartWatch watch;
            for (int round = 0; round < rounds; ++round) {
                switch (rng() % 3) {
                    case 0:  // at a random moment of a page's life
                        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
                        break;
                    case 1: {  // right after a new content process is up
                        const auto now = testing::web_processes();
                        const std::set<pid_t> seen(now.begin(), now.end());
                        const auto until = std::chrono::steady_clock::now() + 5s;
                        while (std::chrono::steady_clock::now() < until) {
                            const auto fresh = testing::web_processes();
                            if (std::any_of(fresh.begin(), fresh.end(),
                                            [&](pid_t p) { return !seen.count(p) && watch.is_up(p); }))
                                break;
                            std::this_thread::sleep_for(100us);
                        }
                        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
                        break;
                    }
                    default:  // at once, whatever is going on
                        break;
                }
                auto victims = watch.started();
                for (const auto until = std::chrono::steady_clock::now() + 5s;
                     victims.empty() && std::chrono::steady_clock::now() < until; victims = watch.started())
                    std::this_thread::sleep_for(100us);
                if (!victims.empty() && ::kill(victims[rng() % victims.size()], SIGKILL) == 0) ++kills;
                for (const std::string& label : labels) {
                    auto window = handle.window(label);
                    ASSERT_TRUE(window.has_value()) << label << " is gone after round " << round;
                    // The view's address is the one asked for even when the
                    // document is "about:blank": the page says what it is.
                    // It is "about:blank" for a moment after a kill, until the
                    // reload replaces it; one that stays is the fault.
                    const auto href = window->eval_with_result("location.href");
                    if (!href || *href != "\"about:blank\"") continue;
                    ++blank_seen;
                    if (own_page_within(*window, 30s) != kOwnPage) stayed[label].push_back(round);
                }
            }
            std::fprintf(stderr, "[test] %d kills in %d rounds; about:blank seen %d times for a moment\n", kills,
                         rounds, blank_seen);
            EXPECT_GE(kills, rounds / 2) << "too few content processes were up to be killed";
            for (const auto& [label, after] : stayed)
                ADD_FAILURE() << "the window `" << label << "` stayed on about:blank after " << after.size()
                              << " kill(s), the first in round " << after.front();
            for (const std::string& label : labels) {
                auto window = handle.window(label);
                ASSERT_TRUE(window.has_value()) << label;
                EXPECT_EQ(own_page_within(*window, 60s), kOwnPage) << "the window `" << label << "` shows this";
                const size_t before = rec.count("answer@" + label);
                (void)window->eval("window.__ZEFO__.invoke('answer')");
                EXPECT_TRUE(rec.wait_for("answer@" + label, 30s, before)) << "the page of `" << label << "` does not answer";
            }
        },
        labels);
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zefo::desktop
