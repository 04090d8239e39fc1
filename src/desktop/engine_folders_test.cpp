// The web engine's own folders (the pages' storage and the HTTP cache) are
// the user's alone once the app has started: made so when they are missing,
// and tightened when an earlier run left them open to others. The user
// folders are set before GLib first reads them, so this program has one case.

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "testing/driven.hpp"
#include "testing/eventually.hpp"

namespace zefo::desktop {
namespace {

namespace fs = std::filesystem;
using zefo::testing::eventually;
using zefo::testing::run_driven;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

bool has_entries(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !fs::is_empty(p, ec);
}

TEST(EngineFolders, AreTheUsersAloneWhetherMissingOrLeftOpen) {
    const fs::path home = fs::temp_directory_path() / ("zefo-engine-folders-" + std::to_string(::getpid()));
    fs::remove_all(home);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ASSERT_EQ(fs::path(g_get_user_data_dir()), home / "data") << "GLib read the user folders before this case";

    auto start = [&](const char* what) {
        App app(AppConfig{"com.zefo.DesktopTestEngineFolders", "zefo"});
        app.protocol([](const ProtocolRequest&) {
            return ProtocolResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><title>f</title>"};
        });
        WindowConfig main;
        main.label = "main";
        app.window(main);
        const int code = run_driven(app, [&](const AppHandle&) {
            const fs::path data = fs::path(g_get_user_data_dir()) / g_get_prgname();
            const fs::path cache = fs::path(g_get_user_cache_dir()) / g_get_prgname();
            // The engine has written into both: they are the folders it uses.
            EXPECT_TRUE(eventually([&] { return has_entries(data) && has_entries(cache); },
                                   "the engine to write its data and cache folders"))
                << what;
            EXPECT_EQ(mode_of(data), 0700u) << what << ": " << data;
            EXPECT_EQ(mode_of(cache), 0700u) << what << ": " << cache;
        });
        EXPECT_EQ(code, 0) << what;
    };
    start("missing folders");
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()})
        fs::permissions(fs::path(base) / g_get_prgname(), fs::perms(0755));
    start("folders left at 0755");
    fs::remove_all(home);
}

}  // namespace
}  // namespace zefo::desktop
