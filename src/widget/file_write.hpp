// Whole-file replacement for the widget's two files: write_widget_file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zefo::widget {

// Creates the folder that holds `path` (with its parents; a failure there
// only shows in the write) and replaces the file by `text` atomically: a
// temporary file in the same folder, flushed to disk, renamed over the old
// one. A failure leaves the previous file as it was and no temporary file
// behind; it is reported on stderr as "[widget] could not write {path}:
// {error}" and not returned to the caller.
void write_widget_file(const std::filesystem::path& path, const std::string& text);

// The same write, giving the operating system's error text on failure.
std::optional<std::string> replace_file_atomically(const std::filesystem::path& path, const std::string& text);

}  // namespace zefo::widget
