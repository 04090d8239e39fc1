// The start-up sequence from the engine's spawn to "ready", with stand-ins
// that answer at once and the model already installed, against the
// stand-ins' own start-up: both spawned and polled every millisecond until
// they answer.
#include <benchmark/benchmark.h>

#include "gbench_report.hpp"

#include <cstdlib>
#include <filesystem>

#include "models/test_support.hpp"
#include "net/http.hpp"
#include "services/startup.hpp"
#include "services/startup_task.hpp"
#include "services/stop.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zefo;

struct Setup {
    fs::path dir;
    fs::path backend;
    Setup() {
        dir = fs::temp_directory_path() / ("zefo-startup-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "resources" / "backend");
        fs::create_directories(dir / "models");
        backend = dir / "resources" / "backend" / "zefo-backend";
        // create_symlink fails when the path already exists, for example left behind by an earlier
        // run with the same pid.
        fs::remove(backend);
        fs::create_symlink(models::testing::standin_dir() / "zefo-backend", backend);
        ::setenv("ZEFO_HOME", (dir / "data").c_str(), 1);
        ::unsetenv("ZEFO_API_KEY");
    }
    // As a function-local static, this runs at normal program exit and removes the whole tree.
    ~Setup() { fs::remove_all(dir); }
};

// Built once, on first use; both benchmarks call it before spawning anything, so the tree and the
// environment are in place.
Setup& setup() {
    static Setup s;
    return s;
}

// Fresh free ports on every call; first and last backend port are equal, so exactly one port is
// offered, and it is also stored in backend_port().
services::StartupOptions options() {
    services::StartupOptions o;
    o.first_backend_port = models::testing::free_port();
    o.last_backend_port = o.first_backend_port;
    state::backend_port().store(o.first_backend_port);
    o.engine_port = models::testing::free_port();
    o.private_mode = false;
    o.run_cleanup = false;
    o.installed_backend = [] { return std::optional<fs::path>(setup().backend); };
    o.find_engine = [](const std::string&) { return (models::testing::standin_dir() / "ollama").string(); };
    o.memory_gb = [] { return std::optional<double>(16.0); };
    o.cloud_keys = [] { return services::EnvPairs{}; };
    o.engine_env = {{"OLLAMA_MODELS", (setup().dir / "models").string()}, {"ZEFO_STANDIN_MODELS", "qwen3.5:4b"}};
    return o;
}

void BM_SpawnToReady(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        // Only run_startup_sequence is timed; building state and options, reading the phase and
        // stopping the backend are paused.
        state.PauseTiming();
        auto manager = state::make_shared_backend_manager();
        auto status = state::make_shared_setup_status();
        auto o = options();
        state.ResumeTiming();
        const bool finished = rt::block_on(services::run_startup_sequence(manager, status, o), 30s);
        state.PauseTiming();
        std::string phase;
        // If the lock is not taken within 5 s, phase stays empty and the iteration fails below.
        if (auto s = rt::block_on(status.lock(), 5s)) phase = (**s).phase;
        (void)rt::block_on(services::stop_backend(manager), 15s);
        state.ResumeTiming();
        if (!finished || phase != "ready") {
            state.SkipWithError("the sequence did not reach ready");
            break;
        }
    }
}

// Any answer ends the wait; failures retry after 1 ms with no limit here, so the caller's block_on
// timeout bounds the poll.
rt::Task<void> poll_until_answer(std::string url) {
    for (;;) {
        auto r = co_await net::send(net::Request::get(url).timeout(1s));
        if (r) co_return;
        co_await rt::sleep(1ms);
    }
}

void BM_StandinsAlone(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        state.PauseTiming();
        const auto engine_port = models::testing::free_port();
        const auto backend_port = models::testing::free_port();
        platform::SpawnOptions e;
        e.program = models::testing::standin_dir() / "ollama";
        e.args = {"serve"};
        e.env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(engine_port)},
                 {"OLLAMA_MODELS", (setup().dir / "models").string()}};
        platform::SpawnOptions b;
        b.program = setup().backend;
        b.args = {"serve", "--port", std::to_string(backend_port)};
        state.ResumeTiming();
        auto engine = platform::spawn(e);
        (void)rt::block_on(poll_until_answer("http://127.0.0.1:" + std::to_string(engine_port) + "/api/tags"), 10s);
        auto backend = platform::spawn(b);
        (void)rt::block_on(poll_until_answer("http://127.0.0.1:" + std::to_string(backend_port) + "/health"), 10s);
        state.PauseTiming();
        // Each child that spawned is killed with its tree and reaped, untimed, before the next
        // iteration.
        for (auto* c : {&engine, &backend}) {
            if (*c) {
                (*c)->kill_tree();
                (void)rt::block_on((*c)->wait(), 5s);
            }
        }
        state.ResumeTiming();
    }
}

// A fixed iteration count gives the names the "/iterations:10" suffix that main reads.
BENCHMARK(BM_SpawnToReady)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StandinsAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return zefo::bench::run_judged(argc, argv, 5, [](const zefo::bench::Medians& m) {
        const double shell = m.ns("BM_SpawnToReady/iterations:10"), alone = m.ns("BM_StandinsAlone/iterations:10");
        // The sequence's two health waits each begin with a fixed 50 ms pause.
        zefo::bench::report("start-up, spawn to ready with stand-ins", shell / 1e6, alone / 1e6, "ms",
                            "stand-ins' start + the two 50 ms pauses + <= 25 ms", shell > 0 && shell <= alone + 125e6,
                            m.ratio("BM_SpawnToReady/iterations:10", "BM_StandinsAlone/iterations:10"));
    });
}

