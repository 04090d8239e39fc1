/*
 * Reads interface files from constant tables. A perfect-hash lookup maps a key to a slot, and the
 * slot's offset and size cut its Brotli stream out of one blob. get decodes that stream anew on
 * each call. Page slots index a shared list of script hashes, which csp_hashes appends after the
 * global ones.
 */
#include "config/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "config/page_template.hpp"

namespace zefo::config {

namespace {
constexpr std::size_t kBlock = 4096;

template <class Slot>
const Slot* find_slot(std::string_view key, std::uint64_t seed, std::span<const PhfDisp> pairs,
                      std::span<const Slot> slots) {
    // The slot phf_slot returns is only a candidate. It counts only when its stored key equals the
    // requested one, so unknown keys give nullptr.
    const auto slot = phf_slot(key, seed, pairs, slots.size());
    if (!slot) return nullptr;
    const Slot& s = slots[*slot];
    return s.key == key ? &s : nullptr;
}
}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return std::nullopt;
    std::string out;
    out.reserve(stream.size());
    std::size_t produced = 0;
    std::size_t pos = 0;
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = nullptr;
    while (true) {
        if (avail_in == 0 && pos < stream.size()) {
            // Input goes to the decoder in pieces of at most 4096 bytes, and a new piece is cut
            // only after the decoder has used up the previous one.
            avail_in = std::min(kBlock, stream.size() - pos);
            next_in = stream.data() + pos;
            pos += avail_in;
        }
        // Room for one more block of output, growing geometrically.
        if (out.size() - produced < kBlock) {
            // Resizing up to the current capacity uses space already reserved (at first, the
            // stream's size). Once that is used up, produced + kBlock exceeds it and the string
            // reallocates. For a 1000-byte stream the first pass asks for at least 4096 bytes.
            std::size_t want = std::max(out.capacity(), produced + kBlock);
            out.resize(want);
        }
        std::size_t avail_out = std::min(kBlock, out.size() - produced);
        std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder advances next_out, so the written length is measured from the buffer start.
        produced = static_cast<std::size_t>(next_out - reinterpret_cast<std::uint8_t*>(out.data()));
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean a damaged entry.
                if (avail_in != 0 || pos != stream.size()) return std::nullopt;
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // The decoder wants more input, but every byte has already been handed over, so
                // the stream is truncated.
                if (pos >= stream.size() && avail_in == 0) return std::nullopt;  // ended early
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, std::size_t size) {
    // One-shot decode into a buffer of the known size. produced goes in as the room and comes back
    // as the bytes written; any other length counts as failure.
    std::string out(size, '\0');
    std::size_t produced = size;
    if (BrotliDecoderDecompress(stream.size(), stream.data(), &produced, reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        produced != size)
        return std::nullopt;
    return out;
}

// The tables are only pointed to, so they must outlive this object; templates_ starts as an empty
// PageTemplates.
EmbeddedFiles::EmbeddedFiles(const EmbeddedTables& tables)
    : t_(&tables), templates_(std::make_shared<PageTemplates>()) {}

std::optional<std::span<const unsigned char>> EmbeddedFiles::stream(std::string_view key) const {
    const EmbeddedFileSlot* s = find_slot(key, t_->seed, t_->file_pairs, t_->files);
    if (!s) return std::nullopt;
    // The still-compressed bytes of the entry, borrowed from the blob.
    return std::span<const unsigned char>(t_->blob + s->offset, static_cast<std::size_t>(s->size));
}

std::optional<std::string> EmbeddedFiles::get(std::string_view key) const {
    const auto s = stream(key);
    if (!s) return std::nullopt;
    // Gives nullopt both for an unknown key and for a stream that does not decode.
    return brotli_decompress(*s);
}

void EmbeddedFiles::iter(
    const std::function<void(std::string_view, std::span<const unsigned char>)>& visit) const {
    // Visits every slot in table order with its compressed bytes, without decoding them.
    for (const EmbeddedFileSlot& s : t_->files)
        visit(s.key, std::span<const unsigned char>(t_->blob + s.offset, static_cast<std::size_t>(s.size)));
}

std::vector<CspHash> EmbeddedFiles::csp_hashes(std::string_view page_key) const {
    // Global hashes come first; a page without its own slot gets only those.
    std::vector<CspHash> out(t_->global_hashes.begin(), t_->global_hashes.end());
    if (const EmbeddedPageSlot* p = find_slot(page_key, t_->seed, t_->page_pairs, t_->pages)) {
        const auto own = t_->page_hashes.subspan(p->first, p->count);
        out.insert(out.end(), own.begin(), own.end());
    }
    return out;
}

}  // namespace zefo::config
