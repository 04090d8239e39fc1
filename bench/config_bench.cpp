// Embedded interface files: `get` of a large file and a served index.html
// (with its policy) against one-shot BrotliDecoderDecompress of the same
// stream, and the cost of a key lookup.

#include <benchmark/benchmark.h>

#include "gbench_report.hpp"
#include <brotli/decode.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "config/app_config.hpp"
#include "config/asset_protocol.hpp"
#include "config/test_support.hpp"
#include "desktop/csp.hpp"

using namespace zefo::config;

namespace {

// A 14 MB binary-like file (the size of the largest file of the shipped
// interface, a WebAssembly module): this program's own bytes repeated,
// compressed the way the build compresses large files.
const testing::MemoryTable& big_table() {
    static const auto table = [] {
        std::ifstream in("/proc/self/exe", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        const std::string exe = ss.str();
        std::string data = "\0asm";
        while (data.size() < 14'239'897) data += exe;
        data.resize(14'239'897);
        std::string stream(BrotliEncoderMaxCompressedSize(data.size()), '\0');
        std::size_t len = stream.size();
        BrotliEncoderCompress(6, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                              &len, reinterpret_cast<uint8_t*>(stream.data()));
        stream.resize(len);
        return std::make_unique<testing::MemoryTable>(std::map<std::string, std::string>{
            {"/assets/ort-wasm-simd-threaded-DcHrbrbl.wasm", stream}, {"/index.html", testing::brotli("<p>")}});
    }();
    return *table;
}

// One-shot decoding into a fresh buffer of the known size.
void plain_decode(benchmark::State& state, std::span<const unsigned char> stream, std::size_t size) {
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
        std::size_t out_size = size;
        if (BrotliDecoderDecompress(stream.size(), stream.data(), &out_size, out.get()) != BROTLI_DECODER_RESULT_SUCCESS)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr const char* kBig = "/assets/ort-wasm-simd-threaded-DcHrbrbl.wasm";

void BM_GetLargest(benchmark::State& state) {
    EmbeddedFiles files(big_table().tables());
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = files.get(kBig);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_GetLargest)->Unit(benchmark::kMillisecond);

void BM_GetLargest_PlainBrotli(benchmark::State& state) {
    EmbeddedFiles files(big_table().tables());
    plain_decode(state, *files.stream(kBig), files.get(kBig)->size());
}
BENCHMARK(BM_GetLargest_PlainBrotli)->Unit(benchmark::kMillisecond);

// What the app protocol does for the main page: the shell's answer (fresh
// nonces for any placeholders, the page's policy), then the desktop layer's
// pass that lets the policy admit the command bridge.
void BM_ServeIndex(benchmark::State& state) {
    EmbeddedFiles files(interface_tables());
    const SecurityConfig security = app_config().app.security;
    for (auto _ : state) {
        auto r = serve_asset(files, security, "zefo://localhost/", "zefo://localhost");
        for (auto& [name, value] : r.headers)
            if (name == "Content-Security-Policy") zefo::desktop::detail::add_bridge_to_csp(value);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ServeIndex)->Unit(benchmark::kMicrosecond);

void BM_GetIndex(benchmark::State& state) {
    EmbeddedFiles files(interface_tables());
    for (auto _ : state) benchmark::DoNotOptimize(files.get("/index.html"));
}
BENCHMARK(BM_GetIndex)->Unit(benchmark::kMicrosecond);

void BM_ServeIndex_PlainBrotli(benchmark::State& state) {
    EmbeddedFiles files(interface_tables());
    plain_decode(state, *files.stream("/index.html"), files.get("/index.html")->size());
}
BENCHMARK(BM_ServeIndex_PlainBrotli)->Unit(benchmark::kMicrosecond);

// The lookup alone (hash, pair, one key comparison), no decompression.
void BM_Lookup(benchmark::State& state) {
    EmbeddedFiles files(interface_tables());
    const std::string key = "/assets/zefo.js";
    for (auto _ : state) benchmark::DoNotOptimize(files.stream(key));
}
BENCHMARK(BM_Lookup);

void BM_Lookup_129Keys(benchmark::State& state) {
    static const auto table = [] {
        std::map<std::string, std::string> m;
        for (int i = 0; i < 128; ++i) m["/assets/KaTeX_Main-Regular-" + std::to_string(i * 7919) + ".woff2"] = "x";
        m["/assets/index-DLMsk2SF.js"] = "x";
        return std::make_unique<testing::MemoryTable>(m);
    }();
    EmbeddedFiles files(table->tables());
    const std::string key = "/assets/index-DLMsk2SF.js";
    for (auto _ : state) benchmark::DoNotOptimize(files.stream(key));
}
BENCHMARK(BM_Lookup_129Keys);

}  // namespace

int main(int argc, char** argv) {
    return zefo::bench::run_judged(argc, argv, 5, [](const zefo::bench::Medians& m) {
        const double big = m.ns("BM_GetLargest"), big_plain = m.ns("BM_GetLargest_PlainBrotli");
        const double big_r = m.ratio("BM_GetLargest", "BM_GetLargest_PlainBrotli");
        zefo::bench::report("embedded file get, 14.2 MB", big / 1e6, big_plain / 1e6, "ms",
                            "<= 1.2x plain BrotliDecoderDecompress", big_r > 0 && big_r <= 1.2, big_r);
        const double serve = m.ns("BM_ServeIndex"), serve_plain = m.ns("BM_ServeIndex_PlainBrotli");
        const double serve_r = m.ratio("BM_ServeIndex", "BM_ServeIndex_PlainBrotli");
        zefo::bench::report("served index.html with its policy", serve / 1e3, serve_plain / 1e3, "us",
                            "<= 1.2x plain BrotliDecoderDecompress", serve_r > 0 && serve_r <= 1.2, serve_r);
        const double lookup = m.ns("BM_Lookup_129Keys");
        zefo::bench::report("key lookup, 129 keys", lookup, -1, "ns", "<= 200 ns", lookup > 0 && lookup <= 200);
    });
}

