// Build-time generator of the embedded interface table and of the default
// window icon's pixels.
//
//   zefo_embed_gen table <interface-dir> <out-dir> <name>
//     Compresses every file of the folder as one Brotli stream into
//     <out-dir>/<name>.blob and writes <out-dir>/<name>.cpp: the perfect-hash
//     maps, the script hashes and a function `<name>()` returning the table
//     (the blob is pulled in with the assembler's .incbin, so a large
//     interface costs no compile time).
//   zefo_embed_gen icon <png> <out.cpp> <symbol>
//     Decodes a 16 x 16 PNG into RGBA bytes, as a 1024-byte array.

#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/phf.hpp"
#include "config/script_hashes.hpp"

namespace fs = std::filesystem;
using namespace zefo::config;

namespace {

struct InputFile {
    std::string key;  // "/" + path relative to the folder, '/' separated
    fs::path path;
    std::string content;
    std::string stream;  // Brotli
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_if_changed(const fs::path& p, const std::string& data) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
        try {
            if (read_file(p) == data) return;
        } catch (...) {
        }
    }
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Quality by size: the best compression for the small files that make up
// most of an interface, a faster setting for the few large ones so that a
// 60 MB folder still builds in seconds.
// Measured on a 61 MB interface: about 17 CPU seconds spread over the cores;
// the large files lose under 0.3 % of size against the slowest settings.
int quality_for(std::size_t size) {
    if (size <= (128u << 10)) return 11;
    if (size <= (4u << 20)) return 9;
    return 6;
}

std::string compress(const std::string& data) {
    const int quality = quality_for(data.size());
    const int lgwin = 22;
    std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string out(cap, '\0');
    std::size_t len = cap;
    if (!BrotliEncoderCompress(quality, lgwin, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &len,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(len);
    return out;
}

// A C++ string literal holding exactly these bytes (octal escapes for
// anything but plain printable ASCII).
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += "\"";
    return out;
}

std::string asm_path(const fs::path& p) {
    std::string out;
    for (char c : fs::absolute(p).string()) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string hash_array(const std::vector<std::string>& hashes) {
    std::string out;
    for (const auto& h : hashes) out += "    {CspHash::Kind::Script, " + literal(h) + "},\n";
    if (hashes.empty()) out += "    {CspHash::Kind::Script, {}},  // placeholder: no hashes\n";
    return out;
}

int make_table(const fs::path& dir, const fs::path& out_dir, const std::string& name) {
    if (!fs::is_directory(dir)) throw std::runtime_error("interface folder not found: " + dir.string());
    std::vector<InputFile> files;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        InputFile f;
        f.path = it->path();
        f.key = "/" + fs::relative(it->path(), dir).generic_string();
        files.push_back(std::move(f));
    }
    // The order the build meets the files in: by path, ignoring case.
    std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) {
        const std::string la = lower_ascii(a.key), lb = lower_ascii(b.key);
        return la != lb ? la < lb : a.key < b.key;
    });
    if (std::none_of(files.begin(), files.end(), [](const InputFile& f) { return f.key == "/index.html"; }))
        throw std::runtime_error("the interface folder " + dir.string() + " has no index.html");

    for (auto& f : files) f.content = read_file(f.path);

