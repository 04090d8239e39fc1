/*
 * Runs the root side of an update. install_verified_copy parses the key and signature, copies the
 * package into a private folder, verifies that copy, and only then spawns the package installer on
 * it and waits for its exit code. installer_main checks the arguments and turns a refusal into
 * exit code 3 with a message on standard error. The copy is verified only after it is committed,
 * and the installer is given only that committed path.
 */
#include "updater/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace zefo::updater {

namespace fs = std::filesystem;

namespace {

constexpr int kRefused = 3;

// The package's bytes into `copy`, read through one descriptor: a regular
// file only (never a device or a pipe that could stall), at most `limit`.
Expected<void> copy_package(const fs::path& package, platform::PrivateFile& copy, std::uint64_t limit) {
    // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer. The fstat check then rejects anything that is not a regular
    // file before any read.
    const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("cannot open the package " + package.string() + ": " + std::strerror(errno));
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) problem = "the package is not a regular file";
    char buffer[1 << 16];
    while (problem.empty()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) problem = std::string("cannot read the package: ") + std::strerror(errno);
        if (n <= 0) break;
        // Checked before writing, so a package of exactly `limit` bytes passes. With limit 100, 90
        // bytes copied and 20 more read, the total of 110 exceeds it and nothing of that piece is
        // written.
        if (copy.size() + std::uint64_t(n) > limit)
            problem = "the package is larger than the limit of " + std::to_string(limit) + " bytes";
        else if (auto written = copy.write(std::string_view(buffer, std::size_t(n))); !written)
            problem = written.error().message;
    }
    ::close(fd);
    if (!problem.empty()) return fail(std::move(problem));
    return {};
}

}  // namespace

Expected<int> install_verified_copy(const InstallerConfig& config, const fs::path& package,
                                    std::string_view signature_text) {
    // Key and signature are parsed before any folder is made, so malformed input is refused with
    // nothing created on disk.
    ZEFO_TRY(auto key, parse_public_key(config.pubkey));
    ZEFO_TRY(auto signature, parse_signature(signature_text));
    if (config.command.empty() || config.command.front().empty() || config.command.front().front() != '/')
        return fail("the package installer of this build is not an absolute path");

    ZEFO_TRY(auto dir, platform::PrivateDir::create("zefo-update-", config.work_parent));
    ZEFO_TRY(auto copy, platform::PrivateFile::create(dir, "download.part"));
    ZEFO_TRY(copy_package(package, copy, config.size_limit));
    ZEFO_TRY(const fs::path verified, copy.commit(kInstallerName));
    // Only the copy, which nobody but root can reach, is verified and installed.
    ZEFO_TRY(verify_file(key, signature, verified));

    platform::SpawnOptions spawn;
    spawn.program = config.command.front();
    // The remaining arguments follow the program, then the verified path. {"/usr/bin/apt-get",
    // "install", "-y", "--reinstall"} runs apt-get install -y --reinstall <path>.
    spawn.args.assign(config.command.begin() + 1, config.command.end());
    spawn.args.push_back(verified.string());
    spawn.stdout_mode = platform::OutputMode::Inherit;
    spawn.stderr_mode = platform::OutputMode::Inherit;
    ZEFO_TRY(auto child, platform::spawn(spawn));
    auto code = rt::block_on(child.wait(), std::chrono::hours(24));
    // A wait that ends without a code, or with a negative code, is reported as a failure rather
    // than passed on as an exit code.
    if (!code || *code < 0) return fail("the package installer's end could not be observed");
    return *code;
}

int installer_main(int argc, char** argv, const InstallerConfig& config) {
    // Usage errors exit 2 and refusals exit 3; otherwise the package installer's code is returned
    // as it is.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <package> <signature>\n", argc > 0 ? argv[0] : "zefo-update-installer");
        return 2;
    }
    auto done = install_verified_copy(config, argv[1], argv[2]);
    if (!done) {
        std::fprintf(stderr, "refused: %s\n", done.error().message.c_str());
        return kRefused;
    }
    return *done;
}

}  // namespace zefo::updater
