/*
 * Tests the SipHash code against SipHash-2-4 reference outputs and checks the perfect-hash builder
 * end to end. The first perfect-hash test builds maps of several sizes and looks up every key
 * through phf_slot. The second rebuilds the bucket order independently and proves that each stored
 * pair is the first one that fits. So a change to the search order in phf_layout fails here even
 * when lookups still work.
 */
#include "config/phf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <set>
#include <string>
#include <vector>

#include "config/siphash.hpp"

namespace zefo::config {
namespace {

// A message of n bytes holding 0, 1, …, n-1, the input form the reference outputs are given for.
std::vector<unsigned char> message(std::size_t n) {
    std::vector<unsigned char> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i);
    return m;
}

// Reference vectors of SipHash-2-4 (key 00..0f, message 00..n-1) check the
// shared round and finalization code; the table uses the 1-3 variant.
TEST(SipHash, MatchesTheReferenceVectors) {
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    const std::uint64_t expect64[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                      0x85676696d7fb7e2dULL};
    for (std::size_t n = 0; n < 4; ++n) {
        const auto m = message(n);
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((siphash64<2, 4>(k0, k1, m.data(), n)), expect64[n]) << n;
    }
    const unsigned char expect128[3][16] = {
        {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93},
        {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45},
        {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff, 0xe4}};
    for (std::size_t n = 0; n < 3; ++n) {
        const auto m = message(n);
        const Hash128 h = siphash128<2, 4>(k0, k1, m.data(), n);
        unsigned char out[16];
        // Serializes h1 and then h2 little-endian so the result can be compared with the byte-wise
        // expected output, matching the byte order Hash128 documents.
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<unsigned char>(h.h1 >> (8 * i));
            out[8 + i] = static_cast<unsigned char>(h.h2 >> (8 * i));
        }
        EXPECT_EQ(0, std::memcmp(out, expect128[n], 16)) << n;
    }
    // Longer than one block, and the 1-3 variant differs from 2-4.
    const auto m = message(63);
    // 63 bytes means seven whole 8-byte blocks plus a seven-byte tail.
    EXPECT_NE((siphash128<1, 3>(k0, k1, m.data(), 63).h1), (siphash128<2, 4>(k0, k1, m.data(), 63).h1));
}

TEST(PerfectHash, EveryKeyFindsItsSlotAndOthersMiss) {
    // The sizes cover one key, exactly one full bucket of five, six keys split over two buckets,
    // and larger maps with many buckets.
    for (std::size_t n : {1u, 2u, 5u, 6u, 129u, 1000u}) {
        std::vector<std::string> keys;
        // The multiplier only spreads the numbers; the keys stay distinct, so phf_build does not
        // throw.
        for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
        const PhfBuild b = phf_build({keys});
        const PhfLayout& l = b.layouts[0];
        ASSERT_EQ(l.pairs.size(), (n + 4) / 5);
        ASSERT_EQ(l.slot_to_key.size(), n);
        // n distinct owners among n slots proves that slot_to_key is a permutation of the key
        // indices.
        std::set<std::size_t> used(l.slot_to_key.begin(), l.slot_to_key.end());
        EXPECT_EQ(used.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto slot = phf_slot(keys[i], b.seed, l.pairs, n);
            ASSERT_TRUE(slot);
            EXPECT_EQ(l.slot_to_key[*slot], i) << keys[i];
        }
    }
    // An empty pair span with zero entries gives no slot, instead of a modulo by zero.
    EXPECT_FALSE(phf_slot("/x", 1, {}, 0));
    // Duplicate keys throw before any seed is tried.
    EXPECT_THROW(phf_build({{"/a", "/a"}}), std::runtime_error);
}

// The layout is the one the building steps give: buckets by g, largest
// first (ties in bucket order), each with the first (d1, d2) that fits.
TEST(PerfectHash, LayoutFollowsTheBuildingSteps) {
    std::vector<std::string> keys;
    for (int i = 0; i < 129; ++i) keys.push_back("/k" + std::to_string(i));
    const PhfBuild b = phf_build({keys});
    const PhfLayout& l = b.layouts[0];
    const std::size_t n = keys.size(), nb = l.pairs.size();
    std::vector<std::vector<std::size_t>> buckets(nb);
    for (std::size_t i = 0; i < n; ++i) buckets[phf_hash(keys[i], b.seed).g % nb].push_back(i);
    std::vector<std::size_t> order(nb);
    for (std::size_t i = 0; i < nb; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return buckets[x].size() > buckets[y].size(); });
    std::vector<bool> taken(n, false);
    for (std::size_t bucket : order) {
        if (buckets[bucket].empty()) continue;
        // fits mirrors the placement rule: every key must land on a slot that no earlier bucket
        // took, and no two keys of this bucket may share a slot. The uint32_t arithmetic wraps the
        // same way phf_displace does.
        auto fits = [&](std::uint32_t d1, std::uint32_t d2) {
            std::set<std::size_t> slots;
            for (std::size_t k : buckets[bucket]) {
                const PhfHashes h = phf_hash(keys[k], b.seed);
                const std::size_t s = (d2 + h.f1 * d1 + h.f2) % n;
                if (taken[s] || !slots.insert(s).second) return false;
            }
            return true;
        };
        const PhfDisp chosen = l.pairs[bucket];
        ASSERT_TRUE(fits(chosen.d1, chosen.d2));
        // Scans every pair that precedes the chosen one in search order, d1 outer and d2 inner,
        // and requires each of them to fail. For example, a chosen (1, 3) checks (0, 0..n-1) and
        // then (1, 0..2).
        for (std::uint32_t d1 = 0; d1 <= chosen.d1; ++d1)
            for (std::uint32_t d2 = 0; d2 < (d1 == chosen.d1 ? chosen.d2 : n); ++d2)
                ASSERT_FALSE(fits(d1, d2)) << "an earlier pair fits bucket " << bucket;
        for (std::size_t k : buckets[bucket]) {
            const PhfHashes h = phf_hash(keys[k], b.seed);
            // The bucket's slots are marked only after the check, so later buckets see the same
            // taken set that phf_layout saw.
            taken[(chosen.d2 + h.f1 * chosen.d1 + h.f2) % n] = true;
        }
    }
}

}  // namespace
}  // namespace zefo::config
