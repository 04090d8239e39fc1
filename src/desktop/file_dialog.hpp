#pragma once
// The native file chooser (GTK's portal-aware native dialog). Callers describe
// the dialog in plain values and get the chosen paths back.

#include <functional>
#include <optional>
#include <string>
#include <vector>


namespace zefo::desktop {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "png", "jpg"
};

struct FileDialogOptions {
    std::string title;
    bool directory = false;  // choose folders instead of files
    bool multiple = false;
    // A folder to start in, or a file to preselect; empty = the toolkit's choice.
    std::string start_path;
    std::vector<FileFilter> filters;  // ignored when choosing folders
};

// Called once on the event-loop thread: the chosen paths (at least one), or
// none when the user cancelled.
using FileDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows the dialog and returns at once; `done` runs when it closes. Call it on
// the event-loop thread (command and plugin handlers run there).
void open_file_dialog(const FileDialogOptions& options, FileDialogDone done);

}  // namespace zefo::desktop
