#include "models/default_model.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "models/catalogue.hpp"
#include "models/test_support.hpp"

using namespace zefo;
using namespace std::chrono_literals;
using models::testing::EngineStandin;
using models::testing::HttpConn;
using models::testing::HttpRequest;
using models::testing::run_task;
using models::testing::TestHttpServer;
namespace fs = std::filesystem;

namespace {

class DefaultModel : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the process id and the test name, so test processes and
        // successive tests do not share files; remove_all first clears what an earlier run left
        // behind.
        home_ = fs::temp_directory_path() / ("zefo-dm-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / "models");
        // Configuration is read and written under home_/data, which is why inference_file_exists
        // looks there.
        setenv("ZEFO_HOME", (home_ / "data").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZEFO_HOME");
        fs::remove_all(home_);
    }

    // The free-space answer is fixed (100 GB unless given) instead of asking the disk. The 20 ms
    // publish gate and 100 ms ETA warm-up let progress and time left appear within a short test.
    models::PullOptions options(std::uint16_t port, std::uint64_t free_gb = 100) {
        models::PullOptions o;
        o.port = port;
        o.disk_free = [free_gb] { return std::optional<std::uint64_t>(free_gb); };
        o.publish_gate = 20ms;
        o.eta_warm_up = 100ms;
        return o;
    }
    std::unique_ptr<EngineStandin> engine(std::vector<std::pair<std::string, std::string>> env) {
        return std::make_unique<EngineStandin>(std::move(env), home_ / "models");
    }
    // Runs the whole task on a fresh record and returns a copy of the record as it stands
    // afterwards.
    state::SetupStatus ensure(std::string model, state::InferenceConfig config, double ram,
                                 const models::PullOptions& o) {
        auto status = state::make_shared_setup_status();
        run_task(models::ensure_default_model(std::move(model), std::move(config), ram, status, o));
        return snapshot(status);
    }
    // Copies the record under its lock, so a reader on another thread does not see an update the
    // task is still writing.
    static state::SetupStatus snapshot(const state::SharedSetupStatus& s) {
        return run_task([](state::SharedSetupStatus s) -> rt::Task<state::SetupStatus> {
            auto g = co_await s.lock();
            co_return *g;
        }(s));
    }
    bool inference_file_exists() const { return fs::exists(home_ / "data" / "inference.json"); }

    fs::path home_;
};

const std::string kRetryText =
    "Não foi possível baixar o modelo de IA. Confira a internet. Saia do Zefo pelo ícone dele (Sair do "
    "Zefo) e abra de novo para ele tentar outra vez.";

}  // namespace

TEST_F(DefaultModel, DownloadsTheWantedModelWithProgressAndKeepsTheChoice) {
    auto e = engine({{"ZEFO_STANDIN_PULL_TOTAL", "3000000"}, {"ZEFO_STANDIN_PULL_SPEED", "3000000"}});
    auto status = state::make_shared_setup_status();
    std::thread task([&] {
        run_task(models::ensure_default_model("qwen3.5:4b", {}, 16.0, status, options(e->port(), 20)));
    });
    bool saw_progress = false, saw_eta = false;
    // Polls at most 300 times, 10 ms apart, and stops early once both a nonzero done count against
    // that total and a time-left estimate have been seen.
    for (int i = 0; i < 300 && !(saw_progress && saw_eta); ++i) {
        const auto s = snapshot(status);
        if (s.download_total == 3000000 && s.download_done > 0) saw_progress = true;
        if (s.download_eta_secs) saw_eta = true;
        std::this_thread::sleep_for(10ms);
    }
    task.join();
    EXPECT_TRUE(saw_progress);
    EXPECT_TRUE(saw_eta);
    const auto s = snapshot(status);
    EXPECT_EQ(s.model, "qwen3.5:4b");
    EXPECT_TRUE(s.model_ready);
    EXPECT_EQ(s.download_error, std::nullopt);
    // The download fields are reset after the pull, so a finished task leaves the total at zero.
    EXPECT_EQ(s.download_total, 0u);
    // An empty config makes this an automatic choice, and an automatic choice that worked out is
    // saved.
    EXPECT_EQ(state::load_inference_config().model, "qwen3.5:4b");
}

TEST_F(DefaultModel, UsersOwnChoiceIsNotRewritten) {
    auto e = engine({});
    state::InferenceConfig config;
    config.model = "qwen3.5:4b";
    const auto s = ensure("qwen3.5:4b", config, 16.0, options(e->port()));
    EXPECT_TRUE(s.model_ready);
    // The user set this model, so nothing is written and the file does not appear.
    EXPECT_FALSE(inference_file_exists());
}

TEST_F(DefaultModel, TooLittleSpaceTakesAnInstalledModel) {
    auto e = engine({{"ZEFO_STANDIN_MODELS", "qwen3.5:2b"}});
    // With 4 GB free the wanted qwen3.5:4b is refused and the installed qwen3.5:2b is taken
    // instead; it is not the wanted model, so it is not saved.
    const auto s = ensure("qwen3.5:4b", {}, 15.8, options(e->port(), 4));
    EXPECT_EQ(s.model, "qwen3.5:2b");
    EXPECT_TRUE(s.model_ready);
    EXPECT_EQ(s.download_error, std::nullopt);
    EXPECT_FALSE(inference_file_exists());
}

