/*
 * Turns the generated application context into the framework's setup. build_context generates the
 * context from the embedded interface files and copies its default window icon, if there is one,
 * as the tray image. apply_context then creates the windows whose records ask for it, serves the
 * app protocol from the context's assets and checks each command call against the context's access
 * authority. Both callbacks capture shared pointers, so the context and the authority live as long
 * as the app keeps those callbacks.
 */
#include "app/context_glue.hpp"

#include <string>
#include <utility>

#include "app/shell.hpp"
#include "config/asset_protocol.hpp"
#include "desktop/shell_open.hpp"

namespace zefo::app {

BuiltContext build_context() {
    BuiltContext built;
    auto context = std::make_shared<config::ApplicationContext>(
        config::generate_context(config::EmbeddedFiles(config::interface_tables())));
    if (context->default_window_icon) {
        const config::IconImage& icon = *context->default_window_icon;
        // The icon's sizes are narrowed to int and its RGBA bytes are copied into the image's own
        // vector.
        built.tray_icon = desktop::Image{static_cast<int>(icon.width), static_cast<int>(icon.height),
                                         std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
    }
    built.context = std::move(context);
    return built;
}

desktop::WindowConfig to_window_config(const config::WindowConfig& r) {
    desktop::WindowConfig w;
    w.label = r.label;
    if (r.url.kind == config::WindowUrl::Kind::App) w.content = desktop::AppPage{r.url.value};
    else w.content = desktop::ExternalUrl{r.url.value};
    w.title = r.title;
    w.inner_size = desktop::LogicalSize{r.width, r.height};
    // A minimum is set when either bound is given, and the missing one becomes 0: min_width 300
    // alone gives 300 by 0.
    if (r.min_width || r.min_height)
        w.min_inner_size = desktop::LogicalSize{r.min_width.value_or(0), r.min_height.value_or(0)};
    // A position needs both coordinates; x alone sets no position.
    if (r.x && r.y) w.position = desktop::PhysicalPosition{static_cast<int>(*r.x), static_cast<int>(*r.y)};
    w.resizable = r.resizable;
    w.decorations = r.decorations;
    w.always_on_top = r.always_on_top;
    w.skip_taskbar = r.skip_taskbar;
    w.shadow = r.shadow;
    w.visible = r.visible;
    w.focused = r.focus;
    w.file_drop = r.drag_drop_enabled;
    // A page whose content process crashed comes back by itself, with a
    // growing pause and a cap, so a page that crashes at every load does not
    // reload forever.
    w.reload_after_crash = desktop::ReloadPolicy{};
    // Links that ask for a new tab leave the app: web, mail and phone
    // addresses go to the desktop's default handler, anything else is dropped.
    w.on_new_window = [](const desktop::Window&, const std::string& url) {
        if (is_openable_address(url)) (void)desktop::open_with_default_handler(url);
    };
    return w;
}

void apply_context(desktop::App& app, BuiltContext built) {
    std::shared_ptr<const config::ApplicationContext> context = built.context;
    for (const config::WindowConfig& record : context->config.app.windows)
        if (record.create) app.window(to_window_config(record));

    std::string origin = app.handle().app_url("");
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    app.protocol([context, origin](const desktop::ProtocolRequest& request) {
        config::AssetResponse served =
            config::serve_asset(*context->assets, context->config.app.security, request.uri, origin);
        return desktop::ProtocolResponse{served.status, std::move(served.headers), std::move(served.body)};
    });

    std::shared_ptr<const config::AccessAuthority> authority = context->access_authority;
    app.access_check([authority](const desktop::AccessRequest& request) -> Expected<void> {
        return authority->check(request.command, request.window_label, request.webview_label,
                                config::CallOrigin{request.origin.local, request.origin.url});
    });
}

}  // namespace zefo::app
