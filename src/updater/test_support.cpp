/*
 * Runs the minisign tool through the shell: a key pair is generated into two files when a
 * MinisignKey is built, and sign writes a .minisig next to the data and returns its text. sh
 * throws on any non-zero status, so a missing tool or a failed signing stops the test at once.
 * read_text and write_text use binary mode, so bytes pass through unchanged.
 */
#include "updater/test_support.hpp"


#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zefo::updater::testing {

namespace fs = std::filesystem;

void sh(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

MinisignKey::MinisignKey(const fs::path& dir, std::string name) {
    fs::create_directories(dir);
    pub = dir / (name + ".pub");
    key = dir / (name + ".key");
    // -G generates, -f overwrites an existing pair and -W sets no password, so no prompt is ever
    // shown.
    sh("minisign -G -f -W -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null 2>&1");
}

std::string MinisignKey::pubkey_base64() const { return base64_encode(read_text(pub)); }

std::string MinisignKey::sign(const fs::path& file, bool legacy, std::string_view trusted) const {
    // Legacy signatures get their own name ("x.deb.legacy.minisig"), so both kinds of the same
    // file can exist side by side.
    fs::path sig = file.string() + (legacy ? ".legacy" : "") + ".minisig";
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.string() + "' -m '" +
                      file.string() + "' -x '" + sig.string() + "'";
    if (!trusted.empty()) cmd += " -t '" + std::string(trusted) + "'";
    // stdin is /dev/null, so the tool can never wait for input.
    sh(cmd + " >/dev/null 2>&1 </dev/null");
    return read_text(sig);
}

}  // namespace zefo::updater::testing
