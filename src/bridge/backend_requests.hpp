// Requests of the bridge to the assistant backend's HTTP API: which base
// address a request goes to, the bearer key only towards the local backend,
// the normal form of a custom server's address, and one JSON request.
//
// Nothing here keeps state: the port, the backend key and the private-mode
// decision are read at every call. Requests use a fresh connection each and
// no time-out; a backend that never answers leaves only its own call waiting.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "base/expected.hpp"
#include "runtime/runtime.hpp"

namespace zefo::bridge {

// A JSON value from a peer, or a one-line error text.
using JsonOutcome = Expected<nlohmann::ordered_json>;

// The interface's address without surrounding Unicode white space and
// trailing "/"; the local base "http://127.0.0.1:<port>" when that leaves
// nothing or private mode is on. Example: "  http://h:8000/// " -> "http://h:8000".
std::string resolve_api_base(std::string_view api_url);

// The local base with the backend port of this moment.
std::string local_base();

// The key of the bearer header towards the local backend (config.toml is
// read off the runtime's threads outside private mode).
rt::Task<std::string> backend_key();

// Appends "Authorization: Bearer <key>" when `key` (the backend key) is not
// empty and `url` (the text the request was built from) starts with the
// local base byte for byte and ends there or goes on with "/" or "?". A key
// the client cannot send as a header value puts the request into a failed
// state.
net::Request& add_backend_auth(net::Request& request, std::string_view url, std::string_view key);

// A custom server's address in base form: trimmed, trailing "/" removed, one
// trailing "/v1" removed, trailing "/" removed again. Example:
// " http://host:1234/v1/ " -> "http://host:1234".
std::string normalize_server_url(std::string_view address);

// GET `url` with the bearer rule above; the body parsed as JSON whatever the
// status. Errors: "Connection failed: {}" (no reply) and "Invalid response:
// {}" (the body could not be read or is not one JSON value).
rt::Task<JsonOutcome> fetch_backend_json(std::string url);

// Sends a request already built (auth included) and reads the reply as
// fetch_backend_json does.
rt::Task<JsonOutcome> send_for_json(net::Request request);

// Parses a whole body as one JSON value (white space around it allowed).
// Nesting deeper than kMaxReplyDepth is refused, so a hostile reply cannot
// exhaust the stack of whoever writes it out again. Error: the description.
inline constexpr std::size_t kMaxReplyDepth = 512;
Expected<nlohmann::ordered_json> parse_json_body(std::string_view body);

}  // namespace zefo::bridge
