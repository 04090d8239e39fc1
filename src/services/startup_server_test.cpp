// The server phase of the start-up sequence against the backend stand-in and
// scripted HTTP servers on 127.0.0.1.
#include <thread>

#include "services/launch_command.hpp"
#include "services/test_support_startup.hpp"
#include "services/startup_texts.hpp"
#include "state/backend_port.hpp"
#include "state/data_home.hpp"
#include "state/private_mode.hpp"

namespace zefo::services::testing {
namespace {

using models::testing::HttpConn;
using models::testing::HttpRequest;
using models::testing::TestHttpServer;

// The tests rely on StartupFixture for opts_, status_, manager_, phase_input, run_phase, snapshot,
// port() and the backend start records; each test configures opts_ before it calls run_phase.
class ServerPhase : public StartupFixture {};

// A reply whose status line and headers arrive at once and whose body never
// ends (until the client goes away, at most 10 s).
void endless_body(HttpConn& c, int status) {
    // The status line and headers are sent first, so a client that reads only the status can
    // decide without waiting for the body.
    c.head(status);
    // One byte every 50 ms, stopping early when write fails (client gone) or after 200 writes, so
    // the body lasts at most 200 × 50 ms = 10 s.
    for (int i = 0; i < 200 && c.write("."); ++i) std::this_thread::sleep_for(50ms);
}

// With cloud keys returned in a fixed order and a resolved model, the phase reaches "ready". The
// backend's single recorded start shows its serve arguments, its working directory and its
// environment.
TEST_F(ServerPhase, StartsTheBackendWithItsArgumentsAndEnvironment) {
    opts_.cloud_keys = [] { return EnvPairs{{"ANTHROPIC_API_KEY", "a-key"}, {"OPENAI_API_KEY", "o-key"}}; };
    auto in = phase_input();
    in.backend_model = "qwen3.5:4b:latest";
    run_phase(in);
    const auto s = snapshot();
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.detail, "Tudo pronto.");
    EXPECT_TRUE(s.server_ready);
    EXPECT_FALSE(s.ollama_ready);  // the server phase alone does not claim the engine
    EXPECT_EQ(s.error, std::nullopt);

    // start_records reads the backend's start log; exactly one entry means the phase started it
    // once.
    const auto starts = start_records(backend_record_);
    ASSERT_EQ(starts.size(), 1u);
    const auto argv = starts[0].at("argv").get<std::vector<std::string>>();
    // argv[0] is the executable path, so the comparison skips it; the resolved model takes the
    // place of the value after "--model".
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"serve", "--port", std::to_string(port()), "--engine", "ollama", "--model",
                                        "qwen3.5:4b:latest", "--agent", "orchestrator"}));
    EXPECT_EQ(starts[0].at("cwd"), state::home_dir());
    EXPECT_EQ(env_value(starts[0], "OPENAI_API_KEY"), "o-key");
    // env_index gives a variable's position, so this checks that the keys keep the order in which
    // cloud_keys returned them.
    EXPECT_LT(env_index(starts[0], "ANTHROPIC_API_KEY"), env_index(starts[0], "OPENAI_API_KEY"));
    EXPECT_EQ(env_index(starts[0], "ZEFO_SERVE_UI"), -1);  // not private
    // The started backend is registered with the manager, which is where backend_pid reads it
    // from.
    EXPECT_TRUE(backend_pid().has_value());
}

// A listener holds the configured port. In private mode the phase moves to another port, passes
// that port to the backend and gives it the generated API key with the UI turned off.
TEST_F(ServerPhase, PrivateModeHandsTheGeneratedKeyAndMovesOffABusyPort) {
    Listener busy(port());
    ASSERT_TRUE(busy.ok());
    run_phase(phase_input(/*is_private=*/true));
    EXPECT_EQ(snapshot().phase, "ready");
    // port() reads the port after the run, so it shows the port the phase moved to.
    EXPECT_NE(port(), busy.port());
    const auto starts = start_records(backend_record_);
    ASSERT_EQ(starts.size(), 1u);
    // argv[3] is the port: [0] is the executable, [1] "serve" and [2] "--port".
    EXPECT_EQ(starts[0].at("argv")[3], std::to_string(port()));
    EXPECT_EQ(env_value(starts[0], "ZEFO_API_KEY"), state::generated_api_key());
    EXPECT_EQ(env_value(starts[0], "ZEFO_SERVE_UI"), "0");
}

