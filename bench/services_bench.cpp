// get_setup_status as the interface drives it (many polls, some at once),
// the value written as the bridge writes it: each caller's latency (p50 and
// p99 of every call) with ten callers at once against one caller alone, and
// the two costs a call is made of: copying the record and writing JSON.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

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

// Every call's latency in one benchmark run, from all of its callers.
class Latencies {
  public:
    void add(const std::vector<double>& us) {
        std::lock_guard lk(m_);
        us_.insert(us_.end(), us.begin(), us.end());
    }
    // Sets the counters p50_us and p99_us of the run.
    void report(benchmark::State& state) {
        std::lock_guard lk(m_);
        std::sort(us_.begin(), us_.end());
        auto at = [&](double p) {
            return us_.empty() ? 0.0 : us_[std::min(us_.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us_.size())))];
        };
        state.counters["p50_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
    }

  private:
    std::mutex m_;
    std::vector<double> us_;
};

// One caller's task: `calls` calls of get_setup_status, each timed, with
// `pause` between them (none: a tight loop). Counts `left` down and sets
// `done` when it is the last.
rt::Task<void> poller(state::SharedSetupStatus s, int calls, std::chrono::milliseconds pause, Latencies& out,
                                            std::atomic<int>& left, std::promise<void>& done) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(state::get_setup_status(s).dump());
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (pause.count() > 0) co_await rt::sleep(pause);
    }
    out.add(us);
    if (left.fetch_sub(1) == 1) done.set_value();
}

// `callers` pollers on the runtime at once, each on a strand of its own;
// the time shown is per round, the counters each call's latency.
void run_pollers(benchmark::State& state, int callers, int calls, std::chrono::milliseconds pause) {
    state::SharedSetupStatus status(busy_record());
    Latencies latencies;
    for (auto _ : state) {
        std::atomic<int> left{callers};
        std::promise<void> done;
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < callers; ++p) rt::spawn(poller(status, calls, pause, latencies, left, done));
        done.get_future().wait();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    latencies.report(state);
}

void BM_GetSetupStatusAlone(benchmark::State& state) { run_pollers(state, 1, 1000, {}); }
BENCHMARK(BM_GetSetupStatusAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetSetupStatus10Pollers(benchmark::State& state) { run_pollers(state, 10, 1000, {}); }
BENCHMARK(BM_GetSetupStatus10Pollers)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each polls every millisecond (calls overlap, as when the windows poll at once).
void BM_GetSetupStatus10PacedPollers(benchmark::State& state) {
    run_pollers(state, 10, 200, std::chrono::milliseconds(1));
}
BENCHMARK(BM_GetSetupStatus10PacedPollers)->UseManualTime()->Unit(benchmark::kMillisecond);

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
        const std::string alone = "BM_GetSetupStatusAlone/manual_time";
        const struct {
            const char* name;
            std::string run;
        } cases[] = {{"10 callers in a tight loop", "BM_GetSetupStatus10Pollers/manual_time"},
                     {"10 callers every 1 ms", "BM_GetSetupStatus10PacedPollers/manual_time"}};
        for (const auto& c : cases) {
            for (const char* p : {"p50_us", "p99_us"}) {
                const double ours = m.counter(c.run, p), base = m.counter(alone, p);
                const double r = m.ratio(c.run, alone, p);
                const bool p50 = std::string(p) == "p50_us";
                zefo::bench::report(std::string("get_setup_status, ") + c.name + ", each call's latency " +
                                        (p50 ? "p50" : "p99") + " (baseline: one caller alone)",
                                    ours, base, "us", p50 ? "<= 20 us" : "-", ours > 0 && ours <= 20, r);
            }
        }
    });
}
