// Image checks, decoding and PNG encoding through GdkPixbuf.

#include "desktop/plugins/images.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/text.hpp"

namespace zefo::desktop::plugins {
namespace {

constexpr std::string_view kSvgRefused = "SVG images are not accepted: give the image as PNG or JPEG";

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

// The MIME type to decode `encoded` as: what the shared MIME database makes
// of the bytes, when one of GdkPixbuf's formats other than SVG reads it. SVG
// is refused: its renderer runs filters of any cost (one turbulence filter
// of a few hundred bytes can take minutes) and cannot be stopped.
Expected<std::string> raster_type(std::string_view encoded) {
    gchar* guessed = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(),
                                          nullptr);
    gchar* mime_text = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
    const std::string mime = mime_text ? mime_text : "";
    g_free(mime_text);
    g_free(guessed);
    if (mime.find("svg") != std::string::npos) return fail(std::string(kSvgRefused));
    bool found = false;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f && !found; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        gchar* name = gdk_pixbuf_format_get_name(format);
        const bool svg = name && std::string_view(name).find("svg") != std::string_view::npos;
        g_free(name);
        if (svg || gdk_pixbuf_format_is_disabled(format)) continue;
        gchar** types = gdk_pixbuf_format_get_mime_types(format);
        for (gchar** t = types; t && *t && !found; ++t) found = mime == *t;
        g_strfreev(types);
    }
    g_slist_free(formats);
    if (!found) return fail("the image cannot be read: its format (" + (mime.empty() ? "unknown" : mime) +
                            ") is not one of the accepted image formats");
    return mime;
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

std::string too_slow_to_decode() {
    return "the image took longer than " + std::to_string(kDecodeTimeLimit.count()) + " s to decode: refused";
}

Expected<Image> decode_image(std::string_view encoded, std::chrono::steady_clock::time_point deadline) {
    if (encoded.empty()) return fail("the image has no bytes");
    if (encoded.size() > kMaxEncodedImageBytes)
        return fail("an encoded image of " + std::to_string(encoded.size()) + " bytes is larger than the limit of " +
                    mib(kMaxEncodedImageBytes));
    ZEFO_TRY(const std::string type, raster_type(encoded));
    std::string refusal;
    GError* error = nullptr;
    // Of the type found: the loader never sniffs for itself.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(type.c_str(), &error);
    if (!loader) return fail("the image cannot be read: " + take_error(error, type.c_str()));
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &refusal);
    // Fed in pieces: the time limit is checked between them, and an
    // animation stops being read once its first frame is whole. Animated
    // formats get small pieces: their loaders make a whole picture of every
    // frame as it arrives, and a few hundred bytes can hold many frames.
    const bool animated = type == "image/gif" || type == "application/x-navi-animation";
    const std::size_t piece = animated ? 256 : 65536;
    std::string why;
    Expected<Image> first_frame = fail("");
    bool have_first_frame = false;
    for (std::size_t at = 0; at < encoded.size() && why.empty() && refusal.empty() && !have_first_frame;
         at += piece) {
        if (std::chrono::steady_clock::now() > deadline) {
            why = too_slow_to_decode();
            break;
        }
        const std::size_t n = std::min(piece, encoded.size() - at);
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data() + at), n, &error)) {
            why = "the image cannot be read: " + take_error(error, "unknown error");
            error = nullptr;
            break;
        }
        GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader);
        if (!animation || gdk_pixbuf_animation_is_static_image(animation)) continue;
        GdkPixbufAnimationIter* frames = gdk_pixbuf_animation_get_iter(animation, nullptr);
        if (!gdk_pixbuf_animation_iter_on_currently_loading_frame(frames)) {
            first_frame = to_rgba(gdk_pixbuf_animation_iter_get_pixbuf(frames));
            have_first_frame = true;
        }
        g_object_unref(frames);
    }
    // Closing a loader stopped early reports the missing rest: not an error here.
    const bool closed = gdk_pixbuf_loader_close(loader, &error);
    if (!closed && why.empty() && refusal.empty() && !have_first_frame)
        why = "the image cannot be read: " + take_error(error, "unknown error");
    else if (error) g_error_free(error);
    Expected<Image> out = fail("the image cannot be read");
    if (!refusal.empty()) out = fail(refusal);
    else if (!why.empty()) out = fail(why);
    else if (have_first_frame) out = std::move(first_frame);
    else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) out = to_rgba(pixbuf);
    g_object_unref(loader);
    return out;
}

Expected<Image> read_image_file(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    const std::string shown = quoted_name(path);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail("cannot read the image " + shown + ": " + ec.message());
    if (size > kMaxEncodedImageBytes)
        return fail("the image " + shown + " has " + std::to_string(size) + " bytes, more than the limit of " +
                    mib(kMaxEncodedImageBytes));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read the image " + shown);
    std::string bytes(std::size_t(size), '\0');
    in.read(bytes.data(), std::streamsize(size));
    // A file that grew since it was measured is read only up to that size.
    bytes.resize(std::size_t(in.gcount()));
    auto image = decode_image(bytes, deadline);
    if (!image) return fail("the image " + shown + ": " + image.error().message);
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