TEST_F(DefaultModel, TooLittleSpaceAndNothingInstalled) {
    auto e = engine({});
    const auto s = ensure("qwen3.5:4b", {}, 15.8, options(e->port(), 4));
    EXPECT_EQ(s.model, "qwen3.5:4b");
    EXPECT_FALSE(s.model_ready);
    // The record keeps the wanted name and carries the disk message built for 4 free GB.
    EXPECT_EQ(s.download_error, models::disk_space_message("qwen3.5:4b", 4));
    // The fallback model was not downloaded either.
    EXPECT_TRUE(run_task(models::list_installed_models(e->port())).empty());
}

TEST_F(DefaultModel, FailedDownloadTakesWhateverIsInstalled) {
    auto e = engine({{"ZEFO_STANDIN_PULL_ERROR", "boom"}, {"ZEFO_STANDIN_MODELS", "nomic-embed-text"}});
    const auto s = ensure("qwen3.5:2b", {}, 8.0, options(e->port()));
    EXPECT_EQ(s.model, "nomic-embed-text:latest");
    EXPECT_TRUE(s.model_ready);
}

TEST_F(DefaultModel, BothDownloadsFail) {
    {
        auto e = engine({{"ZEFO_STANDIN_PULL_ERROR", "download interrompido antes do fim"}});
        const auto s = ensure("qwen3.5:2b", {}, 8.0, options(e->port()));
        EXPECT_EQ(s.model, "qwen3.5:2b");
        EXPECT_FALSE(s.model_ready);
        // The failure detail follows the retry text after a blank line and a heading.
        EXPECT_EQ(s.download_error, kRetryText + "\n\nDetalhes técnicos:\ndownload interrompido antes do fim");
    }
    {
        auto e = engine({{"ZEFO_STANDIN_PULL_ERROR", "  "}});
        const auto s = ensure("qwen3.5:2b", {}, 8.0, options(e->port()));
        // A detail made only of white space leaves the retry text without a details section.
        EXPECT_EQ(s.download_error, kRetryText);
    }
    // A port with nothing listening makes the request itself fail, and the detail then carries the
    // transport error after "Pull request failed: ".
    const auto gone = models::testing::free_port();
    const auto s = ensure("qwen3.5:2b", {}, 8.0, options(gone));
    ASSERT_TRUE(s.download_error);
    EXPECT_TRUE(s.download_error->starts_with(kRetryText + "\n\nDetalhes técnicos:\nPull request failed: "));
    EXPECT_FALSE(inference_file_exists());
}

TEST_F(DefaultModel, FallsBackToTheSmallModel) {
    // The installed list is always empty. Only a pull body naming qwen3:0.6b succeeds, with one
    // progress line of 5 of 5 and then success; every other pull gets a 500.
    TestHttpServer engine([](const HttpRequest& r, HttpConn& c) {
        if (r.path == "/api/tags") {
            c.reply(200, R"({"models":[]})");
        } else if (r.body.find("qwen3:0.6b") != std::string::npos) {
            c.reply(200, "{\"digest\":\"a\",\"total\":5,\"completed\":5}\n{\"status\":\"success\"}\n");
        } else {
            c.reply(500, R"({"error":"no"})");
        }
    });
    auto s = ensure("qwen3.5:2b", {}, 8.0, options(engine.port()));
    EXPECT_EQ(s.model, "qwen3:0.6b");
    EXPECT_TRUE(s.model_ready);
    EXPECT_FALSE(inference_file_exists());  // not the model that was wanted

    // Asking for the small model itself, as an automatic choice with 2 GB RAM, does save it.
    s = ensure("qwen3:0.6b", {}, 2.0, options(engine.port()));
    EXPECT_TRUE(s.model_ready);
    EXPECT_EQ(state::load_inference_config().model, "qwen3:0.6b");
}

TEST_F(DefaultModel, OnlyOneTaskAtATime) {
    std::atomic<bool> release{false};
    // The pull handler sends the head, then holds the stream open for up to 5 s until release is
    // set. This keeps the first task running while the second spawn is made.
    TestHttpServer engine([&](const HttpRequest& r, HttpConn& c) {
        if (r.path != "/api/pull") return (void)c.reply(200, R"({"models":[]})");
        c.head(200);
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        c.write("{\"status\":\"success\"}\n");
    });
    auto status = state::make_shared_setup_status();
    models::spawn_model_download_once("qwen3.5:2b", {}, 8.0, status, options(engine.port()));
    // Dropped: the first task is still running, so neither this model nor its RAM figure is used.
    models::spawn_model_download_once("qwen3.5:4b", {}, 16.0, status, options(engine.port()));
    EXPECT_TRUE(models::model_task_running());
    for (int i = 0; i < 300 && engine.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    release = true;
    // Waits up to 5 s for the task to clear its own running flag at its end.
    for (int i = 0; i < 500 && models::model_task_running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(models::model_task_running());
    // Only one request reached the engine: the second spawn sent nothing, and the first task's
    // pull succeeded without needing the installed list.
    EXPECT_EQ(engine.request_count(), 1);
    EXPECT_EQ(snapshot(status).model, "qwen3.5:2b");
    EXPECT_EQ(state::load_inference_config().model, "qwen3.5:2b");
}
