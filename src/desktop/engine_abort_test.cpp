// The log writer that tells WebKitGTK's abort at a content process's start
// from every other end: the engine's message reaches the hook before GLib
// ends the process, any other fatal error does not, and every message is
// still written as GLib writes it.

#include "desktop/engine_abort.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <gtest/gtest.h>

namespace zefo::desktop {
namespace {

// The engine's own text (WebKitGTK 2.50's process launcher).
constexpr const char* kEngineText =
    "readPIDFromPeer: Unexpected short read from PID socket. (This usually means the auxiliary process crashed "
    "immediately. Investigate that instead!)";

void say_asked() {
    constexpr char text[] = "[hook] asked for a restart\n";
    (void)!::write(2, text, sizeof text - 1);
}

bool ended_by_glib(int status) {
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTRAP || WTERMSIG(status) == SIGABRT);
}

TEST(EngineAbort, OnlyTheEnginesLaunchErrorIsHandedOnBeforeGLibEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hook runs first, then GLib writes the message and ends the process.
    EXPECT_EXIT(
        {
            on_engine_launch_abort(say_asked);
            g_log(nullptr, G_LOG_LEVEL_ERROR, "%s", kEngineText);
        },
        ended_by_glib, "\\[hook\\] asked for a restart\n.*ERROR \\*\\*: .*readPIDFromPeer: Unexpected short read");
    // Any other fatal error ends the process without the hook.
    EXPECT_EXIT(
        {
            on_engine_launch_abort(say_asked);
            g_log(nullptr, G_LOG_LEVEL_ERROR, "something else broke");
            say_asked();  // never reached
        },
        ended_by_glib, "^[^[]*ERROR \\*\\*: [^[]*something else broke[^[]*$");
}

TEST(EngineAbort, OtherMessagesAreWrittenAsBefore) {
    on_engine_launch_abort(say_asked);
    ::testing::internal::CaptureStderr();
    g_log("Zefo-Test", G_LOG_LEVEL_WARNING, "%s", kEngineText);  // not an error: no hook
    g_log("Zefo-Test", G_LOG_LEVEL_MESSAGE, "a message");
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("Zefo-Test-WARNING **: "), std::string::npos) << written;
    EXPECT_NE(written.find("Zefo-Test-Message: "), std::string::npos) << written;
    EXPECT_EQ(written.find("[hook]"), std::string::npos) << written;
}

TEST(EngineAbort, RecognisesTheLaunchersErrorsOnly) {
    EXPECT_TRUE(is_engine_launch_abort(true, kEngineText));
    EXPECT_TRUE(is_engine_launch_abort(true, "readPIDFromPeer: No pid returned on PID socket"));
    EXPECT_FALSE(is_engine_launch_abort(false, kEngineText));
    EXPECT_FALSE(is_engine_launch_abort(true, "WebProcess: readPIDFromPeer: Unexpected short read"));
    EXPECT_FALSE(is_engine_launch_abort(true, ""));
}

}  // namespace
}  // namespace zefo::desktop
