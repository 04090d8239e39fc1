// Page messages handled without an application (before the setup hook has
// set the handle): settings and the conversation are still stored; nothing
// that needs a window, the tray or the services happens.
#include "widget/messages.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "widget/settings.hpp"
#include "widget/test_support.hpp"
#include "widget/workers.hpp"

namespace zefo::widget {
namespace {

using nlohmann::json;
using testing::TempHome;

std::string handled(const std::string& msg) {
    ::testing::internal::CaptureStderr();
    handle_widget_message(std::nullopt, msg, {});
    return ::testing::internal::GetCapturedStderr();
}

TEST(WidgetMessages, StoredWithoutAnApplication) {
    TempHome home;
    EXPECT_EQ(handled("clean: 1 "), "");
    EXPECT_TRUE(load_widget_settings().clean);
    EXPECT_EQ(handled("size:M"), "");
    EXPECT_EQ(load_widget_settings().size, "l");
    EXPECT_EQ(handled("size:m"), "");
    EXPECT_EQ(load_widget_settings().size, "m");
    EXPECT_EQ(handled("save:[{\"role\":\"user\",\"content\":\"a\"}]"), "");
    EXPECT_EQ(home.read("widget-conversation.json"), R"([{"content":"a","role":"user","ts":0}])");
    EXPECT_EQ(handled("save: "), "[widget] ignoring malformed save payload\n");
    EXPECT_EQ(handled("clean:yes"), "[widget] unknown message: clean:yes\n");
    EXPECT_EQ(handled("clean:"), "[widget] unknown message: clean:\n");
    EXPECT_EQ(handled(""), "[widget] unknown message: \n");
    EXPECT_TRUE(load_widget_settings().clean);

    // Window, tray and services: nothing happens, silently.
    for (const char* msg : {"open", "hide", "boot", "dragend", "drag:1,1", "support:x", "key", "unkey", "overlay"})
        EXPECT_EQ(handled(msg), "") << msg;
    EXPECT_FALSE(widget_boot_in_progress().load());
    EXPECT_EQ(load_widget_settings().x, std::nullopt);
}

TEST(WidgetMessages, ApprovalsKeepTheLastCountClampedAtZero) {
    handle_widget_message(std::nullopt, "approvals: +3 ", {});
    EXPECT_EQ(pending_approvals().load(), 3);
    for (const char* ignored : {"approvals:", "approvals:+", "approvals:3.0", "approvals:99999999999999999999"}) {
        EXPECT_EQ(handled(ignored), "") << ignored;
        EXPECT_EQ(pending_approvals().load(), 3) << ignored;
    }
    handle_widget_message(std::nullopt, "approvals:-4", {});
    EXPECT_EQ(pending_approvals().load(), 0);
}

// A "clear" (an empty save) sent after a large save must be what stays,
// and a save behind a flood of other messages must still land.
TEST(WidgetMessages, TheNewestSaveIsNeitherOvertakenNorDropped) {
    TempHome home;
    json big = json::array();
    for (int i = 0; i < 20; ++i) big.push_back({{"role", "user"}, {"content", std::string(60 * 1024, 'b')}, {"ts", i}});
    for (int round = 0; round < 3; ++round) {
        post_widget_message(std::nullopt, "save:" + big.dump(), {});
        post_widget_message(std::nullopt, "save:[]", {});
        ASSERT_TRUE(wait_workers_idle(60000));
        const std::string stored = home.read("widget-conversation.json").value_or("(none)");
        EXPECT_TRUE(stored == "[]") << "round " << round << ": " << stored.substr(0, 60) << "…";
    }

    // Every pool thread busy, then thousands of messages and one save.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    for (std::size_t i = 0; i < kMaxWorkerThreads; ++i)
        start_worker([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
        });
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 3000; ++i) post_widget_message(std::nullopt, "approvals:" + std::to_string(i), {});
    post_widget_message(std::nullopt, R"(save:[{"role":"user","content":"depois"}])", {});
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_workers_idle(60000));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(home.read("widget-conversation.json"), R"([{"content":"depois","role":"user","ts":0}])");
    EXPECT_EQ(pending_approvals().load(), 3000);
}

}  // namespace
}  // namespace zefo::widget
