// Image checks, decoding and PNG encoding through GdkPixbuf.

#include "desktop/plugins/images.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zefo::desktop::plugins {
namespace {

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

Expected<void> check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return fail("an image needs a width and a height above 0");
    if (width * height * 4 > kMaxImageBytes)
        return fail("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels is larger than the limit of " + mib(kMaxImageBytes) + " of RGBA pixels");
    return {};
}

std::string take_error(GError* error, const char* otherwise) {
    std::string text = error && error->message ? error->message : otherwise;
    if (error) g_error_free(error);
    return text;
}

// Straight RGBA rows from a pixbuf of 8-bit RGB or RGBA.
Expected<Image> to_rgba(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    ZEFO_TRY(check_size(std::uint64_t(width), std::uint64_t(height)));
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return fail("the image's pixel format cannot be read");
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
    std::uint8_t* to = out.rgba.data();
    for (int y = 0; y < height; ++y) {
        const guchar* row = pixels + std::ptrdiff_t(y) * stride;
        for (int x = 0; x < width; ++x, to += 4) {
            const guchar* p = row + std::ptrdiff_t(x) * channels;
            to[0] = p[0];
            to[1] = p[1];
            to[2] = p[2];
            to[3] = channels == 4 ? p[3] : 255;
        }
    }
    return out;
}

// Refuses an image too large before its loader allocates the pixels: a
// size of 0 x 0 makes the loader stop with an error instead.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* refusal = static_cast<std::string*>(data);
    if (auto ok = check_size(std::uint64_t(std::max(width, 0)), std::uint64_t(std::max(height, 0))); !ok) {
        *refusal = ok.error().message;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

}  // namespace

Expected<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    ZEFO_TRY(check_size(width, height));
    const std::size_t want = std::size_t(width) * height * 4;
    if (rgba.size() != want)
        return fail("the RGBA data holds " + std::to_string(rgba.size()) + " bytes; " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels need " + std::to_string(want));
    return Image{int(width), int(height), std::move(rgba)};
}

Expected<Image> decode_image(std::string_view encoded) {
    if (encoded.empty()) return fail("the image has no bytes");
    if (encoded.size() > kMaxEncodedImageBytes)
        return fail("an encoded image of " + std::to_string(encoded.size()) + " bytes is larger than the limit of " +
                    mib(kMaxEncodedImageBytes));
    std::string refusal;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &refusal);
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()),
                                                 encoded.size(), &error);
    std::string why;
    if (!written) why = take_error(error, "the image cannot be read");
    error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader, &error);
    if (!closed && why.empty()) why = take_error(error, "the image cannot be read");
    else if (error) g_error_free(error);
    Expected<Image> out = fail("the image cannot be read");
    if (!refusal.empty()) out = fail(refusal);
    else if (!why.empty()) out = fail("the image cannot be read: " + why);
    else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) out = to_rgba(pixbuf);
    g_object_unref(loader);
    return out;
}

Expected<Image> read_image_file(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail("cannot read the image `" + path + "`: " + ec.message());
    if (size > kMaxEncodedImageBytes)
        return fail("the image `" + path + "` has " + std::to_string(size) + " bytes, more than the limit of " +
                    mib(kMaxEncodedImageBytes));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read the image `" + path + "`");
    std::string bytes(std::size_t(size), '\0');
    in.read(bytes.data(), std::streamsize(size));
    // A file that grew since it was measured is read only up to that size.
    bytes.resize(std::size_t(in.gcount()));
    auto image = decode_image(bytes);
    if (!image) return fail("the image `" + path + "`: " + image.error().message);
    return image;
}

Expected<std::string> encode_png(const Image& image) {
    ZEFO_TRY(check_size(std::uint64_t(std::max(image.width, 0)), std::uint64_t(std::max(image.height, 0))));
    if (image.rgba.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
        return fail("the image's pixels do not match its size");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return fail("cannot encode the image as PNG: " + take_error(error, "unknown error"));
    std::string out(buffer, length);
    g_free(buffer);
    return out;
}

}  // namespace zefo::desktop::plugins
