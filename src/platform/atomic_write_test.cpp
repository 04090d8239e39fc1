/*
 * Tests write_file_atomic and make_private_folder in a fresh folder for each test, named by the
 * process id, made in SetUp and removed in TearDown. The tests check the written content and the
 * file and folder modes against the current umask. They also check that a failed write leaves no
 * temporary beside the target. On a tiny file system they check that a full disk keeps the
 * previous file. The full-disk test runs its body only when tiny_fs_folder gives a folder;
 * otherwise it calls rerun_in_tiny_fs with its own full test name.
 */
#include "platform/atomic_write.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testdata/tiny_fs.hpp"

namespace fs = std::filesystem;
using namespace zefo::platform;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Keeps only the permission bits (07777) and drops the file-type bits; a failed stat leaves st
// zeroed, so the result is then 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zefo-atomic-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(AtomicWrite, CreatesAndReplacesAsTheUsersAlone) {
    const fs::path file = dir_ / "sub" / "config.toml";
    ASSERT_TRUE(write_file_atomic(file, "one"));  // missing folder made
    EXPECT_EQ(read(file), "one");
    // The umask can only be read by setting it, so it is set and put back at once; with umask 022,
    // 0600 & ~022 stays 0600 and 0700 & ~022 stays 0700.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // New files and folders are the user's alone.
    EXPECT_EQ(mode_of(file), 0600 & ~mask);
    EXPECT_EQ(mode_of(dir_ / "sub"), 0700 & ~mask);
    // A rewrite makes the file the user's alone whatever it was before
    // (copied in, or left by an older version); the folder keeps its mode.
    fs::permissions(dir_ / "sub", fs::perms(0755));
    // Each earlier mode, wider (0666, 0755) or narrower (0400), must come out as 0600 & ~mask
    // after the rewrite.
    for (const mode_t before : {0644, 0666, 0640, 0755, 0400, 0600}) {
        fs::permissions(file, fs::perms(before));
        ASSERT_TRUE(write_file_atomic(file, "two"));
        EXPECT_EQ(read(file), "two");
        EXPECT_EQ(mode_of(file), 0600 & ~mask) << "rewrite of a file at " << std::oct << before;
    }
    // The folder set to 0755 above still has exactly that mode after six rewrites into it.
    EXPECT_EQ(mode_of(dir_ / "sub"), 0755u);

    ASSERT_TRUE(write_file_atomic(file, std::string(100000, 'x')));
    EXPECT_EQ(read(file), std::string(100000, 'x'));
    EXPECT_EQ(mode_of(file), 0600u);

    ASSERT_TRUE(write_file_atomic(file, ""));
    EXPECT_EQ(read(file), "");
    // Only config.toml is left after eight writes, so none of them left a temporary in the folder.
    EXPECT_EQ(names_in(dir_ / "sub"), std::set<std::string>{"config.toml"});

    // The third argument is the mode for a new file, and the umask still applies: with 022, 0640
    // stays 0640.
    ASSERT_TRUE(write_file_atomic(dir_ / "new", "n", 0640));
    EXPECT_EQ(mode_of(dir_ / "new"), 0640u & ~mask);
}

TEST_F(AtomicWrite, PrivateFoldersAreMadeOrTightened) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const fs::path made = dir_ / "a" / "b";
    ASSERT_TRUE(make_private_folder(made));
    EXPECT_EQ(mode_of(made), 0700 & ~mask);
    fs::permissions(made, fs::perms(0755));
    fs::permissions(dir_ / "a", fs::perms(0755));
    ASSERT_TRUE(make_private_folder(made));
    // An existing folder at 0755 is set to exactly 0700, with no umask applied.
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(mode_of(dir_ / "a"), 0755u);  // only the folder itself is tightened

    std::ofstream(dir_ / "plain") << "p";
    // A path that already exists as a regular file is refused, not replaced.
    EXPECT_FALSE(make_private_folder(dir_ / "plain"));
}

TEST_F(AtomicWrite, FailureLeavesNoTemporaryBehind) {
    // A folder where the file should be: the rename fails after the data was written.
    fs::create_directories(dir_ / "taken" / "inside");
    // The target is a non-empty folder, so the final rename fails.
    auto done = write_file_atomic(dir_ / "taken", "text");
    ASSERT_FALSE(done);
    // The message must carry the OS error marker "(os error ".
    EXPECT_NE(done.error().message.find("(os error "), std::string::npos) << done.error().message;
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"taken"});
    EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));

    // A parent that is a file: nothing can be created at all.
    std::ofstream(dir_ / "plain") << "p";
    EXPECT_FALSE(write_file_atomic(dir_ / "plain" / "x", "text"));
    EXPECT_EQ(read(dir_ / "plain"), "p");
}

TEST(AtomicWriteFullDisk, PreviousFileSurvivesAndNoTemporaryIsLeft) {
    // A folder is given only when the test runs inside the small file system; then the body runs
    // and returns.
    if (auto dir = zefo::testing::tiny_fs_folder()) {
        const fs::path file = *dir / "inference.json";
        ASSERT_TRUE(write_file_atomic(file, "previous"));
        zefo::testing::fill_file_system(*dir);
        // 32 KiB of new data cannot fit once fill_file_system has taken the free space.
        auto done = write_file_atomic(file, std::string(32 * 1024, 'n'));
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().message.find("No space left on device"), std::string::npos) << done.error().message;
        EXPECT_EQ(read(file), "previous");
        // Only the filler and the old file remain: the temporary holding the partial write is
        // gone.
        EXPECT_EQ(names_in(*dir), (std::set<std::string>{"filler", "inference.json"}));
        // Room again: the next write goes through.
        fs::remove(*dir / "filler");
        ASSERT_TRUE(write_file_atomic(file, "next"));
        EXPECT_EQ(read(file), "next");
        return;
    }
    // Outside the tiny file system the same test is run again inside one, by its full name.
    zefo::testing::rerun_in_tiny_fs("AtomicWriteFullDisk.PreviousFileSurvivesAndNoTemporaryIsLeft");
}

}  // namespace
