#include "desktop/shell_open.hpp"

#include <gio/gio.h>

#include "platform/process.hpp"

namespace zefo::desktop {

namespace {

// True when `target` starts with a URI scheme ("https:", "mailto:", ...).
bool has_scheme(const std::string& target) {
    const auto colon = target.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = target[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') ||
                                                                                    c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Expected<void> open_with_default_handler(const std::string& target) {
    std::string uri = target;
    if (!has_scheme(target)) {
        // A path: hand GIO a file URI for it.
        GFile* file = g_file_new_for_path(target.c_str());
        char* u = g_file_get_uri(file);
        uri = u;
        g_free(u);
        g_object_unref(file);
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string gio_error = error ? error->message : "no handler";
    if (error) g_error_free(error);
    // No GIO handler (a minimal desktop): let xdg-open find one.
    platform::SpawnOptions options;
    options.program = "xdg-open";
    options.args = {uri};
    auto child = platform::spawn(options);
    if (!child) return fail("could not open " + target + ": " + gio_error);
    return {};  // xdg-open runs on its own; the reaper collects it
}

}  // namespace zefo::desktop
