// The embedded interface in a real window under Xvfb: index.html served
// from the generated table runs its inline script because the served
// policy lists its hash, while an inline script without a listed hash is
// blocked; the page polls get_setup_status through the command bridge,
// which passes the access check, and shows what it gets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "config/asset_protocol.hpp"
#include "config/context.hpp"
#include "desktop/desktop.hpp"
#include "testing/driven.hpp"
#include "testing/eventually.hpp"

namespace zefo::config {
namespace {

using namespace std::chrono_literals;
using desktop::AppHandle;
using desktop::Window;

// Polls a page expression until it gives `want` (the JSON text of a value).
bool eval_until(const Window& w, const std::string& script, const std::string& want, const std::string& what) {
    return static_cast<bool>(zefo::testing::eventually(
        [&] {
            auto r = w.eval_with_result(script);
            return r && *r == want;
        },
        what));
}

std::string eval(const Window& w, const std::string& script) {
    auto r = w.eval_with_result(script);
    return r ? *r : "error: " + r.error().message;
}

// Lets the bridge's access check pass calls as the shell's does.
void check_access(desktop::App& app, const ApplicationContext& ctx) {
    std::shared_ptr<const AccessAuthority> authority = ctx.access_authority;
    app.access_check([authority](const desktop::AccessRequest& req) {
        return authority->check(req.command, req.window_label, req.webview_label,
                                CallOrigin{req.origin.local, req.origin.url});
    });
}

// The main window with the interface's page.
void open_main_page(desktop::App& app) {
    desktop::WindowConfig wc;
    wc.label = "main";
    wc.content = desktop::AppPage{"index.html"};
    wc.title = "Zefo";
    app.window(wc);
}

TEST(InterfaceWindow, InlineScriptsRunOnlyWithTheirHashListed) {
    const ApplicationContext ctx = generate_context(EmbeddedFiles(interface_tables()));
    desktop::App app(desktop::AppConfig{"com.zefo.ConfigInterfaceTest", "zefo"});
    std::string origin = app.handle().app_url("");
    while (!origin.empty() && origin.back() == '/') origin.pop_back();

    app.protocol([&](const desktop::ProtocolRequest& req) {
        AssetResponse r;
        if (req.path == "/mixed") {
            // The main page with an extra inline script that has no hash.
            r = serve_asset(*ctx.assets, ctx.config.app.security, "/index.html", origin);
            r.body.replace(r.body.find("</body>"), 0, "<script>window.unhashedRan = true;</script>");
        } else if (req.path == "/other-hashes") {
            // The main page under a policy that lists only the script files'
            // hashes: its own inline script is not covered.
            r = serve_asset(*ctx.assets, ctx.config.app.security, "/index.html", origin);
            for (auto& [k, v] : r.headers)
                if (k == "Content-Security-Policy")
                    v = page_policy(*ctx.config.app.security.csp, ctx.config.app.security.send_as_configured,
                                    ctx.assets->csp_hashes("/no-such-page.html"), {}, {}, kCommandBridgeOrigin);
        } else {
            r = serve_asset(*ctx.assets, ctx.config.app.security, req.uri, origin);
        }
        return desktop::ProtocolResponse{r.status, std::move(r.headers), std::move(r.body)};
    });
    check_access(app, ctx);
    std::atomic<int> polls{0};
    app.on_command([&](const desktop::Invoke& call) {
        if (call.command() != "get_setup_status") return false;
        ++polls;
        call.resolve(nlohmann::json::parse(R"({"phase":"model","detail":"Baixando o modelo...",
            "ollama_ready":true,"server_ready":false,"model_ready":false,
            "error":"Falhou.\n\nDetalhes técnicos:\nsem rede","source":"ollama","download_done":1048576,
            "download_total":4194304,"download_eta_secs":90,"model":"qwen2.5:3b","download_error":null,
            "ram_gb":16.0})"));
        return true;
    });
    open_main_page(app);

    std::string boot, detail, error_text, bytes, memory, mixed_boot, unhashed, other_boot;
    bool loaded = false, mixed_loaded = false, other_loaded = false;
    const int code = zefo::testing::run_driven(app, [&](const AppHandle& handle) {
        const auto w = handle.window("main");
        ASSERT_TRUE(w);
        // The page's own script file polls the shell and renders the record.
        loaded = eval_until(*w, "document.getElementById('memory').textContent", "\"16,0 GB\"",
                            "the page to show the polled memory");
        boot = eval(*w, "String(document.documentElement.dataset.boot)");
        detail = eval(*w, "document.getElementById('detail').textContent");
        error_text = eval(*w, "document.getElementById('error').textContent");
        bytes = eval(*w, "document.getElementById('download-bytes').textContent");

        ASSERT_TRUE(w->navigate(desktop::AppPage{"mixed"}));
        mixed_loaded = eval_until(*w, "location.pathname + ' ' + document.readyState", "\"/mixed complete\"",
                                  "the mixed page to load");
        mixed_boot = eval(*w, "String(document.documentElement.dataset.boot)");
        unhashed = eval(*w, "String(window.unhashedRan)");

        ASSERT_TRUE(w->navigate(desktop::AppPage{"other-hashes"}));
        other_loaded =
            eval_until(*w, "location.pathname + ' ' + document.readyState", "\"/other-hashes complete\"",
                       "the page with other hashes to load");
        other_boot = eval(*w, "String(document.documentElement.dataset.boot)");
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(loaded);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(boot, "\"ok\"");
    EXPECT_EQ(detail, "\"Baixando o modelo...\"");
    EXPECT_EQ(error_text, "\"Falhou.\\n\\nDetalhes técnicos:\\nsem rede\"");
    EXPECT_EQ(bytes, "\"1,0 MB de 4,0 MB\"");
    EXPECT_TRUE(mixed_loaded);
    EXPECT_EQ(mixed_boot, "\"ok\"");
    EXPECT_EQ(unhashed, "\"undefined\"");
    EXPECT_TRUE(other_loaded);
    EXPECT_EQ(other_boot, "\"undefined\"");
}

// At rest the page asks for the status every 5 s instead of twice a second
// (each call wakes the shell and the web engine), and it still follows a new
// start-up run.
TEST(InterfaceWindow, StatusPollSlowsOnceTheRecordHasSettled) {
    const ApplicationContext ctx = generate_context(EmbeddedFiles(interface_tables()));
    desktop::App app(desktop::AppConfig{"com.zefo.ConfigInterfacePollTest", "zefo"});
    app.protocol([&](const desktop::ProtocolRequest& req) {
        AssetResponse r = serve_asset(*ctx.assets, ctx.config.app.security, req.uri, "");
        return desktop::ProtocolResponse{r.status, std::move(r.headers), std::move(r.body)};
    });
    check_access(app, ctx);

    // 0: the model is being looked for; 1: ready with the model; 2: a new run.
    std::atomic<int> stage{0};
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> calls;  // when, and the stage answered
    app.on_command([&](const desktop::Invoke& call) {
        if (call.command() != "get_setup_status") return false;
        const int now = stage.load();
        {
            std::lock_guard lock(mutex);
            calls.emplace_back(std::chrono::steady_clock::now(), now);
        }
        static const char* const records[] = {
            R"({"phase":"model","detail":"Procurando o modelo qwen2.5:3b...","ollama_ready":true,)"
            R"("server_ready":false,"model_ready":false,"error":null,"source":"ollama","download_done":0,)"
            R"("download_total":0,"download_eta_secs":null,"model":"qwen2.5:3b","download_error":null,"ram_gb":16.0})",
            R"({"phase":"ready","detail":"Tudo pronto.","ollama_ready":true,"server_ready":true,)"
            R"("model_ready":true,"error":null,"source":"ollama","download_done":0,"download_total":0,)"
            R"("download_eta_secs":null,"model":"qwen2.5:3b","download_error":null,"ram_gb":16.0})",
            R"({"phase":"starting","detail":"Iniciando...","ollama_ready":false,"server_ready":false,)"
            R"("model_ready":false,"error":null,"source":"ollama","download_done":0,"download_total":0,)"
            R"("download_eta_secs":null,"model":"","download_error":null,"ram_gb":0.0})"};
        call.resolve(nlohmann::json::parse(records[now]));
        return true;
    });
    open_main_page(app);

    // The gap between the first answer with the settled record and the call after it.
    auto gap_after_settling = [&]() -> std::optional<std::chrono::milliseconds> {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i + 1 < calls.size(); ++i)
            if (calls[i].second == 1)
                return std::chrono::duration_cast<std::chrono::milliseconds>(calls[i + 1].first - calls[i].first);
        return std::nullopt;
    };
    std::optional<std::chrono::milliseconds> gap;
    const int code = zefo::testing::run_driven(app, [&](const AppHandle& handle) {
        const auto w = handle.window("main");
        ASSERT_TRUE(w);
        ASSERT_TRUE(eval_until(*w, "document.getElementById('detail').textContent",
                               "\"Procurando o modelo qwen2.5:3b...\"", "the page to show the model step"));
        stage = 1;
        ASSERT_TRUE(eval_until(*w, "document.getElementById('phase').textContent", "\"Pronto\"",
                               "the page to show \"Pronto\""));
        ASSERT_TRUE(zefo::testing::eventually([&] { return gap_after_settling().has_value(); },
                                              "the page's next poll after the settled record"));
        gap = gap_after_settling();
        stage = 2;
        EXPECT_TRUE(eval_until(*w, "document.getElementById('phase').textContent", "\"Iniciando...\"",
                               "the page to follow a new start-up run"));
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(gap);
    // A page timer never fires early: a call sooner than 5 s after the
    // settled answer means the page did not slow down.
    EXPECT_GE(gap->count(), 4900) << "the page polled again " << gap->count() << " ms after a settled record";
}

}  // namespace
}  // namespace zefo::config
