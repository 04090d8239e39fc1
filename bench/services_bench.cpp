// get_setup_status as the interface drives it (many polls, some at once),
// the value written as the bridge writes it, against the two costs it is
// made of: copying the record and writing JSON.
#include <atomic>
#include <chrono>
#include <future>

#include <benchmark/benchmark.h>

#include "gbench_report.hpp"
#include <nlohmann/json.hpp>

#include "state/setup_status.hpp"

using namespace zefo;

namespace {

// A record as it looks during a model download after a failed earlier step.
state::SetupStatus busy_record() {
    state::SetupStatus s = state::new_setup_status();
    s.phase = "model";
    s.detail = "Baixando o modelo qwen3:8b (2,1 GB de 5,2 GB)...";
    s.ollama_ready = true;
    s.error = "Não foi possível iniciar o servidor do Zefo.\n\nDetalhes técnicos:\nport 8000 in use";
    s.download_done = 2254857830;
    s.download_total = 5583457485;
    s.download_eta_secs = 118;
    s.model = "qwen3:8b";
    s.ram_gb = 15.5;
    return s;
}

// One timed round: starts `pollers` tasks on the runtime, each made by
// `make_poller(left, done)`, and waits until the last of them has counted
// `left` down to zero and set `done`. The round's wall-clock time becomes the
// iteration time and is returned in seconds.
template <class MakePoller>
double timed_round(benchmark::State& state, int pollers, MakePoller make_poller) {
    std::atomic<int> left{pollers};
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < pollers; ++p) rt::spawn(make_poller(left, done));
    done.get_future().wait();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    return elapsed.count();
}

// Ten pollers on the runtime, each awaiting get_setup_status `calls` times.
// The time shown is per round; us_per_call is wall clock / calls.
void BM_GetSetupStatus10Pollers(benchmark::State& state) {
    constexpr int kPollers = 10;
    const int calls = static_cast<int>(state.range(0));
    state::SharedSetupStatus status(busy_record());
    std::size_t bytes = 0;
    double seconds = 0;
    double total_calls = 0;
    for (auto _ : state) {
        seconds += timed_round(state, kPollers, [&](std::atomic<int>& left, std::promise<void>& done) {
            return [](state::SharedSetupStatus s, int n, std::atomic<int>& left, std::promise<void>& done,
                      std::size_t& bytes) -> rt::Task<void> {
                std::size_t total = 0;
                for (int i = 0; i < n; ++i) total += state::get_setup_status(s).dump().size();
                benchmark::DoNotOptimize(total);
                if (left.fetch_sub(1) == 1) {
                    bytes = total;
                    done.set_value();
                }
                co_return;
            }(status, calls, left, done, bytes);
        });
        total_calls += kPollers * calls;
    }
    state.counters["us_per_call"] = seconds * 1e6 / total_calls;
    state.counters["reply_bytes"] = static_cast<double>(bytes) / calls;
}
BENCHMARK(BM_GetSetupStatus10Pollers)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ten pollers that each poll every millisecond (calls overlap, as when the
// windows poll at once); us_per_call is the mean latency of one call.
void BM_GetSetupStatus10PacedPollers(benchmark::State& state) {
    constexpr int kPollers = 10;
    constexpr int kCalls = 200;
    state::SharedSetupStatus status(busy_record());
    std::atomic<long long> nanos{0};
    double total_calls = 0;
    for (auto _ : state) {
        timed_round(state, kPollers, [&](std::atomic<int>& left, std::promise<void>& done) {
            return [](state::SharedSetupStatus s, std::atomic<int>& left, std::promise<void>& done,
                      std::atomic<long long>& nanos) -> rt::Task<void> {
                for (int i = 0; i < kCalls; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(state::get_setup_status(s).dump());
                    nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
                    co_await rt::sleep(std::chrono::milliseconds(1));
                }
                if (left.fetch_sub(1) == 1) done.set_value();
            }(status, left, done, nanos);
        });
        total_calls += kPollers * kCalls;
    }
    state.counters["us_per_call"] = static_cast<double>(nanos.load()) / 1e3 / total_calls;
}
BENCHMARK(BM_GetSetupStatus10PacedPollers)->UseManualTime()->Unit(benchmark::kMillisecond);

// One caller alone, for comparison with the concurrent case.
void BM_GetSetupStatusAlone(benchmark::State& state) {
    state::SharedSetupStatus status(busy_record());
    const int calls = 1000;
    double seconds = 0;
    double total_calls = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rt::block_on(
            [](state::SharedSetupStatus s, int n) -> rt::Task<void> {
                for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(state::get_setup_status(s).dump());
                co_return;
            }(status, calls),
            std::chrono::seconds(60));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        total_calls += calls;
    }
    state.counters["us_per_call"] = seconds * 1e6 / total_calls;
}
BENCHMARK(BM_GetSetupStatusAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
    const state::SetupStatus record = busy_record();
    for (auto _ : state) {
        state::SetupStatus copy = record;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

void BM_SetupStatusJson(benchmark::State& state) {
    const state::SetupStatus record = busy_record();
    for (auto _ : state) benchmark::DoNotOptimize(state::setup_status_json(record).dump());
}
BENCHMARK(BM_SetupStatusJson)->Unit(benchmark::kMicrosecond);

// The baseline: the same record built inline into nlohmann::ordered_json, dumped.
void BM_NlohmannDump(benchmark::State& state) {
    const state::SetupStatus s = busy_record();
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    for (auto _ : state) {
        nlohmann::ordered_json j;
        j["phase"] = s.phase;
        j["detail"] = s.detail;
        j["ollama_ready"] = s.ollama_ready;
        j["server_ready"] = s.server_ready;
        j["model_ready"] = s.model_ready;
        j["error"] = opt(s.error);
        j["source"] = s.source;
        j["download_done"] = s.download_done;
        j["download_total"] = s.download_total;
        j["download_eta_secs"] = s.download_eta_secs ? nlohmann::ordered_json(*s.download_eta_secs) : nlohmann::ordered_json();
        j["model"] = s.model;
        j["download_error"] = opt(s.download_error);
        j["ram_gb"] = s.ram_gb;
        benchmark::DoNotOptimize(j.dump());
    }
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return zefo::bench::run_judged(argc, argv, 5, [](const zefo::bench::Medians& m) {
        const double ten = m.counter("BM_GetSetupStatus10Pollers/1000/manual_time", "us_per_call");
        const double alone = m.counter("BM_GetSetupStatusAlone/manual_time", "us_per_call");
        const double paced = m.counter("BM_GetSetupStatus10PacedPollers/manual_time", "us_per_call");
        zefo::bench::report("get_setup_status, 10 pollers in a tight loop, per call", ten, alone, "us",
                            "<= 20 us (baseline: one caller)", ten > 0 && ten <= 20);
        zefo::bench::report("get_setup_status, 10 pollers every 1 ms, per call", paced, alone, "us", "<= 20 us",
                            paced > 0 && paced <= 20);
    });
}

