// Verifying a 100 MB installer with a pre-hashed minisign signature: our
// verifier (OpenSSL: BLAKE2b-512 over the file, then Ed25519) against the
// minisign tool's `-V` on the same file and signature, side by side in one
// run, alternating, with the file in the page cache for both.
//   updater_bench [rounds] [megabytes]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "report.hpp"
#include "updater/minisign.hpp"
#include "updater/test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zefo::updater;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run_minisign(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "minisign", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::size_t megabytes = argc > 2 ? std::size_t(std::max(1, std::atoi(argv[2]))) : 100;
    const fs::path dir = fs::temp_directory_path() / ("zefo-updater-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "installer.deb";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (std::size_t i = 0; i < megabytes; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
        }
    }
    testing::MinisignKey key(dir, "bench");
    const std::string sig_text = key.sign(file, false, "bench");
    const fs::path sig_file = file.string() + ".minisig";

    const auto pub = parse_public_key(key.pubkey_base64());
    if (!pub) return std::fprintf(stderr, "%s\n", pub.error().message.c_str()), 1;
    const std::vector<std::string> minisign_args = {"minisign", "-V", "-q", "-p", key.pub.string(),
                                                    "-x", sig_file.string(), "-m", file.string()};
    // Warm the page cache and check both accept the signature.
    auto sig = parse_signature(sig_text);
    if (!sig || !verify_file(*pub, *sig, file)) return std::fprintf(stderr, "our verification failed\n"), 1;
    if (run_minisign(minisign_args) != 0) return std::fprintf(stderr, "minisign -V failed\n"), 1;

    // The download path hashes the bytes while they arrive, so what is left
    // when the last byte is in is the two Ed25519 checks.
    std::array<std::uint8_t, 64> digest{};
    {
        Prehash hash;
        hash.update(testing::read_text(file));
        digest = hash.finish();
    }
    std::vector<double> ours, baseline, after_stream;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto s = parse_signature(sig_text);
        auto ok = verify_file(*pub, *s, file);
        ours.push_back(ms_since(t0));
        if (!ok) return std::fprintf(stderr, "%s\n", ok.error().message.c_str()), 1;

        t0 = Clock::now();
        auto streamed = verify_prehashed(*pub, *s, digest);
        after_stream.push_back(ms_since(t0));
        if (!streamed) return std::fprintf(stderr, "%s\n", streamed.error().message.c_str()), 1;

        t0 = Clock::now();
        if (run_minisign(minisign_args) != 0) return std::fprintf(stderr, "minisign -V failed\n"), 1;
        baseline.push_back(ms_since(t0));
    }
    fs::remove_all(dir);

    const double o = median(ours), b = median(baseline);
    std::printf("figure: verify a %zu MB installer with a pre-hashed minisign signature (median of %d)\n", megabytes,
                rounds);
    std::printf("ours: %.1f ms (%.0f MB/s)\n", o, double(megabytes) * 1048.576 / o);
    std::printf("baseline (minisign -V, same file): %.1f ms (%.0f MB/s)\n", b, double(megabytes) * 1048.576 / b);
    std::printf("ratio: %.2f\n", o / b);
    std::printf("target: <= 1.00 %s\n", o / b <= 1.0 ? "(met)" : "(missed)");
    const double a = median(after_stream);
    std::printf("ours, at the end of a download (hashed while receiving): %.3f ms\n", a);
    zefo::bench::report("verify " + std::to_string(megabytes) + " MB installer, pre-hashed (vs minisign -V)", o, b,
                        "ms", "<= 1.0x", o / b <= 1.0);
    zefo::bench::report("verify at the end of a streamed download (vs minisign -V)", a, b, "ms", "-", true);
    return 0;
}
