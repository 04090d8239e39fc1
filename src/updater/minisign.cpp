/*
 * Parses minisign public keys and signatures and verifies data with libsodium's Ed25519. Keys and
 * signatures are accepted as minisign text or as base64 of that text. A signature is either plain,
 * signing the data itself, or pre-hashed, signing a 64-byte BLAKE2b hash built with Prehash. Each
 * verification checks the key id, then the data signature, then the global signature over the
 * signature and its trusted comment. verify_file feeds a file into the same path, mapped when
 * possible and read in pieces otherwise.
 */
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sodium.h>

#include "base/base64.hpp"

namespace zefo::updater {

namespace {

constexpr std::size_t kReadPiece = std::size_t(64) << 10;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n', drops a trailing '\r' from each line and removes empty lines at the end only.
// "a\r\nb\n\n" gives {"a", "b"}, while an empty line in the middle stays and changes the count.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The text itself when it starts with the untrusted comment, else the
// decoded base64 text (which must start with it).
Expected<std::string> unwrap(std::string_view text, std::string_view what) {
    // Leading blanks are skipped only to spot the comment. The base64 branch decodes the untouched
    // text, since base64_decode trims its own blanks.
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' || trimmed.front() == '\r'))
        trimmed.remove_prefix(1);
    if (trimmed.substr(0, kUntrusted.size()) == kUntrusted) return std::string(trimmed);
    auto decoded = base64_decode(text);
    if (!decoded) return zefo::unexpected(std::string(what) + " is neither minisign text nor base64 of it");
    if (std::string_view(*decoded).substr(0, kUntrusted.size()) != kUntrusted)
        return zefo::unexpected(std::string(what) + " does not start with an untrusted comment line");
    return std::move(*decoded);
}

// `bytes` must hold at least N bytes; the callers pass slices of buffers whose sizes they have
// already checked.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

// libsodium picks its fastest code for this processor at its initialisation,
// which every use below needs first (once per process; thread-safe).
void need_sodium() {
    // The function-local static runs sodium_init once. A failure is remembered and throws on every
    // later use.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, const void* msg, std::size_t len) {
    need_sodium();
    return crypto_sign_verify_detached(sig, static_cast<const unsigned char*>(msg), len, key.key.data()) == 0;
}

Expected<void> check_key_id(const PublicKey& key, const Signature& sig) {
    if (sig.key_id != key.key_id)
        return zefo::unexpected("the signature was made with another key (key id " + key_id_text(sig.key_id) +
                                ", the trusted key is " + key_id_text(key.key_id) + ")");
    return {};
}

Expected<void> check_global(const PublicKey& key, const Signature& sig) {
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // changing either fails here even when the data signature holds.
    std::string signed_text(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_text += sig.trusted_comment;
    if (!ed25519_verify(key, sig.global_signature.data(), signed_text.data(), signed_text.size()))
        return zefo::unexpected("the signature's trusted comment does not verify: the signature text was altered");
    return {};
}

constexpr std::string_view kDataMismatch = "the signature does not match the file: it was altered or signed with another key";

}  // namespace

// Bytes are written from last to first, two uppercase hex digits each: an id stored as 01 through
// 08 prints as 0807060504030201.
std::string key_id_text(const KeyId& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += hex[*it >> 4];
        out += hex[*it & 15];
    }
    return out;
}

Expected<PublicKey> parse_public_key(std::string_view text) {
    std::string line;
    auto decoded_whole = base64_decode(text);
    // Text that decodes straight to 42 bytes is a bare key line. Anything else must be a two-line
    // key file whose second line holds the key.
    if (decoded_whole && decoded_whole->size() == 42) {
        line = std::string(text);  // the key line alone
    } else {
        auto file = unwrap(text, "the updater's public key");
        if (!file) return zefo::unexpected(file.error());
        auto lines = lines_of(*file);
        if (lines.size() != 2) return zefo::unexpected("the updater's public key must have two lines");
        line = std::string(lines[1]);
    }
    auto raw = base64_decode(line);
    if (!raw || raw->size() != 42) return zefo::unexpected("the updater's public key line is not a minisign key");
    // The 42 bytes are laid out as 2 algorithm bytes, 8 key-id bytes at offset 2 and 32 key bytes
    // at offset 10.
    if (raw->substr(0, 2) != "Ed")
        return zefo::unexpected("the updater's public key is not an Ed25519 minisign key");
    PublicKey key;
    copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_to(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Expected<Signature> parse_signature(std::string_view text) {
    constexpr std::string_view prefix = "the update signature is not valid minisign text: ";
    auto file = unwrap(text, "it");
    if (!file) return zefo::unexpected(std::string(prefix) + file.error().message);
    auto lines = lines_of(*file);
    // The four lines are the untrusted comment, the signature line, the trusted comment and the
    // global signature.
    if (lines.size() != 4) return zefo::unexpected(std::string(prefix) + "it must have four lines");
    auto sig = base64_decode(lines[1]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!sig || sig->size() != 74)
        return zefo::unexpected(std::string(prefix) + "the signature line is not 74 bytes of base64");
    Signature out;
    std::string_view alg = std::string_view(*sig).substr(0, 2);
    // "ED" marks a signature over the BLAKE2b hash of the data; "Ed" marks one over the data
    // itself.
    if (alg == "ED")
        out.prehashed = true;
    else if (alg != "Ed")
        return zefo::unexpected(std::string(prefix) + "unknown signature algorithm");
    copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_to(out.signature, std::string_view(*sig).substr(10, 64));
    if (lines[2].substr(0, kTrusted.size()) != kTrusted)
        return zefo::unexpected(std::string(prefix) + "the third line is not a trusted comment");
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return zefo::unexpected(std::string(prefix) + "the global signature is not 64 bytes of base64");
    copy_to(out.global_signature, *global);
    return out;
}

struct Prehash::Impl {
    crypto_generichash_state state;
};

Prehash::Prehash() : impl_(std::make_unique<Impl>()) {
    need_sodium();
    // Uses no key and a 64-byte output, the size that verify_prehashed passes to Ed25519.
    crypto_generichash_init(&impl_->state, nullptr, 0, 64);
}

Prehash::~Prehash() = default;

void Prehash::update(std::string_view bytes) {
    crypto_generichash_update(&impl_->state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<std::uint8_t, 64> Prehash::finish() {
    std::array<std::uint8_t, 64> out{};
    crypto_generichash_final(&impl_->state, out.data(), out.size());
    return out;
}

Expected<void> verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& hash) {
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    // A plain signature given a hash is refused instead of being checked against the wrong
    // message.
    if (!sig.prehashed) return zefo::unexpected("the signature is not of the pre-hashed kind");
    if (!ed25519_verify(key, sig.signature.data(), hash.data(), hash.size()))
        return zefo::unexpected(std::string(kDataMismatch));
    return check_global(key, sig);
}

Expected<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    // A pre-hashed signature hashes the whole data in one update and goes through
    // verify_prehashed, which repeats the key-id check.
    if (sig.prehashed) {
        Prehash hash;
        hash.update(data);
        return verify_prehashed(key, sig, hash.finish());
    }
    if (!ed25519_verify(key, sig.signature.data(), data.data(), data.size()))
        return zefo::unexpected(std::string(kDataMismatch));
    return check_global(key, sig);
}

Expected<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return zefo::unexpected("cannot read " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    // Only a regular, non-empty file is mapped. mmap rejects a zero length, so an empty file goes
    // through the read loop and verifies as empty data.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // Mapped, the hash reads the page cache itself: no copy of the file
        // (5 % of a 100 MB verification). A file cut short while mapped would
        // end the process with SIGBUS; every file verified here is one only
        // this user can write (the private download) or only root (the
        // installer's own copy).
        const auto size = static_cast<std::size_t>(st.st_size);
        void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        // The descriptor is closed right away because the mapping stays valid without it. A failed
        // map falls through to the read loop.
        if (bytes != MAP_FAILED) {
            ::close(fd);
            ::madvise(bytes, size, MADV_SEQUENTIAL);
            auto checked = verify(key, sig, std::string_view(static_cast<const char*>(bytes), size));
            ::munmap(bytes, size);
            return checked;
        }
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A pre-hashed signature streams each piece into the hash and keeps nothing. A plain Ed25519
    // signature needs the whole message at once, so the pieces are gathered in `whole`.
    std::optional<Prehash> hash;
    if (sig.prehashed) hash.emplace();
    std::string whole;
    // A buffer that stays in the processor's cache between the copy and the
    // hash: 64 KiB. With 256 KiB the kernel's copy and the hash evicted each
    // other from a 512 KiB second-level cache and the copy took four times as
    // long (a 100 MB file: 50 ms of system time instead of 10).
    std::vector<char> buffer(kReadPiece);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried; any other error closes the descriptor before returning.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string text = "cannot read " + file.string() + ": " + std::strerror(errno);
            ::close(fd);
            return zefo::unexpected(std::move(text));
        }
        if (n == 0) break;
        std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        if (hash)
            hash->update(piece);
        else
            whole.append(piece);
    }
    ::close(fd);
    if (hash) return verify_prehashed(key, sig, hash->finish());
    return verify(key, sig, whole);
}

}  // namespace zefo::updater
