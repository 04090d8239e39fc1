#pragma once
// Content types of served interface files: by the bytes' signature first,
// then by the requested path's extension.

#include <optional>
#include <string_view>

namespace zefo::config {

// The type a file's leading bytes announce (WebAssembly, images, fonts,
// archives, audio and video); nothing when no signature is known.
std::optional<std::string_view> sniff_content_type(std::string_view bytes);

// The type for the text after the path's last "." (a path without "." is
// compared whole); "text/html" for anything the table does not list.
std::string_view content_type_for_extension(std::string_view path);

// A ".svg" path is typed by its extension alone; otherwise the signature
// decides, and the extension when the signature gives nothing or text/plain.
std::string_view content_type(std::string_view path, std::string_view bytes);

}  // namespace zefo::config