// model_args ends in "--model" with no value, so apply_backend_model returns false; the phase
// writes the warning to stderr and still reaches "ready".
TEST_F(ServerPhase, ModelArgumentThatCannotBeApplied) {
    auto in = phase_input();
    in.model_args = {"--engine", "ollama", "--agent", "orchestrator", "--model"};
    in.backend_model = "x";
    ::testing::internal::CaptureStderr();
    run_phase(in);
    const auto err = ::testing::internal::GetCapturedStderr();
    // The expected prefix stops after "--engine", so the rest of the argument list need not be
    // spelled out.
    EXPECT_NE(err.find("Warning: resolved model \"x\" could not be applied; '--model <value>' not found in serve "
                       "args [\"serve\", \"--port\", \"" +
                       std::to_string(port()) + "\", \"--engine\""),
              std::string::npos)
        << err;
    EXPECT_EQ(snapshot().phase, "ready");
}

TEST_F(ServerPhase, ReuseKeptAndReuseFailed) {
    // A first run leaves its backend behind.
    run_phase(phase_input());
    const auto first = backend_pid();
    ASSERT_TRUE(first);

    auto kept = phase_input();
    // reused asks the phase to keep the backend that the previous run left behind, as long as it
    // still answers.
    kept.reused = true;
    run_phase(kept);
    EXPECT_EQ(snapshot().phase, "ready");
    EXPECT_EQ(backend_pid(), first);
    EXPECT_EQ(start_records(backend_record_).size(), 1u);  // nothing new started

    // The kept backend stops answering: it is stopped and a new one started.
    {
        // SIGSTOP freezes the kept backend, so it stays alive but stops answering; that is the
        // case where reuse must fail and the phase must replace it.
        auto m = models::testing::run_task(manager_.lock());
        ::kill(*m->backend_child->pid(), SIGSTOP);
    }
    run_phase(kept);
    EXPECT_EQ(snapshot().phase, "ready");
    EXPECT_NE(backend_pid(), first);
    EXPECT_EQ(start_records(backend_record_).size(), 2u);
    // Replacing the frozen backend also removed its whole process group.
    EXPECT_TRUE(group_gone(*first));
}

// A server that answers 200 on the backend port is adopted. It takes exactly two requests, nothing
// is started, and both ready flags are set.
TEST_F(ServerPhase, AdoptsAServerThatAnswersTwice) {
    TestHttpServer foreign([](const HttpRequest&, HttpConn& c) { c.reply(200, "{}"); });
    state::backend_port().store(foreign.port());
    run_phase(phase_input());
    const auto s = snapshot();
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.detail, "Conectado ao servidor que já estava aberto na porta " + std::to_string(foreign.port()) + ".");
    EXPECT_TRUE(s.ollama_ready);
    EXPECT_TRUE(s.server_ready);
    EXPECT_EQ(foreign.request_count(), 2);
    EXPECT_FALSE(backend_pid());
    EXPECT_TRUE(start_records(backend_record_).empty());
}

TEST_F(ServerPhase, ForeignServerWithAnEndlessBodyIsAdopted) {
    // Adoption must not wait for a body that never ends; reading it would block for up to 10 s.
    TestHttpServer foreign([](const HttpRequest&, HttpConn& c) { endless_body(c, 200); });
    state::backend_port().store(foreign.port());
    run_phase(phase_input());
    EXPECT_EQ(snapshot().phase, "ready");
    EXPECT_EQ(snapshot().error, std::nullopt);
    EXPECT_EQ(foreign.request_count(), 2);
    EXPECT_TRUE(start_records(backend_record_).empty());
}

// Calls wait_backend_ready directly. The outer block_on wait of 10 s is longer than any of the
// scripted replies.
TEST_F(ServerPhase, ReadinessTakesTheStatusWithoutTheBody) {
    TestHttpServer healthy([](const HttpRequest&, HttpConn& c) { endless_body(c, 200); });
    auto outcome = rt::block_on(wait_backend_ready(healthy.base() + "/health", manager_, 3s, 1s, 0ms), 10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ReadinessOutcome::Kind::Healthy);

    // A 503 body is read, for the user; one that never ends counts as empty.
    TestHttpServer loading([](const HttpRequest&, HttpConn& c) { c.reply(503, " still loading ", "Unavailable"); });
    outcome = rt::block_on(wait_backend_ready(loading.base() + "/health", manager_, 3s, 1s, 0ms), 10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ReadinessOutcome::Kind::EngineNotReady);
    // The 503 body comes back exactly as sent, spaces included; trimming happens only when the
    // text is appended as technical details.
    EXPECT_EQ(outcome->text, " still loading ");
    TestHttpServer stuck([](const HttpRequest&, HttpConn& c) { endless_body(c, 503); });
    outcome = rt::block_on(wait_backend_ready(stuck.base() + "/health", manager_, 3s, 500ms, 0ms), 10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ReadinessOutcome::Kind::EngineNotReady);
    // A 503 body that never ends yields empty text instead of blocking the readiness check.
    EXPECT_EQ(outcome->text, "");
}

