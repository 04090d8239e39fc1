#include "app/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zefo::app {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, EntryStartsTheExecutableHiddenWithQuotedArguments) {
    const std::string plain = autostart_entry_text("/opt/zefo/zefo-desktop", {"--hidden"});
    EXPECT_NE(plain.find("\nExec=/opt/zefo/zefo-desktop --hidden\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(plain.find("\nType=Application\n"), std::string::npos);

    // A path with a blank, a dollar, a quote and a percent sign: quoted,
    // escaped inside the quotes, then the backslashes escaped again for the
    // entry's value, and '%' doubled.
    const std::string odd = autostart_entry_text("/home/a b/$x\"y%/zefo", {"--hidden"});
    EXPECT_NE(odd.find("\nExec=\"/home/a b/\\\\$x\\\\\"y%%/zefo\" --hidden\n"), std::string::npos) << odd;
}

TEST(Autostart, EnableDisableAndQueryInTheConfigFolder) {
    const fs::path dir = fs::temp_directory_path() / ("zefo-autostart-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(autostart_entry_path(), dir / "autostart" / "zefo-desktop.desktop");
    EXPECT_FALSE(autostart_enabled());

    ASSERT_TRUE(enable_autostart("/opt/zefo/zefo-desktop", {"--hidden"}));
    EXPECT_TRUE(autostart_enabled());
    std::ifstream in(autostart_entry_path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Exec=/opt/zefo/zefo-desktop --hidden"), std::string::npos);
    ASSERT_TRUE(enable_autostart("/opt/zefo/zefo-desktop", {"--hidden"}));  // again: still one entry

    ASSERT_TRUE(disable_autostart());
    EXPECT_FALSE(autostart_enabled());
    EXPECT_TRUE(disable_autostart());  // nothing to remove is fine

    // A failed write says why and leaves nothing behind: here the entry's
    // place is taken by a folder.
    fs::create_directories(autostart_entry_path() / "in-the-way");
    const auto failed = enable_autostart("/opt/zefo/zefo-desktop", {"--hidden"});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("could not write "), std::string::npos) << failed.error();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "autostart")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"zefo-desktop.desktop"});

    fs::remove_all(dir);
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zefo::app
