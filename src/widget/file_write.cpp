/*
 * Writes a widget file through the platform's atomic writer; a failure is printed on stderr and
 * the caller never learns of it.
 */
#include "widget/file_write.hpp"

#include <cstdio>

#include "platform/atomic_write.hpp"

namespace zefo::widget {

void write_widget_file(const std::filesystem::path& path, const std::string& text) {
    auto done = platform::write_file_atomic(path, text);
    if (!done)
        std::fprintf(stderr, "[widget] could not write %s: %s\n", path.string().c_str(), done.error().message.c_str());
}

}  // namespace zefo::widget
