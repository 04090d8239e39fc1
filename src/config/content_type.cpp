/*
 * Picks a MIME type for a served file. content_type first sends ".svg" paths straight to the
 * extension table. Otherwise it asks sniff_content_type for a signature at fixed offsets in the
 * leading bytes. It falls back to content_type_for_extension when no signature matches. All three
 * return views of string literals, so results stay valid for the program's lifetime.
 */
#include "config/content_type.hpp"

namespace zefo::config {

namespace {
// Whether `magic` (a string literal, without its terminating NUL) lies at
// b[at]; its length is known at compile time, so each test is a few compares.
template <std::size_t N>
bool starts(std::string_view b, const char (&magic)[N], std::size_t at = 0) {
    // The length check comes first, so input shorter than offset plus pattern is rejected without
    // reading past its end. compare takes an explicit count, so NUL bytes inside a pattern such as
    // "\0asm" are matched like any other byte.
    return b.size() >= at + N - 1 && std::char_traits<char>::compare(b.data() + at, magic, N - 1) == 0;
}
}  // namespace

std::optional<std::string_view> sniff_content_type(std::string_view b) {
    if (starts(b, "\0asm")) return "application/wasm";
    if (starts(b, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts(b, "\xff\xd8\xff")) return "image/jpeg";
    if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
    // These containers share "RIFF" at offset 0; the form type at offset 8 tells them apart.
    if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
    if (starts(b, "RIFF") && starts(b, "WAVE", 8)) return "audio/wav";
    if (starts(b, "RIFF") && starts(b, "AVI ", 8)) return "video/x-msvideo";
    // Besides "BM", bytes 15 to 17 must be zero and byte 14 must be one of the listed values;
    // inputs under 18 bytes never match.
    if (starts(b, "BM") && b.size() >= 18 && b[15] == 0 && b[16] == 0 && b[17] == 0) {
        const int dib = static_cast<unsigned char>(b[14]);  // size of the header that follows
        if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124)
            return "image/bmp";
    }
    // Needs at least 6 bytes and a nonzero byte 4 after the 4-byte prefix.
    if (starts(b, "\0\0\1\0") && b.size() >= 6 && b[4] != 0) return "image/vnd.microsoft.icon";
    if (starts(b, "\0\0\2\0") && b.size() >= 6 && b[4] != 0) return "image/x-icon";  // cursor
    if (starts(b, "wOFF")) return "font/woff";
    if (starts(b, "wOF2")) return "font/woff2";
    if (starts(b, "\0\1\0\0\0")) return "font/ttf";
    if (starts(b, "OTTO")) return "font/otf";
    if (starts(b, "PK\3\4") || starts(b, "PK\5\6")) return "application/zip";
    if (starts(b, "\x1f\x8b")) return "application/gzip";
    if (starts(b, "%PDF-")) return "application/pdf";
    if (starts(b, "7z\xbc\xaf\x27\x1c")) return "application/x-7z-compressed";
    // "ftyp" sits at offset 4 and the brand at offset 8; an unlisted brand still yields video/mp4.
    if (starts(b, "ftyp", 4)) {
        if (starts(b, "avif", 8)) return "image/avif";
        if (starts(b, "heic", 8)) return "image/heic";
        if (starts(b, "qt  ", 8)) return "video/quicktime";
        return "video/mp4";
    }
    if (starts(b, "\x1a\x45\xdf\xa3")) return "video/webm";
    if (starts(b, "OggS")) return "audio/ogg";
    // Besides an "ID3" prefix, two bytes also count: a first byte of 0xff, and a second byte with
    // its top three bits set and at least one of bits 1 and 2 set.
    if (starts(b, "ID3") ||
        (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xff &&
         (static_cast<unsigned char>(b[1]) & 0xe0) == 0xe0 && (static_cast<unsigned char>(b[1]) & 0x06) != 0))
        return "audio/mpeg";
    if (starts(b, "fLaC")) return "audio/flac";
    return std::nullopt;
}

std::string_view content_type_for_extension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    // Without a ".", the whole path is the extension, so "settings/profile" is compared whole;
    // "a.tar.gz" compares only "gz".
    const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "bin") return "application/octet-stream";
    if (ext == "rtf") return "application/rtf";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    return "text/html";
}

std::string_view content_type(std::string_view path, std::string_view bytes) {
    // A case-sensitive suffix test: "p.SVG" still goes through sniffing.
    if (path.size() >= 4 && path.substr(path.size() - 4) == ".svg") return content_type_for_extension(path);
    const auto sniffed = sniff_content_type(bytes);
    // A text/plain result also defers to the extension.
    if (!sniffed || *sniffed == "text/plain") return content_type_for_extension(path);
    return *sniffed;
}

}  // namespace zefo::config
