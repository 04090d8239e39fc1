/*
 * Builds an EmbeddedTables in memory for tests, laid out the way the perfect-hash lookup expects.
 * The constructor runs phf_build once over the file keys and the page keys. It orders keys,
 * streams and page hash lists by slot, concatenates the streams into one blob and points each file
 * slot at its range. The hash views and the blob pointer that tables_ carries point into the
 * object's own members, so a MemoryTable must outlive any use of tables().
 */
#pragma once
// Test helper: builds an embedded table in memory from (key, content) pairs,
// the same way the build does, with the option to store a damaged stream.

#include <brotli/encode.h>

#include <map>
#include <string>
#include <vector>

#include "config/embedded_files.hpp"

namespace zefo::config::testing {

inline std::string brotli(const std::string& data, int quality = 5) {
    // BrotliEncoderMaxCompressedSize bounds the output size. len starts as the buffer's capacity
    // and comes back as the number of bytes written, which the resize keeps. 22 is the window size
    // in bits.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t len = out.size();
    BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &len,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(len);
    return out;
}

class MemoryTable {
public:
    // `streams` maps a key to its stored stream (already compressed, or damaged).
    explicit MemoryTable(const std::map<std::string, std::string>& streams,
                         const std::vector<std::string>& global = {},
                         const std::map<std::string, std::vector<std::string>>& pages = {}) {
        std::vector<std::string> keys, page_keys;
        // Iterating a std::map gives sorted, unique keys, so phf_build never sees a duplicate
        // here.
        for (const auto& [k, v] : streams) keys.push_back(k);
        for (const auto& [k, v] : pages) page_keys.push_back(k);
        // One seed serves both maps: layouts[0] is the file map and layouts[1] is the page map.
        const PhfBuild b = phf_build({keys, page_keys});
        for (std::size_t slot = 0; slot < keys.size(); ++slot) {
            // slot_to_key names the key index stored at each slot, so key_store_ ends up in slot
            // order.
            const std::string& k = keys[b.layouts[0].slot_to_key[slot]];
            key_store_.push_back(k);
        }
        for (std::size_t slot = 0; slot < keys.size(); ++slot) {
            const std::string& s = streams.at(key_store_[slot]);
            // Each file slot records its key, its start offset in blob_ (the blob's length before
            // appending) and its stream length. For streams of 3 and 5 bytes the offsets are 0 and
            // 3.
            files_.push_back(EmbeddedFileSlot{key_store_[slot], blob_.size(), s.size()});
            blob_ += s;
        }
        hash_store_ = global;
        for (const auto& h : hash_store_) global_.push_back(CspHash{CspHash::Kind::Script, h});
        for (std::size_t slot = 0; slot < page_keys.size(); ++slot) {
            const std::string& k = page_keys[b.layouts[1].slot_to_key[slot]];
            page_key_store_.push_back(k);
        }
        for (const auto& k : page_key_store_) {
            const auto& hs = pages.at(k);
            // A page slot records where its hash list starts in page_hash_store_ and how many
            // hashes the list holds.
            page_slots_.push_back(EmbeddedPageSlot{k, static_cast<std::uint32_t>(page_hash_store_.size()),
                                                   static_cast<std::uint32_t>(hs.size())});
            page_hash_store_.insert(page_hash_store_.end(), hs.begin(), hs.end());
        }
        for (const auto& h : page_hash_store_) page_hashes_.push_back(CspHash{CspHash::Kind::Script, h});
        // Fix the views now that the stores no longer move.
        for (std::size_t i = 0; i < files_.size(); ++i) files_[i].key = key_store_[i];
        for (std::size_t i = 0; i < page_slots_.size(); ++i) page_slots_[i].key = page_key_store_[i];
        for (std::size_t i = 0; i < global_.size(); ++i) global_[i].source = hash_store_[i];
        for (std::size_t i = 0; i < page_hashes_.size(); ++i) page_hashes_[i].source = page_hash_store_[i];
        file_pairs_ = b.layouts[0].pairs;
        page_pairs_ = b.layouts[1].pairs;
        tables_ = EmbeddedTables{b.seed, file_pairs_, files_, global_, page_pairs_, page_slots_, page_hashes_,
                                 reinterpret_cast<const unsigned char*>(blob_.data())};
    }
    // Copying is disabled because a copy's tables_ would still point at the original's blob_ and
    // hash stores.
    MemoryTable(const MemoryTable&) = delete;
    MemoryTable& operator=(const MemoryTable&) = delete;

    const EmbeddedTables& tables() const { return tables_; }

private:
    std::vector<std::string> key_store_, page_key_store_, hash_store_, page_hash_store_;
    std::vector<EmbeddedFileSlot> files_;
    std::vector<EmbeddedPageSlot> page_slots_;
    std::vector<CspHash> global_, page_hashes_;
    std::vector<PhfDisp> file_pairs_, page_pairs_;
    std::string blob_;
    EmbeddedTables tables_;
};

}  // namespace zefo::config::testing
