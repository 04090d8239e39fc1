// write_widget_file: how the widget's two files are written.
#pragma once

#include <filesystem>
#include <string>

namespace zefo::widget {

// Writes `text` as the whole file through the platform's atomic writer (the
// folder and its parents are created; the previous file survives any
// failure). A failure is printed on stderr as "[widget] could not write
// {path}: {error}" and not returned to the caller.
void write_widget_file(const std::filesystem::path& path, const std::string& text);

}  // namespace zefo::widget
