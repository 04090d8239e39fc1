// Page messages handled without an application (before the setup hook has
// set the handle): settings and the conversation are still stored; nothing
// that needs a window, the tray or the services happens.
#include "widget/messages.hpp"

#include <gtest/gtest.h>

#include "widget/settings.hpp"
#include "widget/test_support.hpp"

namespace zefo::widget {
namespace {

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

}  // namespace
}  // namespace zefo::widget
