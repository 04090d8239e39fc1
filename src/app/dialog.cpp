#include "app/dialog.hpp"

#include <filesystem>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace zefo::app {

namespace {

using nlohmann::json;

struct PendingOpen {
    desktop::Invoke call;
    bool multiple = false;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingOpen*>(data);
    json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        json paths = json::array();
        for (GSList* it = files; it; it = it->next) {
            paths.push_back(static_cast<const char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
        if (pending->multiple) result = std::move(paths);
        else if (!paths.empty()) result = paths.front();
    }
    pending->call.resolve(std::move(result));
    delete pending;
    g_object_unref(dialog);
}

std::string string_at(const json& args, const char* key) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

bool bool_at(const json& args, const char* key) {
    return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

void open_dialog(const desktop::Invoke& call) {
    const json args = call.args().is_object() ? call.args() : json::object();
    const bool directory = bool_at(args, "directory");
    const bool multiple = bool_at(args, "multiple");
    std::string title = string_at(args, "title");
    if (title.empty()) title = directory ? "Escolher pasta" : "Abrir arquivo";

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);

    const std::string start = string_at(args, "defaultPath");
    if (!start.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(start, ec)) gtk_file_chooser_set_current_folder(chooser, start.c_str());
        else gtk_file_chooser_set_filename(chooser, start.c_str());
    }
    if (!directory && args.contains("filters") && args["filters"].is_array()) {
        for (const json& f : args["filters"]) {
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, string_at(f, "name").c_str());
            for (const json& ext : f["extensions"])
                if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    auto* pending = new PendingOpen{call, multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

desktop::Plugin make_dialog_plugin() {
    desktop::Plugin plugin;
    plugin.name = "dialog";
    plugin.invoke = [](const desktop::Invoke& call) -> bool {
        if (call.command() != "open") return false;
        open_dialog(call);
        return true;
    };
    return plugin;
}

}  // namespace zefo::app
