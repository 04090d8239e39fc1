#include "desktop/engine_abort.hpp"

#include <atomic>
#include <cstring>

#include <glib.h>

namespace zefo::desktop {
namespace {

std::atomic<void (*)()> abort_hook{nullptr};

GLogWriterOutput write_message(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (level & G_LOG_LEVEL_ERROR) {
        for (gsize i = 0; i < count; ++i) {
            if (std::strcmp(fields[i].key, "MESSAGE") != 0 || fields[i].value == nullptr) continue;
            const auto* text = static_cast<const char*>(fields[i].value);
            const std::string_view message =
                fields[i].length < 0 ? std::string_view(text) : std::string_view(text, std::size_t(fields[i].length));
            if (auto hook = abort_hook.load(); hook && is_engine_launch_abort(true, message)) hook();
        }
    }
    return g_log_writer_default(level, fields, count, nullptr);
}

}  // namespace

bool is_engine_launch_abort(bool error_level, std::string_view message) {
    // Every error of the launcher's read of a new process's id says this:
    // the process ended before it told its id, or the read of it failed.
    return error_level && message.starts_with("readPIDFromPeer: ");
}

void on_engine_launch_abort(void (*on_abort)()) {
    abort_hook.store(on_abort);
    static const bool installed = (g_log_set_writer_func(write_message, nullptr, nullptr), true);
    (void)installed;
}

}  // namespace zefo::desktop