    // Compress in parallel, largest files first.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return files[a].content.size() > files[b].content.size(); });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const unsigned workers = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                try {
                    files[order[i]].stream = compress(files[order[i]].content);
                } catch (...) {
                    failed = true;
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    if (failed) throw std::runtime_error("Brotli compression failed");

    std::vector<std::string> global_hashes;
    std::vector<std::string> file_keys, page_keys;
    std::vector<std::vector<std::string>> page_hashes;
    for (const auto& f : files) {
        file_keys.push_back(f.key);
        if (ends_with(f.key, ".js")) global_hashes.push_back(sha256_source(f.content));
        if (ends_with(f.key, ".html")) {
            page_keys.push_back(f.key);
            std::vector<std::string> hs;
            for (std::string_view script : inline_scripts(f.content)) hs.push_back(sha256_source(script));
            page_hashes.push_back(std::move(hs));
        }
    }
    const PhfBuild build = phf_build({file_keys, page_keys});
    const PhfLayout& fl = build.layouts[0];
    const PhfLayout& pl = build.layouts[1];

    // The blob: the streams in slot order.
    std::string blob;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(files.size());
    std::size_t total_in = 0;
    for (std::size_t slot = 0; slot < fl.slot_to_key.size(); ++slot) {
        const InputFile& f = files[fl.slot_to_key[slot]];
        spans[slot] = {blob.size(), f.stream.size()};
        blob += f.stream;
        total_in += f.content.size();
    }
    blob.push_back('\0');  // never an empty symbol
    fs::create_directories(out_dir);
    const fs::path blob_path = out_dir / (name + ".blob");
    write_if_changed(blob_path, blob);

    std::ostringstream cpp;
    cpp << "// Generated by zefo_embed_gen from " << dir.generic_string() << ". Do not edit.\n"
        << "// " << files.size() << " files, " << total_in << " bytes, " << (blob.size() - 1)
        << " bytes compressed.\n"
        << "#include \"config/embedded_files.hpp\"\n\n";
    const std::string sym = "zefo_embedded_blob_" + name;
    cpp << "#if defined(__ELF__)\n#define ZEFO_RODATA \".section .rodata." << name << ",\\\"a\\\"\\n\"\n"
        << "#define ZEFO_HIDDEN \".hidden " << sym << "\\n\"\n#define ZEFO_RESTORE \".previous\\n\"\n"
        << "#else\n#define ZEFO_RODATA \".section .rdata,\\\"dr\\\"\\n\"\n#define ZEFO_HIDDEN \"\"\n"
        << "#define ZEFO_RESTORE \".text\\n\"\n#endif\n"
        << "__asm__(ZEFO_RODATA \".balign 16\\n\" \".globl " << sym << "\\n\" ZEFO_HIDDEN \"" << sym
        << ":\\n\" \".incbin \\\"" << asm_path(blob_path) << "\\\"\\n\" ZEFO_RESTORE);\n"
        << "#undef ZEFO_RODATA\n#undef ZEFO_HIDDEN\n#undef ZEFO_RESTORE\n"
        << "extern \"C\" const unsigned char " << sym << "[];\n\n"
        << "namespace zefo::config {\nnamespace {\n\n";
    auto pairs = [&](const char* var, const std::vector<PhfDisp>& ps) {
        cpp << "constexpr PhfDisp " << var << "[] = {\n";
        for (const auto& d : ps) cpp << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
        if (ps.empty()) cpp << "    {0u, 0u},\n";
        cpp << "};\n";
    };
    pairs("kFilePairs", fl.pairs);
    cpp << "constexpr EmbeddedFileSlot kFiles[] = {\n";
    for (std::size_t slot = 0; slot < fl.slot_to_key.size(); ++slot)
        cpp << "    {" << literal(files[fl.slot_to_key[slot]].key) << ", " << spans[slot].first << "u, "
            << spans[slot].second << "u},\n";
    cpp << "};\n";
    cpp << "constexpr CspHash kGlobalHashes[] = {\n" << hash_array(global_hashes) << "};\n";
    pairs("kPagePairs", pl.pairs);
    std::vector<std::string> flat;
    std::ostringstream slots;
    for (std::size_t slot = 0; slot < pl.slot_to_key.size(); ++slot) {
        const std::size_t p = pl.slot_to_key[slot];
        slots << "    {" << literal(page_keys[p]) << ", " << flat.size() << "u, " << page_hashes[p].size() << "u},\n";
        flat.insert(flat.end(), page_hashes[p].begin(), page_hashes[p].end());
    }
    cpp << "constexpr CspHash kPageHashes[] = {\n" << hash_array(flat) << "};\n";
    if (page_keys.empty())
        cpp << "constexpr EmbeddedPageSlot kPages[] = {{}};\n";
    else
        cpp << "constexpr EmbeddedPageSlot kPages[] = {\n" << slots.str() << "};\n";
    cpp << "\n}  // namespace\n\n"
        << "const EmbeddedTables& " << name << "() {\n"
        << "    static const EmbeddedTables tables{\n"
        << "        " << build.seed << "ull,\n"
        << "        std::span<const PhfDisp>(kFilePairs, " << fl.pairs.size() << "),\n"
        << "        std::span<const EmbeddedFileSlot>(kFiles, " << files.size() << "),\n"
        << "        std::span<const CspHash>(kGlobalHashes, " << global_hashes.size() << "),\n"
        << "        std::span<const PhfDisp>(kPagePairs, " << pl.pairs.size() << "),\n"
        << "        std::span<const EmbeddedPageSlot>(kPages, " << page_keys.size() << "),\n"
        << "        std::span<const CspHash>(kPageHashes, " << flat.size() << "),\n"
        << "        " << sym << ",\n"
        << "    };\n"
        << "    return tables;\n}\n\n}  // namespace zefo::config\n";
    write_if_changed(out_dir / (name + ".cpp"), cpp.str());
    std::cout << "[embed] " << files.size() << " files, " << total_in << " -> " << (blob.size() - 1)
              << " bytes\n";
    return 0;
}

int make_icon(const fs::path& png, const fs::path& out, const std::string& symbol) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png.string().c_str()))
        throw std::runtime_error("cannot read " + png.string() + ": " + image.message);
    image.format = PNG_FORMAT_RGBA;
    if (image.width != 16 || image.height != 16) {
        png_image_free(&image);
        throw std::runtime_error(png.string() + " is not 16 x 16");
    }
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr))
        throw std::runtime_error("cannot decode " + png.string() + ": " + image.message);
    std::ostringstream cpp;
    cpp << "// Generated by zefo_embed_gen from " << png.filename().string() << ". Do not edit.\n"
        << "namespace zefo::config {\nextern const unsigned char " << symbol << "[" << px.size() << "];\n"
        << "const unsigned char " << symbol << "[" << px.size() << "] = {";
    for (std::size_t i = 0; i < px.size(); ++i) cpp << (i % 16 == 0 ? "\n    " : " ") << int(px[i]) << ",";
    cpp << "\n};\n}  // namespace zefo::config\n";
    write_if_changed(out, cpp.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "table") return make_table(args[1], args[2], args[3]);
        if (args.size() == 4 && args[0] == "icon") return make_icon(args[1], args[2], args[3]);
        std::cerr << "usage: zefo_embed_gen table <interface-dir> <out-dir> <name>\n"
                     "       zefo_embed_gen icon <16x16.png> <out.cpp> <symbol>\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "zefo_embed_gen: " << e.what() << "\n";
        return 1;
    }
}
