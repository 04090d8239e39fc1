#pragma once
// Channels: a page hands a callback to a command, and the command sends it
// messages, in order, for as long as it likes.
//
// Page side: `const ch = window.__ZEFO__.channel(message => ...)` gives an
// object that travels as a command argument (its JSON form is
// {"__channel__": <id>}; a bare id number is read as well). `ch.close()`
// drops the callback. Messages reach the callback in the order `send` was
// called, whatever thread sent them.
//
// C++ side: `Channel::from_arg(call, key)` reads the argument; `send` may be
// called from any thread and never waits. Messages go to the top frame of
// the calling window; once the window is gone they are dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"
#include "base/expected.hpp"

namespace zefo::desktop {

class Channel {
public:
    // Reads the channel argument `key` of the call, with the argument
    // errors' texts ("invalid args `KEY` for command `CMD`: ...").
    static Expected<Channel> from_arg(const Invoke& call, std::string_view key);

    std::uint64_t id() const;
    // Queues one message; false when the window is already gone.
    bool send(const nlohmann::json& message) const;

    struct State;

private:
    explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

namespace detail {
// The page-side part of the bridge script: defines `channel` and
// `deliverChannel` inside the bridge's closure.
std::string channel_script();
}  // namespace detail

}  // namespace zefo::desktop
