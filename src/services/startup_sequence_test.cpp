// The whole start-up sequence with both stand-ins: the engine, the model
// step, custom servers, the commands and the process table afterwards.
#include <thread>

#include "models/default_model.hpp"
#include "services/test_support_startup.hpp"
#include "services/startup_texts.hpp"
#include "services/stop.hpp"
#include "state/data_home.hpp"
#include "state/inference_config.hpp"

namespace zefo::services::testing {
namespace {

using models::testing::HttpConn;
using models::testing::HttpRequest;
using models::testing::TestHttpServer;

class Sequence : public StartupFixture {
protected:
    // The list goes into the engine's environment as ZEFO_STANDIN_MODELS; the cases pass it
    // comma-separated.
    void install_models(const std::string& list) { opts_.engine_env.emplace_back("ZEFO_STANDIN_MODELS", list); }
    void configure(const state::InferenceConfig& c) { ASSERT_TRUE(state::save_inference_config(c)); }
    // Returns the arguments of the latest backend start record, or none when the backend was never
    // started.
    std::vector<std::string> backend_argv() {
        const auto starts = start_records(backend_record_);
        if (starts.empty()) return {};
        return starts.back().at("argv").get<std::vector<std::string>>();
    }
    std::string model_arg() {
        const auto argv = backend_argv();
        // The loop stops one short of the end, so a trailing --model with no value is ignored.
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "--model") return argv[i + 1];
        return {};
    }
    // The process groups of the running engine and back end.
    std::vector<int> child_groups() {
        auto m = models::testing::run_task(manager_.lock());
        // Both children must be recorded; each child's pid is taken as its process group id.
        return {*m->engine_child->pid(), *m->backend_child->pid()};
    }
    ::testing::AssertionResult wait_until(auto pred, std::string_view what) {
        // Polls status snapshots until pred holds, with `what` naming the condition being awaited.
        return testing::eventually([&] { return pred(snapshot()); }, what);
    }
};

// With qwen3.5:4b already installed and 16 GB measured, the automatic choice is found, saved into
// the config and passed to the backend, and the engine is started once with its host and
// keep-alive set.
TEST_F(Sequence, InstalledAutomaticModelIsFoundAndKept) {
    install_models("qwen3.5:4b");  // the choice for 16 GB
    run_sequence();
    const auto s = snapshot();
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.detail, "Tudo pronto.");
    EXPECT_TRUE(s.ollama_ready && s.server_ready && s.model_ready);
    EXPECT_EQ(s.model, "qwen3.5:4b");
    EXPECT_EQ(s.source, "ollama");
    EXPECT_EQ(s.ram_gb, 16.0);
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(model_arg(), "qwen3.5:4b");
    EXPECT_EQ(state::load_inference_config().model, "qwen3.5:4b");  // later runs treat it as chosen

    const auto engine = start_records(engine_record_);
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0].at("argv")[1], "serve");
    EXPECT_EQ(env_value(engine[0], "OLLAMA_HOST"), "127.0.0.1:" + std::to_string(opts_.engine_port));
    EXPECT_EQ(env_value(engine[0], "OLLAMA_KEEP_ALIVE"), "30m");

    // A second run keeps both children: no new engine, no new backend.
    status_ = state::make_shared_setup_status();
    // A fresh record but the same manager: the second run finds both children alive and starts
    // neither again.
    run_sequence();
    EXPECT_EQ(snapshot().phase, "ready");
    EXPECT_EQ(start_records(engine_record_).size(), 1u);
    EXPECT_EQ(start_records(backend_record_).size(), 1u);
}

// The configured model is not installed, so an installed chat model is used instead and
// nomic-embed-text is passed over; the saved choice is left as it was.
TEST_F(Sequence, ExplicitModelFallsBackToAnotherInstalledChatModel) {
    install_models("nomic-embed-text,llama3.2");
    state::InferenceConfig c;
    c.model = "mistral";
    configure(c);
    run_sequence();
    const auto s = snapshot();
    EXPECT_EQ(s.phase, "ready");
    // The bare name comes back with its :latest tag.
    EXPECT_EQ(s.model, "llama3.2:latest");
    EXPECT_TRUE(s.model_ready);
    EXPECT_EQ(model_arg(), "llama3.2:latest");
    EXPECT_EQ(state::load_inference_config().model, "mistral");  // the user's choice stays
}

// With no model installed, the default is downloaded in the background, and the run reaches ready
// before the download ends.
TEST_F(Sequence, MissingModelIsDownloadedWhileTheBackendStarts) {
    opts_.engine_env.emplace_back("ZEFO_STANDIN_PULL_TOTAL", "2000000");
    opts_.engine_env.emplace_back("ZEFO_STANDIN_PULL_SPEED", "2000000");
    run_sequence();
    auto s = snapshot();
    EXPECT_EQ(s.phase, "ready");  // the backend did not wait for the download
    EXPECT_EQ(model_arg(), "qwen3.5:4b");
    bool saw_eta = false;
    // Records whether an ETA was ever seen alongside the full total while waiting for model_ready.
    EXPECT_TRUE(wait_until([&](const state::SetupStatus& st) {
        if (st.download_eta_secs && st.download_total == 2000000) saw_eta = true;
        return st.model_ready;
    }, "the model to be ready"));
    EXPECT_TRUE(saw_eta);
    EXPECT_TRUE(testing::eventually([] { return !models::model_task_running(); }, "the model task to end"));
    s = snapshot();
    EXPECT_EQ(s.model, "qwen3.5:4b");
    EXPECT_EQ(s.download_error, std::nullopt);
    // Once the download has finished, the progress figures are cleared back to zero.
    EXPECT_EQ(s.download_total, 0u);
}

