/*
 * Sends the widget page the backend's port, the API key it may see, and its look read from
 * widget.json. page_api_key decides the key: outside private mode it is the cached key, and in
 * private mode it depends on the SetupStatus phase being "ready". push_widget_state holds one
 * process-wide mutex while it runs the server script and then the look script, so two pushes never
 * interleave their scripts.
 */
#include "widget/state_push.hpp"

#include <chrono>
#include <mutex>

#include "runtime/async_mutex.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"
#include "state/setup_status.hpp"
#include "widget/cells.hpp"
#include "widget/page_protocol.hpp"
#include "widget/settings.hpp"

namespace zefo::widget {

namespace {

// How long a push waits for SetupStatus before it gives the page no key.
constexpr std::chrono::seconds kStatusWaitLimit{30};

// A function-local static, built on first use.
std::mutex& widget_push_lock() {
    static std::mutex m;
    return m;
}

// Holds the SetupStatus lock only for the comparison.
rt::Task<bool> phase_is_ready(state::SharedSetupStatus status) {
    auto guard = co_await status.lock();
    co_return guard->phase == "ready";
}

// The Boot form never waits: a lock held elsewhere gives false. The Push form waits up to
// kStatusWaitLimit. A timeout, which leaves an empty optional, or any exception counts as not
// allowed.
bool private_key_allowed(const state::SharedSetupStatus* status, KeyForm form) {
    if (!status) return false;
    if (form == KeyForm::Boot) {
        auto guard = status->try_lock();
        return guard && (*guard)->phase == "ready";
    }
    try {
        return rt::block_on(phase_is_ready(*status), kStatusWaitLimit).value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string page_api_key(const state::SharedSetupStatus* status, KeyForm form) {
    std::string key = state::cached_api_key();
    // Outside private mode the status is not consulted at all.
    if (!state::private_mode()) return key;
    return private_key_allowed(status, form) ? key : std::string();
}

void push_widget_state(const desktop::Window& window, const state::SharedSetupStatus* status) {
    std::lock_guard lock(widget_push_lock());
    const std::string key = page_api_key(status, KeyForm::Push);
    // The port is read once per push, so the page gets the value current at this moment.
    const std::uint16_t port = state::backend_port().load();
    (void)window.eval(set_server_script(port, key));
    const WidgetSettings settings = load_widget_settings();
    (void)window.eval(look_script(normalize_widget_accent(settings.accent), settings.clean));
}

// The application's SetupStatus state may be missing; the push then passes null, which withholds
// the key in private mode.
void refresh_widget_accent(const desktop::AppHandle& app) {
    if (auto window = widget_window(app)) push_widget_state(*window, app.state<state::SharedSetupStatus>());
}

void apply_widget_look_to_window(const desktop::AppHandle& app) {
    auto window = widget_window(app);
    if (!window) return;
    const WidgetSettings settings = load_widget_settings();
    (void)window->eval(look_script(normalize_widget_accent(settings.accent), settings.clean));
}

}  // namespace zefo::widget