// Each row puts a foreign server on the backend port. A 503 gives the not-ready text; any other
// failure, here 404, gives the generic text with its status and the lookup command. The phase
// stays at "server".
TEST_F(ServerPhase, ForeignServerFailures) {
    struct Row {
        int status;
        std::string want_start;
    };
    for (const auto& row : {Row{503, "An API server is already running on port "},
                            Row{404, "Port "}}) {
        // The lambda captures row by reference; the server lives only for this iteration, so the
        // reference stays valid.
        TestHttpServer foreign([&](const HttpRequest&, HttpConn& c) { c.reply(row.status, "{}", "Whatever"); });
        state::backend_port().store(foreign.port());
        // A fresh record per row, so an error left by the previous row does not carry over.
        status_ = state::make_shared_setup_status();
        run_phase(phase_input());
        const auto s = snapshot();
        EXPECT_EQ(s.phase, "server");
        ASSERT_TRUE(s.error);
        EXPECT_EQ(*s.error, row.status == 503 ? foreign_server_not_ready_message(foreign.port())
                                              : foreign_server_message(foreign.port(), 404));
        if (row.status == 404) {
            EXPECT_NE(s.error->find("HTTP 404 Not Found)"), std::string::npos);
            EXPECT_TRUE(s.error->ends_with("\n\nTo identify it:\n  ss -ltnp 'sport = :" +
                                           std::to_string(foreign.port()) + "'"));
        }
        // A failing answer ends the probe after one request, unlike the two requests of an adopted
        // server.
        EXPECT_EQ(foreign.request_count(), 1);
    }
    EXPECT_TRUE(start_records(backend_record_).empty());
}

TEST_F(ServerPhase, PortThatCannotBeBound) {
    // Something holds the port but speaks no HTTP: the probe gives up and
    // the bind test names the port.
    Listener holder(port());
    ASSERT_TRUE(holder.ok());
    run_phase(phase_input());
    const auto s = snapshot();
    ASSERT_TRUE(s.error);
    // The error equals what check_port_bindable reports for the same port while holder still has
    // it.
    EXPECT_EQ(s.error, check_port_bindable(port()).error().message);
    EXPECT_TRUE(s.error->starts_with("Port " + std::to_string(port()) + " is not available: "));
    EXPECT_TRUE(start_records(backend_record_).empty());
}

// With no installed backend, the phase stops at "server" with the incomplete-install text, keeps
// its starting detail and starts nothing.
TEST_F(ServerPhase, NoInstalledBackend) {
    opts_.installed_backend = [] { return std::optional<fs::path>(); };
    run_phase(phase_input());
    const auto s = snapshot();
    EXPECT_EQ(s.error, "A instalação do Zefo está incompleta: falta o servidor do Zefo. Reinstale o Zefo.");
    EXPECT_EQ(s.phase, "server");
    EXPECT_EQ(s.detail, "Iniciando o servidor...");
    EXPECT_FALSE(backend_pid());
}

// Each start exits with code 1 and an address-in-use line on stderr. In private mode the phase
// retries on new ports, three starts on three different ports, and the error comes from the last
// exit.
TEST_F(ServerPhase, AddressInUseInPrivateModeMovesThePortTwice) {
    const std::string said = "ERROR: [Errno 98] error while attempting to bind: address already in use";
    opts_.backend_env.emplace_back("ZEFO_STANDIN_EXIT_CODE", "1");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_STDERR", said);
    run_phase(phase_input(/*is_private=*/true));
    const auto starts = start_records(backend_record_);
    ASSERT_EQ(starts.size(), 3u);
    std::vector<std::string> ports;
    for (const auto& st : starts) ports.push_back(st.at("argv")[3]);
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_NE(ports[1], ports[2]);
    EXPECT_NE(ports[0], ports[2]);
    // After the retries, port() holds the last port that was tried.
    EXPECT_EQ(ports[2], std::to_string(port()));
    const auto s = snapshot();
    EXPECT_EQ(s.error, backend_exited_message(1, startup_checklist_for(true, port()), said));
    EXPECT_EQ(s.phase, "server");
}

