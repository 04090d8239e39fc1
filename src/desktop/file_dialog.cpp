/*
 * Shows GTK's native file chooser without blocking and hands the user's answer to a callback
 * later. open_file_dialog sets the chooser up from the options, moves the callback into a
 * heap-allocated Pending and connects on_response to the dialog's "response" signal with it.
 * on_response takes over both the Pending and the dialog's reference, collects the chosen paths,
 * drops the dialog and then calls the callback. The callback gets nullopt on cancel, otherwise the
 * chosen paths.
 */
#include "desktop/file_dialog.hpp"

#include <filesystem>
#include <memory>

#include <gtk/gtk.h>

namespace zefo::desktop {

namespace {

struct Pending {
    FileDialogDone done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // The Pending is freed when this returns, after done has run.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it; it = it->next) {
            paths.emplace_back(static_cast<const char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
        // An accepted dialog that returns no files is reported as nullopt, the same as a cancel.
        if (!paths.empty()) chosen = std::move(paths);
    }
    g_object_unref(dialog);
    pending->done(std::move(chosen));
}

}  // namespace

void open_file_dialog(const FileDialogOptions& o, FileDialogDone done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        o.title.c_str(), nullptr, o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    if (!o.start_path.empty()) {
        std::error_code ec;
        // A start path that is a folder opens the chooser in it; anything else, including a path
        // that does not exist (is_directory then reports false), is preselected as a file name.
        if (std::filesystem::is_directory(o.start_path, ec)) gtk_file_chooser_set_current_folder(chooser, o.start_path.c_str());
        else gtk_file_chooser_set_filename(chooser, o.start_path.c_str());
    }
    // Filters apply only to file selection; in folder mode they are ignored.
    if (!o.directory) {
        for (const FileFilter& f : o.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // Each extension becomes a glob, so "png" matches "*.png".
            for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    auto* pending = new Pending{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace zefo::desktop
