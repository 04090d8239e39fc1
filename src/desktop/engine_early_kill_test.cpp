// WebKitGTK itself, with nothing of the shell: a web content process that
// dies before it has sent its id to the UI process (the first thing it does
// once its libraries are loaded, through the socket whose descriptor is the
// last number of its command line) takes the UI process down with it. The
// engine's launcher reads the id with a g_error on end-of-file
// ("readPIDFromPeer: Unexpected short read from PID socket"), which GLib
// makes fatal whatever handler is set. On Linux every launch goes through
// that socket, sandboxed or not, so no setting of ours avoids it; the
// shell's own kill loop (crash_reload_test) therefore kills processes only
// once they are through this step. Should a later WebKitGTK survive it,
// this test fails, and that loop can kill at every moment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// This process's web content processes.
std::set<pid_t> content_processes() {
    std::set<pid_t> out;
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.filename() == "WebKitWebProcess") out.insert(pid_t(std::stol(name)));
    }
    return out;
}

// Shows a page and reloads it whenever its process ends; a thread stops
// every new content process the moment it appears and kills it. Returns
// only if the engine survived a minute of that.
[[noreturn]] void kill_each_content_process_as_it_starts() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    auto load = +[](gpointer data) {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(data), "<p>page</p>", "http://localhost/");
        return gboolean(G_SOURCE_REMOVE);
    };
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer f) {
                         g_timeout_add(10, reinterpret_cast<GSourceFunc>(f), v);
                     }),
                     reinterpret_cast<gpointer>(load));
    std::thread([] {
        std::set<pid_t> seen;
        while (true) {
            for (pid_t pid : content_processes()) {
                if (!seen.insert(pid).second) continue;
                ::kill(pid, SIGSTOP);  // held where it is, then killed there
                ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(100us);
        }
    }).detach();
    load(view);
    g_timeout_add_seconds(60, +[](gpointer) { return gtk_main_quit(), gboolean(G_SOURCE_REMOVE); }, nullptr);
    gtk_main();
    std::fprintf(stderr, "the engine survived its content processes killed at their start\n");
    std::_Exit(0);
}

TEST(EngineEarlyKill, AContentProcessKilledBeforeItSendsItsIdEndsTheUiProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kill_each_content_process_as_it_starts(),
                [](int status) {
                    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTRAP || WTERMSIG(status) == SIGABRT);
                },
                "readPIDFromPeer: Unexpected short read");
}

}  // namespace
