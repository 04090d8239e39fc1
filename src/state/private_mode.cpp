/*
 * Holds the shell's resource folder in a process-wide set-once atomic cell, derives the installed
 * backend's path from it, and fixes private mode at its first query from that path and
 * read_api_key. The cell has to be set before the first private_mode() call for an installed
 * backend to count, because that answer is then kept for the process. cached_api_key chooses
 * between the in-memory generated key and a fresh read of the configured key according to that
 * fixed answer.
 */
#include "state/private_mode.hpp"

#include <atomic>
#include <cstdint>
#include <random>
#include <system_error>
#include <vector>

#include "platform/os.hpp"
#include "state/data_home.hpp"

namespace fs = std::filesystem;

namespace zefo::state {

// The path is built before the swap, so the cell only ever points at a finished object. The loser
// of a race, or any later call, frees its own copy. The stored path is freed only by
// reset_for_testing, so get() can dereference it without a lock.
bool ResourceDirCell::set(fs::path dir) {
    auto* fresh = new fs::path(std::move(dir));
    const fs::path* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh)) return true;
    delete fresh;
    return false;
}

// Returns a copy, so no caller keeps a pointer that reset_for_testing could free.
std::optional<fs::path> ResourceDirCell::get() const {
    const fs::path* v = value_.load();
    if (v == nullptr) return std::nullopt;
    return *v;
}

void ResourceDirCell::reset_for_testing() { delete value_.exchange(nullptr); }

ResourceDirCell& resource_dir_cell() {
    static ResourceDirCell cell;
    return cell;
}

std::optional<fs::path> installed_backend_path_in(const fs::path& resource_dir) {
    fs::path exe = resource_dir / "backend" / "zefo-backend";
    std::error_code ec;
    // The error_code overload keeps a missing folder or a permission failure from throwing. Any
    // such failure counts as no backend, and so does a folder standing in the executable's place.
    const fs::file_status st = fs::status(exe, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    return exe;
}

std::optional<fs::path> installed_backend_path() {
    const std::optional<fs::path> dir = resource_dir_cell().get();
    if (!dir) return std::nullopt;
    return installed_backend_path_in(*dir);
}

bool init_private_mode() {
    const bool installed = installed_backend_path().has_value();
    const std::string key = read_api_key();
    return installed && key.empty();
}

namespace {
// -1 until the first private_mode(), then 0 or 1.
std::atomic<int> private_mode_value{-1};
}  // namespace

// Two threads may both see -1. If one computes 1 and stores it first, the other, which computed 0,
// fails its exchange, gets 1 loaded into stored and returns true, so both agree.
bool private_mode() {
    const int known = private_mode_value.load();
    if (known >= 0) return known == 1;
    const int computed = init_private_mode() ? 1 : 0;
    // Two first calls at once: the first stored value is everyone's.
    int stored = -1;
    return private_mode_value.compare_exchange_strong(stored, computed) ? computed == 1 : stored == 1;
}

void reset_private_mode_for_testing() { private_mode_value.store(-1); }

std::string generate_api_key() {
    std::vector<std::uint8_t> bytes;
    try {
        // When the platform source reports a system_error, std::random_device fills the 32 bytes
        // instead; either way the key has the same form.
        bytes = platform::random_bytes(32);
    } catch (const std::system_error&) {
        std::random_device device;
        bytes.resize(32);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (std::uint8_t b : bytes) {
        // High nibble first, then low: the byte 0xA7 gives "a7", so 32 bytes make exactly 64
        // digits.
        key += kHex[b >> 4];
        key += kHex[b & 0x0F];
    }
    return key;
}

const std::string& generated_api_key() {
    // The function-local static is initialised once, thread-safely, so every call returns the same
    // object.
    static const std::string key = generate_api_key();
    return key;
}

std::string cached_api_key() {
    if (private_mode()) return generated_api_key();
    return read_api_key();
}

}  // namespace zefo::state
