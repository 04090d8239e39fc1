// Test support: minisign key pairs made with the minisign tool, and small
// file and shell helpers. The HTTPS server and its certificate authority
// are the test kit's (testing/http_server.hpp, testing/test_ca.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/base64.hpp"

namespace zefo::updater::testing {

// Runs a shell command line; throws when it fails.
void sh(const std::string& command);
std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, std::string_view text);

// A minisign key pair in dir (no password) and signing with the real tool.
struct MinisignKey {
    MinisignKey(const std::filesystem::path& dir, std::string name);
    // The public key as the plugin settings carry it: base64 of the key file.
    std::string pubkey_base64() const;
    // The signature file's text for file (legacy: the data itself is signed).
    std::string sign(const std::filesystem::path& file, bool legacy, std::string_view trusted = "") const;
    std::filesystem::path pub, key;
};

}  // namespace zefo::updater::testing
