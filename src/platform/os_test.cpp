#include "platform/os.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace zefo::platform;

namespace {

// This test program started again by exec_self with ZEFO_EXEC_SELF_PROBE
// set writes its process name into that file and ends before any test runs.
const bool probe_done = [] {
    const char* file = std::getenv("ZEFO_EXEC_SELF_PROBE");
    if (!file) return false;
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    std::ofstream(file) << name;
    std::_Exit(0);
}();

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zefo-os-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// A folder holding an executable file, a plain file and a folder.
struct FileKinds {
    TempDir dir;
    const fs::path exe = dir.path / "zefo-tool";
    const fs::path plain = dir.path / "zefo-plain";
    const fs::path folder = dir.path / "zefo-dir";
    FileKinds() {
        std::ofstream(exe) << "#!/bin/sh\n";
        fs::permissions(exe, fs::perms::owner_all);
        std::ofstream(plain) << "data";
        fs::create_directory(folder);
    }
};

}  // namespace

TEST(Os, ExecutableAndMachineFacts) {
    const fs::path exe = executable_path();
    EXPECT_EQ(exe.filename(), "os_test");
    EXPECT_EQ(executable_dir(), exe.parent_path());

    const auto mem = installed_memory_bytes();
    ASSERT_TRUE(mem);
    EXPECT_GT(*mem, 64ull << 20);

    EXPECT_TRUE(disk_free_bytes(fs::temp_directory_path()));
    EXPECT_FALSE(disk_free_bytes("/nonexistent/zefo/path"));

    const auto a = random_bytes(32);
    const auto b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(random_bytes(0).empty());
}

TEST(Os, EnvVarMustBeSetAndValidUtf8) {
    EnvGuard env;
    env.set("ZEFO_TEST_VAR", "ol\xC3\xA1");
    EXPECT_EQ(env_var("ZEFO_TEST_VAR"), "ol\xC3\xA1");
    env.set("ZEFO_TEST_VAR", "");
    EXPECT_EQ(env_var("ZEFO_TEST_VAR"), "");
    env.set("ZEFO_TEST_VAR", "bad\xFF");
    EXPECT_FALSE(env_var("ZEFO_TEST_VAR"));
    env.unset("ZEFO_TEST_VAR");
    EXPECT_FALSE(env_var("ZEFO_TEST_VAR"));
}

TEST(Os, HomeAndDownloads) {
    TempDir home;
    EnvGuard env;
    env.set("HOME", home.path.string());
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(home_dir(), home.path);

    // No user-dirs file: ~/Downloads.
    EXPECT_EQ(downloads_dir(), home.path / "Downloads");

    // The user-dirs file, with $HOME and quoting.
    fs::create_directories(home.path / ".config");
    std::ofstream(home.path / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n";
    EXPECT_EQ(downloads_dir(), home.path / "Baixados");

    // An absolute path, from a config folder named by XDG_CONFIG_HOME.
    TempDir config;
    env.set("XDG_CONFIG_HOME", config.path.string());
    std::ofstream(config.path / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/down loads\"\n";
    EXPECT_EQ(downloads_dir(), fs::path("/srv/down loads"));

    // An entry naming the home folder itself is not a Downloads folder.
    std::ofstream(config.path / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
    EXPECT_EQ(downloads_dir(), home.path / "Downloads");
}

TEST(Os, FindInSearchPath) {
    const FileKinds files;
    const fs::path& exe = files.exe;
    EnvGuard env;
    env.set("PATH", "/nonexistent:" + files.dir.path.string() + ":/usr/bin:/bin");
    EXPECT_EQ(find_in_search_path("zefo-tool"), exe);
    EXPECT_FALSE(find_in_search_path("zefo-plain"));  // not executable
    EXPECT_FALSE(find_in_search_path("zefo-dir"));    // a folder
    EXPECT_FALSE(find_in_search_path("zefo-missing"));
    EXPECT_FALSE(find_in_search_path(exe.string()));  // a path is not looked up
    EXPECT_FALSE(find_in_search_path(""));
    EXPECT_TRUE(find_in_search_path("sh"));
}

TEST(ExecSelf, TheNewProcessKeepsTheProgramsName) {
    const fs::path out = fs::temp_directory_path() / ("zefo-exec-self-" + std::to_string(::getpid()));
    std::ifstream own_comm("/proc/self/comm");
    std::string own;
    std::getline(own_comm, own);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("ZEFO_EXEC_SELF_PROBE", out.c_str(), 1);
        (void)exec_self(restart_target(), {executable_path().string()});
        std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program did not start again";
    std::ifstream in(out);
    std::string name;
    std::getline(in, name);
    fs::remove(out);
    EXPECT_EQ(name, own) << "the program started again is named differently";
}

// A restart starts the program at the path the running one was started
// from, the kernel's " (deleted)" mark dropped (an update renamed a new
// program over the running one); only when nothing runnable is there, the
// running file.
TEST(ExecSelf, RestartStartsTheProgramAtThePathElseTheRunningFile) {
    const FileKinds files;
    const std::string installed = files.exe.string();
    const struct {
        fs::path started;
        std::string file;
    } cases[] = {
        {installed, installed},
        {installed + " (deleted)", installed},
        {files.plain, kRunningProgram},                           // not executable
        {files.folder.string() + " (deleted)", kRunningProgram},  // a folder
        {files.dir.path / "gone (deleted)", kRunningProgram},     // nothing there
        {"", kRunningProgram},                                    // unknown
    };
    for (const auto& c : cases) {
        const RestartTarget target = restart_target(c.started);
        EXPECT_EQ(target.file, c.file) << c.started;
        const std::string said = c.file == kRunningProgram ? "the running program" : "the program at " + c.file;
        EXPECT_EQ(target.said.rfind(said, 0), 0u) << target.said;
    }
}
