#pragma once
// The embedded interface files: a constant table that the build generates
// from the interface folder (one Brotli stream per file, perfect-hash maps,
// policy hashes of the scripts), and `EmbeddedFiles`, the read-only
// provider over it. The provider refers to the constant data and copies
// nothing; every `get` decompresses into a fresh buffer. It keeps what the
// serving works out once per page (page_template.hpp), never a file's
// bytes. Usable from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/phf.hpp"
#include "config/script_hashes.hpp"

namespace zefo::config {

class PageTemplates;

// One slot of the file map: the key ("/" + path in the folder) and where
// its Brotli stream lies in the table's blob.
struct EmbeddedFileSlot {
    std::string_view key;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// One slot of the page hash map: a page key and its inline-script hashes
// (`count` entries of the page hash list starting at `first`).
struct EmbeddedPageSlot {
    std::string_view key;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// The generated constant table.
struct EmbeddedTables {
    std::uint64_t seed = 0;
    std::span<const PhfDisp> file_pairs;
    std::span<const EmbeddedFileSlot> files;  // slot order
    std::span<const CspHash> global_hashes;   // every ".js" file, by path ignoring case
    std::span<const PhfDisp> page_pairs;
    std::span<const EmbeddedPageSlot> pages;  // slot order
    std::span<const CspHash> page_hashes;     // the pages' hashes, referenced by the slots
    const unsigned char* blob = nullptr;      // the compressed streams
};

class EmbeddedFiles {
public:
    explicit EmbeddedFiles(const EmbeddedTables& tables);

    // Nothing to prepare: the table is constant.
    void setup() {}

    // The file's bytes, decompressed into a new buffer; nothing when the key
    // is not in the table or its stream does not decode.
    std::optional<std::string> get(std::string_view key) const;

    // Every entry as (key, compressed stream), in slot order.
    void iter(const std::function<void(std::string_view key, std::span<const unsigned char> stream)>& visit) const;

    // The global script hashes, in order, then the page's own hashes (none
    // when the page has no entry).
    std::vector<CspHash> csp_hashes(std::string_view page_key) const;

    // The compressed stream of a key, without decompressing it.
    std::optional<std::span<const unsigned char>> stream(std::string_view key) const;
    std::size_t size() const { return t_->files.size(); }
    const EmbeddedTables& tables() const { return *t_; }

    // The pages prepared for serving from this table (shared by copies).
    PageTemplates& page_templates() const { return *templates_; }

private:
    const EmbeddedTables* t_;
    const std::shared_ptr<PageTemplates> templates_;  // const: a moved-from provider keeps it too
};

// Decompresses one Brotli stream, reading and writing in blocks of 4096
// bytes into a buffer whose initial capacity is the stream's length.
// nothing when the stream ends early, has trailing bytes or does not decode.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// Decompresses a stream whose decoded length is known (from an earlier
// decoding of the same stream above, which also checked it for trailing
// bytes) straight into a buffer of exactly that length, with the library's
// one-shot decoder; nothing when it does not decode to exactly `size` bytes.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, std::size_t size);

// The table generated from the interface folder of this build.
const EmbeddedTables& interface_tables();

}  // namespace zefo::config
