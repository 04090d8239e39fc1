/*
 * Checks resource_dir_for in a per-process temporary tree: with only bin present it returns bin,
 * then the canonical lib/zefo-desktop.
 */
#include "app/setup.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

namespace zefo::app {
namespace {

namespace fs = std::filesystem;

TEST(ResourceFolder, InstalledLayoutFirstElseTheExecutablesFolder) {
    const fs::path root = fs::temp_directory_path() / ("zefo-resources-" + std::to_string(::getpid()));
    // Cleared first, so a tree left by an earlier run with the same pid cannot satisfy the first
    // check.
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    EXPECT_EQ(resource_dir_for(root / "bin"), root / "bin");  // the build tree's case

    fs::create_directories(root / "lib" / "zefo-desktop" / "backend");
    EXPECT_EQ(resource_dir_for(root / "bin"), fs::canonical(root / "lib" / "zefo-desktop"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace zefo::app
