#pragma once
// The command bridge seen from C++: one page call (`Invoke`), the object that
// answers it once (`Responder`), the access check that runs before any
// handler, and the argument readers with the bridge's error texts.
//
// Page side: every frame of every window gets `window.__ZEFO__` with
//   invoke(cmd, args) -> Promise   (args: an object, or bytes sent raw)
//   event.listen(name, callback) -> Promise<id>, event.unlisten(name, id)
//   channel(callback) -> a value to pass as an argument (desktop/channel.hpp)
// Calls travel as fetch POST to ipc://localhost/<cmd>; the engine's Origin
// header names the calling frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "desktop/window.hpp"

namespace zefo::desktop {

// Who called, from the engine's Origin header of the calling frame (pages
// cannot forge it). local = a page served by the app protocol; `url` is the
// origin without a path: "zefo://localhost", "https://host[:port]".
struct Origin {
    bool local = false;
    std::string url;
};

struct AccessRequest {
    std::string_view command;  // the full command text ("plugin:NAME|CMD" or an app command)
    std::string_view window_label;
    std::string_view webview_label;
    const Origin& origin;
};
// Success lets the call proceed; an error rejects it with its text.
using AccessCheck = std::function<Expected<void>(const AccessRequest&)>;

// A command's answer, the one shape of every command body (the plugins'
// and the command table's): the value the page's promise resolves with, keys
// in the order they were written, or the Error it rejects with.
using Answer = Expected<nlohmann::ordered_json>;

namespace detail {
struct ResponderState;
}

// Answers one call, once; later answers are ignored. Copyable and usable from
// any thread. When the last copy goes away unanswered the call is rejected,
// so a page never waits forever.
class Responder {
public:
    explicit Responder(std::shared_ptr<detail::ResponderState> state);
    // The value is written once, keys in the order it holds them.
    void resolve(nlohmann::ordered_json value) const;
    // Resolves with JSON text the caller built (one valid JSON value): for
    // large answers that would cost far more as a JSON tree.
    void resolve_json_text(std::string text) const;
    // Rejects with the error's JSON value when it has one, else with its text
    // as a JSON string.
    void reject(const Error& error) const;
    void reject_value(nlohmann::ordered_json value) const;  // rejects with a structured value
    // Resolves with the answer's value or rejects with its error.
    void answer(Answer answer) const {
        if (answer) resolve(std::move(*answer));
        else reject(answer.error());
    }
    bool answered() const;

private:
    std::shared_ptr<detail::ResponderState> state_;
};

// One page call, handed to a plugin or the command handler on the
// event-loop thread. Answer it there, or keep a copy of `responder()` and
// answer later from any thread.
//
// The arguments and a raw body are shared, never copied: a copy of an Invoke
// is cheap however large the call, and a worker can read them through
// `shared_args()` after the handler returned.
class Invoke {
public:
    using SharedArgs = std::shared_ptr<const nlohmann::ordered_json>;
    Invoke(std::string full_command, nlohmann::ordered_json args, std::optional<std::string> raw_body,
           Window window, Origin origin, Responder responder);
    Invoke(std::string full_command, SharedArgs args, std::optional<std::string> raw_body, Window window,
           Origin origin, Responder responder);

    // For "plugin:NAME|CMD" the CMD part, otherwise the whole text.
    const std::string& command() const { return command_; }
    const std::string& full_command() const { return full_command_; }
    // The plugin name of a plugin call, empty for app commands.
    const std::string& plugin() const { return plugin_; }
    // The JSON arguments (an object; empty when the call sent raw bytes).
    const nlohmann::ordered_json& args() const { return *args_; }
    // The same arguments, for reading them off the event loop.
    const SharedArgs& shared_args() const { return args_; }
    bool has_raw_body() const { return raw_body_ != nullptr; }
    const std::string& raw_body() const;
    const Window& window() const { return window_; }
    const Origin& origin() const { return origin_; }
    const Responder& responder() const { return responder_; }
    void resolve(nlohmann::ordered_json value) const { responder_.resolve(std::move(value)); }
    void reject(const Error& error) const { responder_.reject(error); }
    void answer(Answer answer) const { responder_.answer(std::move(answer)); }

private:
    std::string full_command_;
    std::string command_;
    std::string plugin_;
    SharedArgs args_;
    std::shared_ptr<const std::string> raw_body_;
    Window window_;
    Origin origin_;
    Responder responder_;
};

// Splits "plugin:NAME|CMD" into NAME and CMD; nullopt for an app command.
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view text);

// The texts of a refused call. A name the page gave (a command, a window
// label, a path) appears in them escaped and cut as base/text.hpp's
// `quoted_name` and `escape_for_message` do, so a refusal is one bounded line of
// valid UTF-8 whatever the page sent.
//
// "invalid args `KEY` for command `CMD`: WHY".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);
// The same for the command of `call`.
std::string invalid_args(const Invoke& call, std::string_view key, std::string_view why);
// "command CMD missing required key KEY": WHY of a missing key.
std::string missing_key(std::string_view command, std::string_view key);
// "SUBJECT not found", the name already shown in the subject as the
// refusal always reads: not_found("command " + escape_for_message(name)),
// not_found("window " + quoted_name(label)).
std::string not_found(std::string_view subject);

// Reads a command's arguments key by key. Every failure gives the text
// "invalid args `KEY` for command `CMD`: DESCRIPTION", where a missing
// required key is described as "command CMD missing required key KEY".
// Optional kinds treat an absent key and null alike (nullopt).
class Args {
public:
    explicit Args(const Invoke& call);
    Args(std::string command, const nlohmann::ordered_json& args, bool raw_body = false);
    // Arguments are held in the order the page wrote them; a sorted copy
    // would be a temporary this reader outlives.
    Args(std::string command, const nlohmann::json& args, bool raw_body = false) = delete;

    Expected<std::string> text(std::string_view key) const;
    Expected<std::optional<std::string>> optional_text(std::string_view key) const;
    Expected<std::uint32_t> u32(std::string_view key) const;
    Expected<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    Expected<std::optional<bool>> optional_bool(std::string_view key) const;
    Expected<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // Any JSON value passed on unchanged (null included); required.
    Expected<nlohmann::ordered_json> value(std::string_view key) const;

private:
    Error invalid(std::string_view key, std::string description) const;
    Expected<const nlohmann::ordered_json*> required(std::string_view key) const;
    const nlohmann::ordered_json* optional(std::string_view key) const;

    std::string command_;
    const nlohmann::ordered_json* args_;
    bool raw_body_;
};

}  // namespace zefo::desktop
