// Spawn-and-wait of /bin/true: through our process layer against a bare
// posix_spawn + waitpid, side by side in one run.
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include <benchmark/benchmark.h>

#include "gbench_report.hpp"

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

// Declared for posix_spawn, which hands this process's environment to each child.
extern char** environ;

namespace {

void BM_SpawnWait_PosixSpawn(benchmark::State& state) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        // posix_spawn reports failure through its return value; the run stops with an error rather
        // than timing iterations that spawned nothing.
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        // Reaping every child before the next iteration keeps exited children from piling up as
        // zombies.
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
// Wall time, because the child's run and the blocking wait are not this thread's CPU time; main
// reads the "/real_time" names this produces.
BENCHMARK(BM_SpawnWait_PosixSpawn)->UseRealTime();

// Our layer, awaited on an io_context run by the benchmark thread.
void BM_SpawnWait_Ours(benchmark::State& state) {
    zefo::platform::SpawnOptions o;
    o.program = "/bin/true";
    boost::asio::io_context ioc;
    for (auto _ : state) {
        auto child = zefo::platform::spawn(o);
        if (!child) {
            state.SkipWithError(child.error().message.c_str());
            break;
        }
        int code = -1;
        // The lambda holds `code` and `child` by reference; they outlive it because ioc.run()
        // below returns only once the coroutine has finished.
        boost::asio::co_spawn(
            ioc, [&]() -> zefo::rt::Task<void> { code = co_await child->wait(); }, boost::asio::detached);
        ioc.run();
        // run() leaves the context stopped once it runs out of work; without restart() the next
        // iteration's run() would return at once and the coroutine would never run.
        ioc.restart();
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_SpawnWait_Ours)->UseRealTime();

// Our layer awaited from the shared runtime, as the shell's tasks do.
void BM_SpawnWait_OursOnRuntime(benchmark::State& state) {
    zefo::platform::SpawnOptions o;
    o.program = "/bin/true";
    for (auto _ : state) {
        // spawn() runs inside the task, so the spawn is timed from the runtime too; a failed spawn
        // yields -1 rather than an error.
        auto code = zefo::rt::block_on(
            [&]() -> zefo::rt::Task<int> {
                auto child = zefo::platform::spawn(o);
                if (!child) co_return -1;
                co_return co_await child->wait();
            }(),
            std::chrono::seconds(10));
        benchmark::DoNotOptimize(code);
    }
}
BENCHMARK(BM_SpawnWait_OursOnRuntime)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zefo::bench::run_judged(argc, argv, 5, [](const zefo::bench::Medians& m) {
        const double bare = m.ns("BM_SpawnWait_PosixSpawn/real_time");
        const double ours = m.ns("BM_SpawnWait_Ours/real_time");
        const double on_rt = m.ns("BM_SpawnWait_OursOnRuntime/real_time");
        const double r = m.ratio("BM_SpawnWait_Ours/real_time", "BM_SpawnWait_PosixSpawn/real_time");
        // Benchmark times are in ns, and dividing by 1e6 gives ms (1.4e6 ns is 1.4 ms); `r > 0`
        // keeps a ratio of 0 from counting as met.
        zefo::bench::report("spawn and wait /bin/true", ours / 1e6, bare / 1e6, "ms", "<= 1.2x posix_spawn+waitpid",
                            r > 0 && r <= 1.2, r);
        zefo::bench::report("spawn and wait /bin/true, awaited on the runtime", on_rt / 1e6, bare / 1e6, "ms", "-", true,
                            m.ratio("BM_SpawnWait_OursOnRuntime/real_time", "BM_SpawnWait_PosixSpawn/real_time"));
    });
}

