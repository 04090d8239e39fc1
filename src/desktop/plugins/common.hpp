#pragma once
// Helpers shared by the built-in facilities (this directory only): answer
// shapes, argument readers with the bridge's error texts, and the window a
// call names.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "desktop/app.hpp"
#include "desktop/invoke.hpp"

namespace zefo::desktop::plugins {

inline nlohmann::json position_json(long x, long y) { return {{"x", x}, {"y", y}}; }
inline nlohmann::json size_json(long width, long height) { return {{"width", width}, {"height", height}}; }

inline std::string not_supported(const Invoke& call) {
    return "the command " + quoted_name(call.command()) + " of " + quoted_name(call.plugin()) + " is not supported on this platform";
}

// A required number argument.
inline Expected<double> number_arg(const Invoke& call, std::string_view key) {
    const auto& args = call.args();
    const std::string k(key);
    if (!args.is_object() || !args.contains(k))
        return fail(invalid_args(call, key, missing_key(call.command(), key)));
    if (!args[k].is_number()) return fail(invalid_args(call, key, "expected a number"));
    return args[k].get<double>();
}

// The window named by the optional `label` argument, else the caller's own.
inline Expected<Window> target_window(const Invoke& call, const AppHandle& app) {
    ZEFO_TRY(const auto label, Args(call).optional_text("label"));
    if (!label) {
        if (!call.window().exists()) return fail("the calling window is gone");
        return call.window();
    }
    return app.find_window(*label);
}

}  // namespace zefo::desktop::plugins