// The same exit outside private mode is not retried: one start, and the error is set at once.
TEST_F(ServerPhase, AddressInUseOutsidePrivateModeEndsAtOnce) {
    opts_.backend_env.emplace_back("ZEFO_STANDIN_EXIT_CODE", "1");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_STDERR", "Address already in use");
    run_phase(phase_input());
    EXPECT_EQ(start_records(backend_record_).size(), 1u);
    EXPECT_EQ(snapshot().error,
              backend_exited_message(1, startup_checklist_for(false, port()), "Address already in use"));
}

// The stderr text is padded with newlines and spaces; the details show it trimmed to "fatal: no
// model", after the two-item checklist that names the port.
TEST_F(ServerPhase, EarlyExitWithCodeAndTail) {
    opts_.backend_env.emplace_back("ZEFO_STANDIN_EXIT_CODE", "3");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_STDERR", "\n  fatal: no model  \n");
    run_phase(phase_input());
    EXPECT_EQ(snapshot().error,
              "O servidor do Zefo fechou antes de ficar pronto (código 3). Confira:\n1. Nenhum outro programa está "
              "usando a porta " +
                  std::to_string(port()) +
                  "\n2. A instalação do Zefo está completa (reinstale o Zefo se continuar)\n\nDetalhes técnicos:\n"
                  "fatal: no model");

    // Code 1 with nothing on stderr: no technical details.
    opts_.backend_env = {{"ZEFO_STANDIN_EXIT_CODE", "1"}};
    // A fresh record, so the first half's error cannot satisfy the second half's checks.
    status_ = state::make_shared_setup_status();
    run_phase(phase_input());
    EXPECT_EQ(snapshot().error, backend_exited_message(1, startup_checklist_for(false, port()), ""));
    // With empty stderr, append_technical_details adds no section at all.
    EXPECT_EQ(snapshot().error->find("Detalhes"), std::string::npos);
}

// A very long load time keeps the backend loading past the readiness wait, so the phase reports
// that the model did not load, with the trimmed load body as details.
TEST_F(ServerPhase, ModelNotLoadedWithBodyDetails) {
    opts_.backend_env.emplace_back("ZEFO_STANDIN_LOAD_MS", "100000000");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_LOAD_BODY", "  loading  ");
    run_phase(phase_input());
    const auto s = snapshot();
    EXPECT_EQ(s.error,
              "O servidor do Zefo abriu, mas o modelo de IA não carregou. Saia do Zefo pelo ícone dele (Sair do "
              "Zefo) e abra de novo. Se continuar, escreva para " +
                  std::string(kSupportEmail) + " contando o que aparece aqui.\n\nDetalhes técnicos:\nloading");
    EXPECT_TRUE(backend_pid().has_value());  // left running and registered
}

// The backend answers 500 for its first 600 ms and then becomes healthy; the phase keeps checking
// and ends at "ready".
TEST_F(ServerPhase, FailureStatusesUntilHealthy) {
    opts_.backend_env.emplace_back("ZEFO_STANDIN_LOAD_MS", "600");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_LOAD_STATUS", "500");
    run_phase(phase_input());
    EXPECT_EQ(snapshot().phase, "ready");
}

// A shortened limit and request timeout make the phase time out quickly. The text still says 10
// minutes because backend_timed_out_message fixes that wording whatever the limit.
TEST_F(ServerPhase, TimesOutWithAShortenedLimit) {
    opts_.ready_limit = 600ms;
    opts_.ready_request_timeout = 200ms;
    opts_.backend_env.emplace_back("ZEFO_STANDIN_SILENT", "1");
    opts_.backend_env.emplace_back("ZEFO_STANDIN_SPAWN_CHILD", "1");
    run_phase(phase_input());
    const auto s = snapshot();
    ASSERT_TRUE(s.error);
    EXPECT_TRUE(s.error->starts_with("O Zefo não terminou de iniciar em 10 minutos. Confira:\n1. ")) << *s.error;
    // The tail holds the grandchild's pid line that the stand-in printed.
    EXPECT_NE(s.error->find("\n\nDetalhes técnicos:\n"), std::string::npos);
    EXPECT_EQ(s.phase, "server");
    EXPECT_TRUE(backend_pid().has_value());  // still running, stopped by TearDown with its grandchild
}

}  // namespace
}  // namespace zefo::services::testing
