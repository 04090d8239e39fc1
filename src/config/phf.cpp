/*
 * Builds the displacement layouts for perfect-hash maps and the hash each key is placed by.
 * phf_build first rejects duplicate keys, then draws seeds one by one and asks phf_layout to lay
 * out every key set with that seed. The first seed that fits all sets wins, so every map of one
 * build shares a seed. phf_layout buckets keys by g, places the largest buckets first and searches
 * (d1, d2) pairs for each one, recording which key owns each slot. phf_hash must split the
 * SipHash-1-3 output exactly as the lookup side, phf_slot, expects.
 */
#include "config/phf.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>

#include "config/siphash.hpp"

namespace zefo::config {

PhfHashes phf_hash(std::string_view key, std::uint64_t seed) noexcept {
    const Hash128 h = siphash13_128(0, seed, key);
    // g is the high 32 bits of h1, f1 its low 32 bits and f2 the low 32 bits of h2; the high half
    // of h2 is not used.
    return PhfHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                     static_cast<std::uint32_t>(h.h2)};
}

std::optional<PhfLayout> phf_layout(std::span<const std::string> keys, std::uint64_t seed) {
    const std::size_t n = keys.size();
    PhfLayout out;
    // An empty set yields empty pairs and an empty slot_to_key, which phf_slot treats as a map
    // where no key is found.
    if (n == 0) return out;
    // About five keys per bucket: 6 keys give (6 + 4) / 5 = 2 pairs, and 129 keys give 26.
    const std::size_t nb = phf_pair_count(n);
    std::vector<PhfHashes> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(nb);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = phf_hash(keys[i], seed);
        buckets[hashes[i].g % nb].push_back(i);
    }
    std::vector<std::size_t> order(nb);
    std::iota(order.begin(), order.end(), 0);
    // Large buckets go first while most slots are still free, since they are the hardest to fit;
    // stable_sort keeps equal sizes in bucket index order so the layout is reproducible.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    out.pairs.assign(nb, PhfDisp{});
    out.slot_to_key.assign(n, kNone);
    // Generation marks: slot taken by the bucket being tried in this attempt.
    std::vector<std::uint64_t> tried(n, 0);
    std::uint64_t attempt = 0;
    std::vector<std::size_t> slots;
    // Bound the search for d1: a seed that needs more is dropped for the next.
    const std::uint32_t d1_limit = static_cast<std::uint32_t>(std::max<std::size_t>(n, 64));
    for (std::size_t b : order) {
        const auto& bucket = buckets[b];
        if (bucket.empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < d1_limit && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                // A fresh attempt number invalidates all earlier marks in tried without clearing
                // the vector. A slot is rejected if another bucket owns it or if a key of this
                // bucket already took it in this attempt.
                ++attempt;
                slots.clear();
                bool ok = true;
                for (std::size_t k : bucket) {
                    const std::size_t s = phf_displace(hashes[k].f1, hashes[k].f2, d1, d2) % n;
                    if (out.slot_to_key[s] != kNone || tried[s] == attempt) {
                        ok = false;
                        break;
                    }
                    tried[s] = attempt;
                    slots.push_back(s);
                }
                if (!ok) continue;
                // Slots are committed only after every key of the bucket fits, so a failed attempt
                // leaves slot_to_key untouched.
                for (std::size_t i = 0; i < bucket.size(); ++i) out.slot_to_key[slots[i]] = bucket[i];
                out.pairs[b] = PhfDisp{d1, d2};
                placed = true;
            }
        }
        // A single bucket that fits no pair within max(n, 64) * n tries fails the whole seed. Two
        // equal keys always end here, because they share every hash and collide under every pair.
        if (!placed) return std::nullopt;
    }
    return out;
}

PhfBuild phf_build(const std::vector<std::vector<std::string>>& key_sets) {
    for (const auto& keys : key_sets) {
        std::set<std::string_view> seen(keys.begin(), keys.end());
        // Duplicates are rejected up front because phf_layout would fail on them for every seed,
        // and the loop below would run all its tries in vain.
        if (seen.size() != keys.size()) throw std::runtime_error("perfect-hash map: duplicate key");
    }
    // splitmix64 sequence from a fixed start: reproducible seeds.
    std::uint64_t state = 0x5a45464f5a45464fULL;
    for (int tries = 0; tries < 10000; ++tries) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        // Each try takes the next splitmix64 output as its seed.
        const std::uint64_t seed = z ^ (z >> 31);
        PhfBuild build{seed, {}};
        bool ok = true;
        for (const auto& keys : key_sets) {
            auto layout = phf_layout(keys, seed);
            if (!layout) {
                ok = false;
                break;
            }
            build.layouts.push_back(std::move(*layout));
        }
        if (ok) return build;
    }
    throw std::runtime_error("perfect-hash map: no seed lays out the keys");
}

}  // namespace zefo::config
