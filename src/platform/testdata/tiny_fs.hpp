// Test support: run one test case of the current test program again inside
// a small private tmpfs (testdata/tiny_fs.cpp), to meet a really full disk.
//
//   TEST(Save, FullDisk) {
//       if (auto dir = zefo::testing::tiny_fs_folder()) { ...the case, files under *dir...; return; }
//       zefo::testing::rerun_in_tiny_fs("Save.FullDisk");
//   }
// The program that includes this must define TINY_FS_HELPER (the helper's path).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace zefo::testing {

inline constexpr const char* kTinyFsVariable = "ZEFO_TEST_TINY_FS";

// Inside the rerun: the folder that holds the tiny file system.
inline std::optional<std::filesystem::path> tiny_fs_folder() {
    const char* dir = std::getenv(kTinyFsVariable);
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::filesystem::path(dir);
}

// Runs the test case `full_name` ("Suite.Case") of this program again with a
// tmpfs of `size` mounted on a fresh folder; the case fails when the rerun
// fails and is skipped when the system allows no such mount.
inline void rerun_in_tiny_fs(const std::string& full_name, const std::string& size = "64k") {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zefo-tinyfs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    platform::SpawnOptions o;
    o.program = TINY_FS_HELPER;
    o.args = {dir.string(), size, platform::executable_path().string(), "--gtest_filter=" + full_name};
    o.env = {{kTinyFsVariable, dir.string()}};
    o.stdout_mode = platform::OutputMode::Pipe;
    o.stderr_mode = platform::OutputMode::Pipe;
    auto done = rt::block_on(platform::run_capture(std::move(o), std::chrono::seconds(60)), std::chrono::seconds(70));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    ASSERT_TRUE(done.has_value() && done->has_value()) << "the rerun did not finish";
    const platform::Captured& c = **done;
    if (c.code == 77) GTEST_SKIP() << "no private tmpfs on this system: " << c.err;
    EXPECT_EQ(c.code, 0) << c.out << c.err;
}

// Fills the file system holding `dir` up to the last byte with one file.
inline void fill_file_system(const std::filesystem::path& dir) {
    FILE* f = std::fopen((dir / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(512, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    while (std::fputc('f', f) != EOF) {  // the last odd bytes
    }
    std::fclose(f);
}

}  // namespace zefo::testing
