// The generated application context and how the application is built from
// it: the windows the configuration creates, the app protocol serving the
// embedded interface, and the access check of every command call.
#pragma once

#include <memory>
#include <optional>

#include "config/context.hpp"
#include "desktop/app.hpp"

namespace zefo::app {

struct BuiltContext {
    std::shared_ptr<const config::ApplicationContext> context;
    // The default window icon, which the tray icon shows.
    std::optional<desktop::Image> tray_icon;
};

// Body of the context thread: the context of the embedded interface of this
// build. Throws when a constant fails its check.
BuiltContext build_context();

// A window record of the configuration as the framework builds it.
desktop::WindowConfig to_window_config(const config::WindowConfig& record);

// Registers the configuration's windows, the app protocol and the access
// check with the application.
void apply_context(desktop::App& app, BuiltContext context);

}  // namespace zefo::app
