// Verification of minisign signatures (Ed25519, and BLAKE2b-512 for the
// pre-hashed kind) with libsodium, the library of the minisign tool itself.
//
// Public key: the key file of the minisign tool (a comment line, then base64
// of "Ed" + 8-byte key id + 32-byte Ed25519 key), given as the file's text,
// as base64 of that text, or as the key line alone.
// Signature: the .minisig text (untrusted comment, base64 of algorithm + key
// id + 64-byte signature, trusted comment, base64 of the 64-byte global
// signature), given as the text or as base64 of it. The algorithm "Ed" signs
// the data itself; "ED" signs the BLAKE2b-512 hash of the data. The global
// signature covers the signature and the trusted comment.
//
// Every failure is one line of text meant for the user.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zefo::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

Expected<PublicKey> parse_public_key(std::string_view text);
Expected<Signature> parse_signature(std::string_view text);

// Hashes data given in pieces for a pre-hashed signature (BLAKE2b-512).
class Prehash {
public:
    Prehash();
    ~Prehash();
    Prehash(const Prehash&) = delete;
    Prehash& operator=(const Prehash&) = delete;
    void update(std::string_view bytes);
    std::array<std::uint8_t, 64> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks the key id, the signature over the data (or its hash) and the
// global signature.
Expected<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);
// The same over a file's content, read in pieces for a pre-hashed signature.
Expected<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);
// For a pre-hashed signature whose hash was computed by the caller.
Expected<void> verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& hash);

}  // namespace zefo::updater
