// Helpers of the application's GUI tests (included by *_gui_test.cpp only):
// waiting, a window's page driven through its bridge, and the tray menu as
// the D-Bus menu protocol exports it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/test_support_gui.hpp"
#include "desktop/window.hpp"

namespace zefo::app::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = 30s;  // upper bound of every wait below

// Polls `ready` every 20 ms until it holds or kWait passed.
inline bool eventually(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// The outcome of one command call made by the page.
struct Call {
    bool ok = false;
    json value;  // the answer, or the rejection
};

class Page {
public:
    explicit Page(desktop::Window window) : window_(std::move(window)) {}

    desktop::Window& window() { return window_; }

    bool wait_loaded() {
        return eventually([&] {
            auto r = window_.eval_with_result(
                "document.readyState === 'complete' && !!window.__ZEFO__ && !!document.body");
            return r && *r == "true";
        });
    }

    json eval(const std::string& script) {
        auto r = window_.eval_with_result(script);
        if (!r) return json("eval error: " + r.error().message);
        return json::parse(*r, nullptr, false);
    }

    // Calls a command through the page's bridge and waits for its answer.
    Call invoke(const std::string& command, const json& args = json::object()) {
        const int id = ++next_;
        const std::string slot = "window.__zefoTest[" + std::to_string(id) + "]";
        window_.eval("window.__zefoTest = window.__zefoTest || {};" + slot + " = null;" +
                     "window.__ZEFO__.invoke(" + json(command).dump() + "," + args.dump() + ")" +
                     ".then(function (v) { " + slot + " = {ok: true, v: v === undefined ? null : v}; }," +
                     " function (e) { " + slot + " = {ok: false, v: e}; });");
        json got;
        eventually([&] {
            got = eval("JSON.stringify(" + slot + ")");
            if (got.is_string()) got = json::parse(got.get<std::string>(), nullptr, false);
            return got.is_object();
        });
        if (!got.is_object()) return {false, json("no answer")};
        return {got["ok"].get<bool>(), got["v"]};
    }

    // The page's own JSON.stringify of an expression over the last answer
    // (`v`): shows the key order the page received.
    std::string stringify_last(const std::string& expression = "v") {
        const std::string v = "window.__zefoTest[" + std::to_string(next_) + "].v";
        json got = eval("(function (v) { return JSON.stringify(" + expression + "); })(" + v + ")");
        return got.is_string() ? got.get<std::string>() : got.dump();
    }

private:
    desktop::Window window_;
    int next_ = 0;
};

// The tray menu as a tray host reads and clicks it over D-Bus.
using desktop::testing::MenuRow;
using TrayBus = desktop::testing::TrayMenuBus;

}  // namespace zefo::app::testing