// With an engine program that does not exist, the wait gives up after 300 ms with the
// engine-not-started text and the backend is never launched; without an installed backend, the
// text becomes the install hint instead.
TEST_F(Sequence, EngineThatNeverAnswers) {
    opts_.find_engine = [](const std::string&) { return std::string("/nonexistent/ollama"); };
    opts_.engine_wait = 300ms;
    run_sequence();
    auto s = snapshot();
    EXPECT_EQ(s.error, engine_not_started_message());
    EXPECT_EQ(s.phase, "ollama");
    EXPECT_EQ(s.detail, "Iniciando o motor de IA...");
    EXPECT_TRUE(start_records(backend_record_).empty());

    opts_.installed_backend = [] { return std::optional<fs::path>(); };
    status_ = state::make_shared_setup_status();
    run_sequence();
    s = snapshot();
    EXPECT_EQ(s.error, ollama_missing_message());
    EXPECT_EQ(s.error, "O Ollama não iniciou. Instale em https://ollama.com/download e abra o Zefo de novo.");
}

// In private mode, with both ports of a two-port range held by listeners, the port move fails
// before the engine step and the phase stays at starting.
TEST_F(Sequence, PrivateModeWithEveryPortTaken) {
    opts_.private_mode = true;
    opts_.last_backend_port = static_cast<std::uint16_t>(opts_.first_backend_port + 1);
    Listener a(opts_.first_backend_port), b(opts_.last_backend_port);
    ASSERT_TRUE(a.ok() && b.ok());
    run_sequence();
    const auto s = snapshot();
    EXPECT_EQ(s.error, no_free_port_message(opts_.first_backend_port, opts_.last_backend_port));
    EXPECT_EQ(s.phase, "starting");
    EXPECT_TRUE(start_records(engine_record_).empty());
}

// A custom server that answers 404 still counts as reached. The host is saved with its trailing
// slashes as given, the request still goes to /v1/models, and the backend gets the configured
// engine and model as its last six arguments.
TEST_F(Sequence, CustomServerReached) {
    TestHttpServer custom([](const HttpRequest&, HttpConn& c) { c.reply(404, "{}", "Not Found"); });
    state::InferenceConfig c;
    c.kind = state::InferenceKind::Custom;
    c.host = custom.base() + "///";
    c.engine = "lmstudio";
    c.model = "local-model";
    configure(c);
    run_sequence();
    const auto s = snapshot();
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.source, "custom");
    EXPECT_TRUE(s.ollama_ready && s.model_ready && s.server_ready);
    EXPECT_EQ(custom.requests().at(0).path, "/v1/models");
    EXPECT_NE(testing::read_file(state::data_home() / "config.toml").find(custom.base() + "///"), std::string::npos);
    const auto argv = backend_argv();
    EXPECT_EQ(std::vector<std::string>(argv.end() - 6, argv.end()),
              (std::vector<std::string>{"--engine", "lmstudio", "--model", "local-model", "--agent", "orchestrator"}));
    EXPECT_TRUE(start_records(engine_record_).empty());  // no local engine
}

TEST_F(Sequence, CustomServerWithAnEndlessBodyCountsAsReached) {
    // Sends a 404 head and then trickles dots for up to ten seconds (200 writes, 50 ms apart); the
    // single request shows that no retry was made.
    TestHttpServer custom([](const HttpRequest&, HttpConn& c) {
        c.head(404, "Not Found");
        for (int i = 0; i < 200 && c.write("."); ++i) std::this_thread::sleep_for(50ms);
    });
    state::InferenceConfig c;
    c.kind = state::InferenceKind::Custom;
    c.host = custom.base();
    configure(c);
    run_sequence();
    EXPECT_EQ(snapshot().error, std::nullopt);
    EXPECT_EQ(snapshot().phase, "ready");
    EXPECT_EQ(custom.request_count(), 1);
}

// When nothing listens on the port, the run ends in the model phase with the unreachable text.
// With no host at all, the detail shows an empty address and the text names the missing address,
// and by the end no backend has started.
TEST_F(Sequence, CustomServerUnreachableOrUnset) {
    state::InferenceConfig c;
    c.kind = state::InferenceKind::Custom;
    c.host = "http://127.0.0.1:" + std::to_string(models::testing::free_port());
    configure(c);
    run_sequence();
    auto s = snapshot();
    EXPECT_EQ(s.error, custom_server_unreachable_message(*c.host));
    EXPECT_EQ(s.phase, "model");
    EXPECT_EQ(s.detail, "Conectando a " + *c.host + "...");

    c.host.reset();
    configure(c);
    status_ = state::make_shared_setup_status();
    run_sequence();
    s = snapshot();
    EXPECT_EQ(s.detail, "Conectando a ...");
    EXPECT_NE(s.error->find("(nenhum endereço configurado)"), std::string::npos);
    EXPECT_TRUE(start_records(backend_record_).empty());
}

