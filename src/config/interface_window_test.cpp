// The embedded interface in a real window under Xvfb: index.html served
// from the generated table runs its inline script because the served
// policy lists its hash, while an inline script without a listed hash is
// blocked; the page polls get_setup_status through the command bridge,
// which passes the access check, and shows what it gets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    std::shared_ptr<const AccessAuthority> authority = ctx.access_authority;
    app.access_check([authority](const desktop::AccessRequest& req) {
        return authority->check(req.command, req.window_label, req.webview_label,
                                CallOrigin{req.origin.local, req.origin.url});
    });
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
    desktop::WindowConfig wc;
    wc.label = "main";
    wc.content = desktop::AppPage{"index.html"};
    wc.title = "Zefo";
    app.window(wc);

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

}  // namespace
}  // namespace zefo::config
