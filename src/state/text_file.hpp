// Whole-file reads for the files in the data home (writes go through
// platform::write_file_atomic).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zefo::state {

struct FileRead {
    std::optional<std::string> bytes;  // none when the file could not be read
    int error = 0;                     // errno of the failure (ENOENT when missing)
};

FileRead read_file_bytes(const std::filesystem::path& path);

}  // namespace zefo::state
