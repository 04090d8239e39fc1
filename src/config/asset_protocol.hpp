#pragma once
// Serving the embedded interface to the windows: the app protocol's answer
// to one request, as a pure function of the requested address.
//
// The path (without query and fragment) loses one trailing "/", is
// percent-decoded, and is looked up as "/<path>", "/<path>.html",
// "/<path>/index.html" and finally "/index.html". HTML pages go out with
// the configured content security policy, extended by the script hashes of
// the table and a fresh nonce per placeholder and response; every answer
// carries Access-Control-Allow-Origin and a content type (by signature,
// then by extension). What a page's policy and placeholders need is worked
// out at its first request and kept (page_template.hpp); each response still
// decodes the page and draws its own nonces.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "config/embedded_files.hpp"
#include "config/page_template.hpp"
#include "config/request_path.hpp"

namespace zefo::config {

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header, empty when absent.
    std::string_view header(std::string_view name) const;
};

// The policy for a page: the configured policy with nonces and hashes added
// to the directives that may be extended.
std::string page_policy(std::string_view configured, const CspModification& send_as_configured,
                        const std::vector<CspHash>& hashes, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, std::string_view bridge_origin = {});

// The origin of the desktop layer's command bridge: pages reach the shell
// with fetch requests to it, so a page's connect-src must admit it.
inline constexpr std::string_view kCommandBridgeOrigin = "ipc://localhost";

// Answers one request of a window for the app's own origin. `request_origin`
// is the requesting window's origin (sent back in Access-Control-Allow-Origin).
// `bridge_origin` is added to a page's connect-src (unless that directive is
// to be sent as configured) so the page can call the shell's commands.
AssetResponse serve_asset(const EmbeddedFiles& files, const SecurityConfig& security, std::string_view uri,
                          std::string_view request_origin,
                          std::string_view bridge_origin = kCommandBridgeOrigin);

}  // namespace zefo::config
