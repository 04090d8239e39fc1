#pragma once
// Images the page hands over (this directory only): straight RGBA pixels
// checked against their size, or an encoded file (PNG, JPEG and whatever
// else GdkPixbuf reads) decoded to RGBA, and PNG bytes for a tray icon.
//
// An image holds at most kMaxImageBytes of pixels (a 2048 x 2048 RGBA
// image); larger ones are refused before their pixels are allocated. An
// encoded image may take at most kMaxEncodedImageBytes. SVG is refused: its
// renderer's cost has no bound and it cannot be stopped. Of an animation
// only the first frame is read. A decode still running at its deadline
// stops at the next piece of input and is refused (too_slow_to_decode).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "desktop/invoke.hpp"
#include "desktop/resources.hpp"
#include "desktop/tray.hpp"

namespace zefo::desktop::plugins {

inline constexpr std::size_t kMaxImageBytes = std::size_t(16) << 20;
inline constexpr std::size_t kMaxEncodedImageBytes = std::size_t(16) << 20;
// How long one decode may take.
inline constexpr std::chrono::seconds kDecodeTimeLimit{5};

// The kind name of images in a window's resource table.
inline constexpr std::string_view kImageKind = "an image";

// Pixels of `width` x `height`; the length must be width * height * 4.
Expected<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Decodes an encoded image, refused when it is not done by `deadline`.
Expected<Image> decode_image(std::string_view encoded,
                             std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Reads and decodes an image file.
Expected<Image> read_image_file(const std::string& path,
                                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The refusal of a decode that passed its time limit.
std::string too_slow_to_decode();

// The image named by the optional `icon` argument: an image id of the
// caller's table, or none (a null pointer) when the argument is absent or
// null. Errors read as the command table's argument errors.
Expected<std::shared_ptr<const Image>> icon_arg(const Invoke& call, const Resources& table);

// PNG bytes of an image.
Expected<std::string> encode_png(const Image& image);

}  // namespace zefo::desktop::plugins
