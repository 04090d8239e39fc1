#pragma once
// The command relay for remote pages (private to this directory).
//
// A remote page's own content policy may forbid `fetch` to the ipc: scheme
// from its scripts. A user script in a named, isolated script world is not
// bound by the page's connect-src, and the engine still sets the calling
// frame's true Origin on its requests. So in a window built with
// `relay_page_calls`, the page-side `__ZEFO__.invoke` of every frame that is
// not an app page hands each call to the relay in that frame's isolated
// world: a DOM event on the frame's window carrying one JSON string
// {id, cmd, body}; the relay makes the ipc: request and answers with a DOM
// event carrying {id, ok, value}. The ipc: scheme handler and its access
// check see the same request as from a direct call; page scripts gain no
// command they are not granted anyway.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace zefo::desktop::detail {

inline constexpr const char* kRelayWorld = "zefo-relay";

// The relay, injected at document start into every frame's isolated world.
std::string relay_world_script();

// JavaScript for inside the page-side bridge: defines `relayInvoke(cmd,
// args)` (a Promise) for frames whose scheme is not `app_scheme`, and null
// for app pages, which keep calling the ipc: scheme directly.
std::string relay_client_code(std::string_view app_scheme);

// Adds the relay to a web view's scripts (every frame, isolated world).
void add_relay_script(WebKitUserContentManager* manager);

}  // namespace zefo::desktop::detail
