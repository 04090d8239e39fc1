#pragma once
// The page's content security policy must let the page reach the command
// bridge: app pages get the bridge's origin added to the sources that
// govern fetch (connect-src, or default-src when that is the only one).

#include <string>
#include <string_view>

namespace zefo::desktop::detail {

inline constexpr std::string_view kBridgeOrigin = "ipc://localhost";

// Adds the bridge's origin to `policy` where it is needed, in place; a
// policy that already admits it (the app's own pages) is left untouched.
void add_bridge_to_csp(std::string& policy);

}  // namespace zefo::desktop::detail
