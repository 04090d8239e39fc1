/*
 * Turns the page's JSON arguments into the framework's file-dialog options, and the chosen paths
 * back into the page's answer. The `open` command reads the options when the call arrives and
 * answers later. The chooser's callback resolves the responder once the dialog closes.
 */
#include "app/dialog.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/file_dialog.hpp"

namespace zefo::app {

namespace {

using nlohmann::json;

// A missing key and a value of the wrong type both read as the empty string, so bad arguments fall
// back to the defaults below instead of failing.
std::string string_at(const json& args, const char* key) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

// True only for a JSON true; "yes", 1 or a missing key all read as false.
bool bool_at(const json& args, const char* key) {
    return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

}  // namespace

desktop::FileDialogOptions file_dialog_options(const json& given) {
    const json args = given.is_object() ? given : json::object();
    desktop::FileDialogOptions o;
    o.directory = bool_at(args, "directory");
    o.multiple = bool_at(args, "multiple");
    o.title = string_at(args, "title");
    if (o.title.empty()) o.title = o.directory ? "Escolher pasta" : "Abrir arquivo";
    o.start_path = string_at(args, "defaultPath");
    if (args.contains("filters") && args["filters"].is_array()) {
        for (const json& f : args["filters"]) {
            // A filter that is not an object, or has no extensions array, is skipped whole; inside
            // a kept filter, each extension that is not a string is dropped.
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
            desktop::FileFilter filter;
            filter.name = string_at(f, "name");
            for (const json& ext : f["extensions"])
                if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

json file_dialog_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple) {
    if (!chosen) return nullptr;
    if (multiple) return *chosen;
    // When one path is expected, only the first chosen path is answered.
    return chosen->front();
}

desktop::Plugin make_dialog_plugin() {
    desktop::LaterCommands later;
    later["open"] = [](const desktop::Invoke& call) -> Expected<desktop::Later> {
        const desktop::FileDialogOptions options = file_dialog_options(call.args());
        // Answered when the chooser closes: the paths, or null when cancelled.
        return [options](desktop::Responder responder) {
            desktop::open_file_dialog(options, [responder, multiple = options.multiple](
                                                   std::optional<std::vector<std::string>> chosen) {
                responder.resolve(file_dialog_answer(chosen, multiple));
            });
        };
    };
    return desktop::command_plugin("dialog", {}, std::move(later));
}

}  // namespace zefo::app
