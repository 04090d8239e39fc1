// Verifying a 100 MB installer with a pre-hashed minisign signature: our
// verifier (libsodium: BLAKE2b-512 over the file, then Ed25519) against the
// minisign tool's `-V` on the same file and signature, side by side in one
// run, alternating, with the file in the page cache for both. Like with like:
// each side is a process started for the one verification (ours is this
// program started again with --verify), and the ratio is the median of the
// rounds' own ratios. The end of a streamed download (the bytes hashed while
// they arrived) is shown as a time of its own.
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

// Runs a program (found on PATH) and waits: its exit code, -1 on failure.
int run_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child of our side: --verify <public key base64> <signature file> <file>.
int verify_child(const std::string& pub_base64, const fs::path& sig_file, const fs::path& file) {
    const auto pub = parse_public_key(pub_base64);
    const auto sig = parse_signature(testing::read_text(sig_file));
    if (!pub || !sig) return 2;
    return verify_file(*pub, *sig, file) ? 0 : 1;
}

double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return median(r);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--verify") return verify_child(argv[2], argv[3], argv[4]);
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
    if (run_process(minisign_args) != 0) return std::fprintf(stderr, "minisign -V failed\n"), 1;
    const std::vector<std::string> our_args = {fs::read_symlink("/proc/self/exe").string(), "--verify",
                                               key.pubkey_base64(), sig_file.string(), file.string()};
    if (run_process(our_args) != 0) return std::fprintf(stderr, "our verification in a process failed\n"), 1;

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
        if (run_process(our_args) != 0) return std::fprintf(stderr, "our verification failed\n"), 1;
        ours.push_back(ms_since(t0));

        auto s = parse_signature(sig_text);
        t0 = Clock::now();
        auto streamed = verify_prehashed(*pub, *s, digest);
        after_stream.push_back(ms_since(t0));
        if (!streamed) return std::fprintf(stderr, "%s\n", streamed.error().message.c_str()), 1;

        t0 = Clock::now();
        if (run_process(minisign_args) != 0) return std::fprintf(stderr, "minisign -V failed\n"), 1;
        baseline.push_back(ms_since(t0));
    }
    fs::remove_all(dir);

    const double o = median(ours), b = median(baseline), r = median_ratio(ours, baseline);
    std::printf("figure: verify a %zu MB installer with a pre-hashed minisign signature, a process each (%d pairs)\n",
                megabytes, rounds);
    std::printf("ours: %.1f ms (%.0f MB/s)\n", o, double(megabytes) * 1048.576 / o);
    std::printf("baseline (minisign -V, same file): %.1f ms (%.0f MB/s)\n", b, double(megabytes) * 1048.576 / b);
    std::printf("median of the pairs' ratios: %.2f (target <= 1.00, %s)\n", r, r <= 1.0 ? "met" : "missed");
    const double a = median(after_stream);
    std::printf("ours, at the end of a download (hashed while receiving): %.3f ms\n", a);
    zefo::bench::report("verify " + std::to_string(megabytes) + " MB installer, pre-hashed, a process each (vs minisign -V)",
                        o, b, "ms", "<= 1.0x", r <= 1.0, r);
    // Not the same work as a whole verification: a time of its own.
    zefo::bench::report("verify at the end of a streamed download (two Ed25519 checks)", a, -1, "ms", "-", true);
    return 0;
}
