/*
 * Tests the engine lookup: the fixed candidate list, the order in which find_executable tries the
 * application folder, the home candidate and PATH, and when the llama-server note is written. The
 * order test points HOME and PATH into a temporary folder and uses a per-process program name, so
 * that no real program can interfere.
 */
#include "services/executable_lookup.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "services/test_support.hpp"

namespace zefo::services {
namespace {

using testing::EnvGuard;
using testing::TempDir;
namespace fs = std::filesystem;

void make_executable(const fs::path& p) {
    // Only existence and file kind matter to the lookup; the mode bits just make the script look
    // like a plausible program.
    testing::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
}

TEST(ExecutableLookup, Candidates) {
    EXPECT_EQ(executable_candidates("ollama", "/home/u"),
              (std::vector<std::string>{"/home/u/.local/bin/ollama", "/usr/local/bin/ollama", "/usr/bin/ollama"}));
    EXPECT_EQ(executable_candidates("ollama", ""),
              (std::vector<std::string>{"/usr/local/bin/ollama", "/usr/bin/ollama"}));
}

TEST(ExecutableLookup, OrderOfTheSteps) {
    TempDir dir;
    EnvGuard env;
    const std::string name = "zefo-probe-" + std::to_string(::getpid());
    env.set("HOME", (dir.path() / "home").string()).set("PATH", (dir.path() / "bin").string());

    EXPECT_EQ(find_executable(name), name);  // nothing anywhere: the bare name

    make_executable(dir.path() / "bin" / name);
    EXPECT_EQ(find_executable(name), (dir.path() / "bin" / name).string());

    // A folder named like the program satisfies the fixed candidates.
    fs::create_directories(dir.path() / "home" / ".local" / "bin" / name);
    EXPECT_EQ(find_executable(name), (dir.path() / "home" / ".local" / "bin" / name).string());

    // Beside the application wins over everything.
    const fs::path beside = platform::executable_dir() / name;
    // This creates a file in the real test binary's folder; it is removed again at the end so that
    // later runs do not find it.
    make_executable(beside);
    EXPECT_EQ(find_executable(name), beside.string());
    fs::remove(beside);
    fs::create_directories(beside);  // but only as a file
    EXPECT_EQ(find_executable(name), (dir.path() / "home" / ".local" / "bin" / name).string());
    fs::remove(beside);
}

TEST(ExecutableLookup, LlamaServerNote) {
    TempDir dir;
    const fs::path app = dir.path() / "app" / "bin";
    fs::create_directories(app);
    const std::string engine = (app / "ollama").string();
    // No lib folder exists yet, so an engine lying directly in the application folder triggers the
    // note.
    EXPECT_TRUE(check_llama_server_in(engine, app));
    EXPECT_TRUE(check_llama_server_in(engine, app.string() + "/"));  // trailing separator
    EXPECT_FALSE(check_llama_server_in("/usr/bin/ollama", app));    // not in the app folder
    EXPECT_FALSE(check_llama_server_in("ollama", app));              // bare name
    EXPECT_FALSE(check_llama_server_in("", app));
    // This file lies in app/lib/ollama, which is ../lib/ollama as seen from app/bin, and its
    // presence suppresses the note.
    testing::write_file(dir.path() / "app" / "lib" / "ollama" / "llama-server", "x");  // ../lib/ollama
    EXPECT_FALSE(check_llama_server_in(engine, app));
    fs::remove_all(dir.path() / "app" / "lib");
    testing::write_file(app / "lib" / "ollama" / "llama-server", "x");
    EXPECT_FALSE(check_llama_server_in(engine, app));
}

}  // namespace
}  // namespace zefo::services
