// The privileged half of an update install: the program the install command
// runs as root (through pkexec) with the downloaded package's path and its
// signature.
//
// The package lies in a folder its user can write, so any process of that
// user could replace it after the shell verified it. The installer therefore
// trusts neither the file nor the shell: it copies the bytes into a new
// folder of its own under `work_parent` (a folder only root may write, so
// nobody else can enter or rename it), verifies the copy against the key
// built into it, and only then hands the copy to the package installer.
// Whatever happens to the user's file meanwhile, the installer either gets
// exactly the bytes that verified or nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zefo::updater {

struct InstallerConfig {
    std::string pubkey;                  // the built-in verification key (minisign, base64)
    std::vector<std::string> command;    // absolute program and arguments; the package follows them
    std::filesystem::path work_parent;   // where the private copy is made
    std::uint64_t size_limit = std::uint64_t(512) << 20;
};

// Copies, verifies and installs; the package installer's exit code, or the
// reason nothing was installed. The copy is removed in every case.
Expected<int> install_verified_copy(const InstallerConfig& config, const std::filesystem::path& package,
                                    std::string_view signature);

// The program's body: arguments `<package> <signature>`. Prints a refusal on
// the standard error stream (the shell shows its last line) and exits 3.
int installer_main(int argc, char** argv, const InstallerConfig& config);

}  // namespace zefo::updater
