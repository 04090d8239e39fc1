#pragma once
// Perfect-hash maps over text keys, the form the embedded file table uses.
//
// A map has a 64-bit seed, (entries + 4) / 5 displacement pairs and its
// entries stored at the slot each key hashes to. A key is hashed with
// SipHash-1-3 (128-bit form) keyed with (0, seed); g is the upper half of
// the first output word, f1 its lower half, f2 the lower half of the second.
// Its slot is (d2 + f1 * d1 + f2) mod 2^32 mod entries, with (d1, d2) the
// pair at g mod pairs. A lookup is one hash, one pair read and one key
// comparison; there is no probing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zefo::config {

struct PhfDisp {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct PhfHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

PhfHashes phf_hash(std::string_view key, std::uint64_t seed) noexcept;

constexpr std::size_t phf_pair_count(std::size_t entries) { return (entries + 4) / 5; }

inline std::uint32_t phf_displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
    return d2 + f1 * d1 + f2;  // wraps modulo 2^32
}

// The slot a key hashes to; nullopt for an empty map.
inline std::optional<std::size_t> phf_slot(std::string_view key, std::uint64_t seed,
                                           std::span<const PhfDisp> pairs, std::size_t entries) {
    if (entries == 0 || pairs.empty()) return std::nullopt;
    const PhfHashes h = phf_hash(key, seed);
    const PhfDisp& d = pairs[h.g % pairs.size()];
    return phf_displace(h.f1, h.f2, d.d1, d.d2) % entries;
}

// Builds the layout of one map: for each slot, the index of the key stored
// there. Buckets (by g) are placed largest first, equal sizes in bucket
// order; each takes the first (d1, d2) that puts its keys on free, distinct
// slots. nullopt when the seed admits no layout within the search bounds
// (or when two keys are equal).
struct PhfLayout {
    std::vector<PhfDisp> pairs;
    std::vector<std::size_t> slot_to_key;
};
std::optional<PhfLayout> phf_layout(std::span<const std::string> keys, std::uint64_t seed);

// Finds one seed that lays out every key set and returns it with the
// layouts, in the order of `key_sets`. Seeds are drawn from a fixed
// sequence, so the same keys always give the same table. Throws
// std::runtime_error when no seed works (duplicate keys).
struct PhfBuild {
    std::uint64_t seed = 0;
    std::vector<PhfLayout> layouts;
};
PhfBuild phf_build(const std::vector<std::vector<std::string>>& key_sets);

}  // namespace zefo::config
