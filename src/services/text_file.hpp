// Whole-file reads and writes for the files in the data home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zefo::services {

struct FileRead {
    std::optional<std::string> bytes;  // none when the file could not be read
    int error = 0;                     // errno of the failure (ENOENT when missing)
};

FileRead read_file_bytes(const std::filesystem::path& path);

// Creates the parent folder with its missing parents (a failure is ignored;
// the write then reports it) and writes `text` over the file. Returns the
// operating system's error text on failure.
std::optional<std::string> write_file_whole(const std::filesystem::path& path, const std::string& text);

}  // namespace zefo::services
