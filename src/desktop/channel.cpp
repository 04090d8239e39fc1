/*
 * Turns a command argument into a handle that sends JSON messages to a callback in the calling
 * page. `from_arg` accepts a bare unsigned id or a one-key object `{"__channel__": id}` and keeps
 * only weak references to the calling window and its app. `send` numbers each message from a
 * shared atomic counter, wraps it in a script calling the page's `__channel`, and queues it to the
 * event loop, where it runs only if the window still lives. `channel_script` is the page side:
 * random ids, and a per-channel buffer that hands messages to the callback in index order.
 */
#include "desktop/channel.hpp"

#include <atomic>
#include <limits>

#include "base/json.hpp"
#include "desktop/internal.hpp"

namespace zefo::desktop {

struct Channel::State {
    std::weak_ptr<detail::AppState> app;
    std::weak_ptr<detail::WindowState> window;
    std::uint64_t id = 0;
    // Atomic so that threads sending at the same time each take a distinct index.
    std::atomic<std::uint64_t> next{0};
};

Expected<Channel> Channel::from_arg(const Invoke& call, std::string_view key) {
    const auto& args = call.args();
    auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (it == args.end() || it->is_null()) return fail(invalid_args(call, key, missing_key(call.command(), key)));
    const nlohmann::ordered_json* id = &*it;
    if (it->is_object() && it->size() == 1 && it->contains("__channel__")) id = &(*it)["__channel__"];
    // (2^63 − 1) / 1024 floors to 2^53 − 1, the largest integer a JavaScript number holds exactly;
    // negative and fractional ids fail `is_number_unsigned`.
    if (!id->is_number_unsigned() || id->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()) / 1024)
        return fail(invalid_args(call, key, "expected a channel"));
    auto window = call.window().state();
    auto state = std::make_shared<State>();
    // With no window state the app stays empty too, so every later `send` returns false.
    state->app = window ? window->app : std::weak_ptr<detail::AppState>();
    state->window = window;
    state->id = id->get<std::uint64_t>();
    return Channel(std::move(state));
}

std::uint64_t Channel::id() const { return state_->id; }

bool Channel::send(const nlohmann::json& message) const {
    auto app = state_->app.lock();
    auto window = state_->window.lock();
    if (!app || !window || !window->alive) return false;
    // The index lets the page put messages back in order whatever the
    // order in which the event loop runs the scripts.
    const std::uint64_t index = state_->next.fetch_add(1);
    // The `window.__ZEFO__&&` guard makes the script do nothing on a page that has no bridge.
    std::string script = "window.__ZEFO__&&window.__ZEFO__.__channel(" + std::to_string(state_->id) + "," +
                         std::to_string(index) + "," +
                         compact_json(message) + ")";
    std::weak_ptr<detail::WindowState> weak = window;
    detail::run_on_main(app, [weak, script = std::move(script)] {
        auto ws = weak.lock();
        // Checked again on the event loop, because the window may close between queueing and
        // running.
        if (!ws || !ws->alive || !ws->webview) return;
        webkit_web_view_evaluate_javascript(ws->webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
    return true;
}

namespace detail {

std::string channel_script() {
    return R"JS(
  var channels = Object.create(null);
  function channel(callback) {
    if (typeof callback !== 'function') throw new TypeError('a channel needs a callback');
    var words = new Uint32Array(2);
    window.crypto.getRandomValues(words);
    // A random id below 2^53 / 1024, so ids of an earlier page never meet this one's.
    var id = (words[0] & 0x7ffff) * 0x100000000 + words[1];
    while (id in channels) id++;
    channels[id] = { next: 0, waiting: Object.create(null), callback: callback };
    return Object.freeze({ id: id, toJSON: function () { return { __channel__: id }; },
                           close: function () { delete channels[id]; } });
  }
  function deliverChannel(id, index, message) {
    var ch = channels[id];
    if (!ch) return;
    ch.waiting[index] = message;
    while (ch.next in ch.waiting) {
      var m = ch.waiting[ch.next];
      delete ch.waiting[ch.next];
      ch.next++;
      try { ch.callback(m); } catch (e) { console.error(e); }
      if (channels[id] !== ch) return;
    }
  }
)JS";
}

}  // namespace detail
}  // namespace zefo::desktop
