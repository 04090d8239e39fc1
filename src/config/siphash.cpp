/*
 * Implements SipHash with round counts fixed at compile time. absorb loads the key into the
 * four-word state, mixes in each 8-byte block, then mixes in a final block that carries the tail
 * bytes and the length. siphash128 and siphash64 then run the finalization rounds and fold the
 * state into output words. Only the three instantiations at the end are compiled, so any other
 * round count links only once it is instantiated there.
 */
#include "config/siphash.hpp"

#include <cstring>

namespace zefo::config {
namespace {

// Callers pass b values from 13 to 32, so neither shift reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Builds the word from byte 7 down, so the bytes are read little-endian on any host and need
    // no alignment.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Absorbs the message and its length; leaves the state ready for finalization.
template <int C>
State absorb(std::uint64_t k0, std::uint64_t k1, const unsigned char* in, std::size_t len, bool wide) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // The 128-bit form changes the initial state, so its first word differs from the 64-bit result
    // for the same input.
    if (wide) s.v1 ^= 0xee;
    const std::size_t whole = len - (len % 8);
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le64(in + i);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    // Only the low 8 bits of the length survive the shift. For 11 bytes there is one whole block,
    // and the final word has 11 in its top byte and bytes 8..10 in its low three bytes.
    std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t i = 0; i < len % 8; ++i) b |= static_cast<std::uint64_t>(in[whole + i]) << (8 * i);
    s.v3 ^= b;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= b;
    return s;
}

}  // namespace

template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept {
    State s = absorb<C>(k0, k1, static_cast<const unsigned char*>(data), len, true);
    // XORing 0xee here, and 0xdd before the second word, separates the finalizations of the two
    // output words; siphash64 uses 0xff instead.
    s.v2 ^= 0xee;
    for (int r = 0; r < D; ++r) s.round();
    Hash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept {
    State s = absorb<C>(k0, k1, static_cast<const unsigned char*>(data), len, false);
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template Hash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, const void*, std::size_t) noexcept;
template Hash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, const void*, std::size_t) noexcept;
template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t, const void*, std::size_t) noexcept;

}  // namespace zefo::config