TEST_F(Sequence, StopBackendLeavesNoProcessBehind) {
    install_models("qwen3.5:4b");
    opts_.engine_env.emplace_back("ZEFO_STANDIN_SPAWN_CHILD", "1");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_SPAWN_CHILD", "1");
    run_sequence();
    ASSERT_EQ(snapshot().phase, "ready");
    const std::vector<int> groups = child_groups();
    // Each group holds at least the child and its grandchild.
    for (int g : groups) EXPECT_GE(group_members(g).size(), 2u);  // each with its grandchild
    models::testing::run_task(stop_backend(manager_));
    for (int g : groups) EXPECT_TRUE(group_gone(g));
    {
        auto m = models::testing::run_task(manager_.lock());
        EXPECT_FALSE(m->engine_child || m->backend_child);
    }
    EXPECT_EQ(snapshot().phase, "ready");  // the record keeps the last run
}

TEST_F(Sequence, ExitPathLeavesNoProcessBehind) {
    install_models("qwen3.5:4b");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_SPAWN_CHILD", "1");
    run_sequence();
    ASSERT_EQ(snapshot().phase, "ready");
    const std::vector<int> groups = child_groups();
    // The exit path, given a 10 s limit, must likewise leave no group behind.
    EXPECT_TRUE(rt::block_on(stop_services_async(manager_), 10s));
    for (int g : groups) EXPECT_TRUE(group_gone(g));
}

// start_backend resets phase, detail and error but keeps source, and a second call made while the
// run waits on the held manager lock changes nothing.
TEST_F(Sequence, StartBackendResetsAndJoinsARunUnderWay) {
    install_models("qwen3.5:4b");
    set_startup_options(opts_);
    {
        auto s = models::testing::run_task(status_.lock());
        s->source = "custom";
        s->error = "old failure";
        s->phase = "server";
    }
    // Holding the manager keeps the run at its first step.
    auto held = models::testing::run_task(manager_.lock());
    models::testing::run_task(start_backend(manager_, status_, nullptr));
    auto s = snapshot();
    EXPECT_EQ(s.phase, "starting");
    EXPECT_EQ(s.detail, "Iniciando...");
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.source, "custom");
    // A second call while the run is under way changes nothing.
    EXPECT_TRUE(startup_run_active());
    {
        auto g = models::testing::run_task(status_.lock());
        g->detail = "marker";
    }
    models::testing::run_task(start_backend(manager_, status_, nullptr));
    // The marker survives, so the second call did not reset the record.
    EXPECT_EQ(snapshot().detail, "marker");
    // Releasing the lock lets the run go on to ready, with one engine and one backend started.
    held.unlock();
    EXPECT_TRUE(testing::eventually([] { return !startup_run_active(); }, "the start-up run to end"));
    EXPECT_EQ(snapshot().phase, "ready");
    EXPECT_EQ(start_records(engine_record_).size(), 1u);
    EXPECT_EQ(start_records(backend_record_).size(), 1u);
}

// Counts the news the runs give the shell.
struct CountingEvents : state::ShellEvents {
    std::atomic<int> ready{0}, failed{0}, start_runs{0};
    // Ready and failed runs are counted separately.
    void startup_finished(bool is_ready) override { ++(is_ready ? ready : failed); }
    void start_run_finished() override { ++start_runs; }
};

// A start_backend run reports both its ready finish and its start-run end, while a plain
// startup_task run that fails reports only the failure.
TEST_F(Sequence, TheShellHearsOfEachRunsEnd) {
    install_models("qwen3.5:4b");
    set_startup_options(opts_);
    auto events = std::make_shared<CountingEvents>();
    models::testing::run_task(start_backend_task(manager_, status_, events), std::chrono::seconds(30));
    EXPECT_EQ(events->ready, 1);
    EXPECT_EQ(events->start_runs, 1);

    // A failed run does not refresh the widget.
    opts_.installed_backend = [] { return std::optional<fs::path>(); };
    set_startup_options(opts_);
    // The backend is stopped first so the second run cannot reuse it and must fail for want of an
    // installed backend.
    models::testing::run_task(stop_backend(manager_));
    status_ = state::make_shared_setup_status();
    models::testing::run_task(startup_task(manager_, status_, events), std::chrono::seconds(30));
    EXPECT_TRUE(snapshot().error.has_value());
    EXPECT_EQ(events->ready, 1);
    EXPECT_EQ(events->failed, 1);
    EXPECT_EQ(events->start_runs, 1);  // only start_backend's runs end with it
}

}  // namespace
}  // namespace zefo::services::testing
