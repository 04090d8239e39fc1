#pragma once
// SipHash with a configurable number of rounds and its 128-bit output form.
// The embedded file table hashes its keys with SipHash-1-3 (128 bits); the
// round counts are template parameters so the reference vectors of
// SipHash-2-4 can check the same code.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zefo::config {

struct Hash128 {
    std::uint64_t h1 = 0;  // the first output word (output bytes 0..7, little-endian)
    std::uint64_t h2 = 0;  // the second output word (output bytes 8..15)
};

template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept;

template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept;

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
    return siphash128<1, 3>(k0, k1, bytes.data(), bytes.size());
}

extern template Hash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, const void*, std::size_t) noexcept;
extern template Hash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, const void*, std::size_t) noexcept;
extern template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t, const void*, std::size_t) noexcept;

}  // namespace zefo::config
