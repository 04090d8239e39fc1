#include "whatsapp/window.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "whatsapp/bridge_script.hpp"
#include "whatsapp/downloads.hpp"
#include "whatsapp/links.hpp"
#include "whatsapp/plugin.hpp"
#include "whatsapp/recovery.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/unread.hpp"

namespace zefo::whatsapp {

namespace fs = std::filesystem;

namespace {

// Opens a finished download on a short-lived thread of its own, so the
// event loop never waits for the handler; its outcome is ignored.
void open_download(const SharedContext& ctx, const fs::path& path) {
    try {
        std::thread([ctx, path] { (void)ctx->open_with_default_handler(path.string()); }).detach();
    } catch (const std::exception&) {
        // No thread to be had: open it here; starting the handler is quick.
        (void)ctx->open_with_default_handler(path.string());
    }
}

void on_window_event(const desktop::Window& window, desktop::WindowEvent& event) {
    if (event.kind != desktop::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close();
    (void)window.minimize();
}

}  // namespace

void on_whatsapp_title_changed(const desktop::AppHandle& app, const desktop::Window& window,
                               const std::string& page_title) {
    const std::uint32_t count = unread_count_from_title(page_title);
    (void)window.set_title(window_title_for(count));
    (void)app.emit_to("main", kUnreadEvent, count);
}

void on_whatsapp_new_window(const WhatsappContext& ctx, const std::string& url) {
    // The request itself is always refused: no window is ever created.
    if (check_new_window_url(url)) (void)open_external_url(ctx, url);
}

Expected<desktop::Window> open_whatsapp_window(const desktop::AppHandle& app, const SharedContext& ctx,
                                                      bool hidden) {
    std::optional<fs::path> downloads;
    if (auto dir = app.downloads_dir(); dir && !dir->empty()) downloads = *dir;
    auto map = std::make_shared<DownloadMap>(downloads);

    desktop::WindowConfig config;
    config.label = kWindowLabel;
    config.content = desktop::ExternalUrl{ctx->web_url};
    config.title = std::string(kWindowTitle);
    config.inner_size = desktop::LogicalSize{1100, 760};
    config.min_inner_size = desktop::LogicalSize{720, 520};
    config.visible = !hidden;
    config.focused = !hidden;
    config.init_scripts = {whatsapp_bridge_script(web_host(ctx->web_url))};
    config.relay_page_calls = true;
    config.on_title_changed = [app](const desktop::Window& window, const std::string& title) {
        on_whatsapp_title_changed(app, window, title);
    };
    config.on_new_window = [ctx](const desktop::Window&, const std::string& url) { on_whatsapp_new_window(*ctx, url); };
    config.on_download_requested = [map](const desktop::Window&, desktop::DownloadRequested& request) {
        request.destination = map->requested(request.url, request.destination);
        request.allow_overwrite = true;  // the empty file reserved for this download
        return true;
    };
    config.on_download_finished = [map, ctx](const desktop::Window&, const desktop::DownloadFinished& done) {
        if (auto path = map->finished(done.url, done.path, done.success)) open_download(ctx, *path);
    };
    config.on_process_terminated = [](const desktop::Window& window, desktop::ProcessTermination reason) {
        on_whatsapp_process_ended(window, reason);
    };
    config.on_event = on_window_event;
    return app.create_window(std::move(config));
}

Expected<void> show_whatsapp_window(const desktop::AppHandle& app, const SharedContext& ctx) {
    std::optional<desktop::Window> window = app.window(kWindowLabel);
    if (!window) {
        ZEFO_TRY(window, open_whatsapp_window(app, ctx, false));
    } else if (window->load_failed().value_or(false)) {
        // Offline at the last load: the user asking for the window again is
        // the moment to try the address once more.
        (void)window->navigate(desktop::ExternalUrl{ctx->web_url});
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    (void)save_whatsapp_setting(ctx->data_home(), "open", true);
    return {};
}

void reopen_whatsapp_window(const desktop::AppHandle& app, const SharedContext& ctx) {
    const WhatsappSettings settings = load_whatsapp_settings(ctx->data_home());
    if (!window_was_open(settings) || !alerts_on(settings)) return;
    if (app.window(kWindowLabel)) return;
    auto built = open_whatsapp_window(app, ctx, true);
    if (!built) {
        std::fprintf(stderr, "[whatsapp] could not reopen the window: %s\n", built.error().message.c_str());
        return;
    }
    (void)built->minimize();
}

}  // namespace zefo::whatsapp
