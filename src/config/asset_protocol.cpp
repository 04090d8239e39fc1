/*
 * Answers asset requests from the embedded files. serve_asset() turns the request path into
 * candidate keys, reads the first one that exists and decompresses it with brotli. An HTML page is
 * also turned into a PageTemplate the first time it is read and kept in the files' template store,
 * so later requests decode it at its known length and reuse its policy. Each page response gets
 * fresh random nonces spliced into its placeholders and a policy filled with those nonces; the
 * content type, origin and configured headers are then added.
 */
#include "config/asset_protocol.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

#include "config/content_type.hpp"

namespace zefo::config {

// Returns the first header whose name matches exactly, case included, or an empty view. The view
// points into the response, so it is valid only while the response lives.
std::string_view AssetResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

namespace {

// Only keys ending in ".html" get templates, nonces and a policy.
bool is_page(std::string_view key) { return key.ends_with(".html"); }

// A fresh nonce: the decimal form of 8 random bytes (at most 20 digits, no
// longer than either placeholder).
std::string fresh_nonce() {
    // Eight random bytes read as one 64-bit number; its largest decimal form,
    // 18446744073709551615, has 20 digits, which the static_assert below keeps within both
    // placeholders.
    std::uint64_t r = 0;
    // If no random bytes can be had, the call throws rather than producing a nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        throw std::runtime_error("no random bytes for a nonce");
    return std::to_string(r);
}
static_assert(kScriptNoncePlaceholder.size() >= 20 && kStyleNoncePlaceholder.size() >= 20);

// The file under `key` decoded into `body`; a page is decoded at its known
// length once it was prepared, and prepared at its first decoding. False
// when the key is absent or its stream does not decode.
bool read_file(const EmbeddedFiles& files, const SecurityConfig& security, std::string_view bridge_origin,
               const std::string& key, std::string& body, std::shared_ptr<const PageTemplate>& page) {
    const auto stream = files.stream(key);
    // A missing key returns false, so the caller moves on to its next candidate.
    if (!stream) return false;
    if (!is_page(key)) {
        auto bytes = brotli_decompress(*stream);
        if (bytes) body = std::move(*bytes);
        return bytes.has_value();
    }
    // The template store is looked up by the file key together with the security settings and the
    // bridge origin.
    page = files.page_templates().find(key, security, bridge_origin);
    auto bytes = page ? brotli_decompress(*stream, page->size) : brotli_decompress(*stream);
    if (!bytes) return false;
    body = std::move(*bytes);
    // On the first read of a page, the template is built from the decoded body and the file's CSP
    // hashes and stored for later requests.
    if (!page) {
        page = make_page_template(body, files.csp_hashes(key), security, bridge_origin);
        files.page_templates().keep(key, page);
    }
    return true;
}

// Fresh nonces into the page's placeholders; the page's policy with them.
std::string apply_policy(const PageTemplate& page, std::string& body) {
    // One nonce per placeholder in placeholder order; each one also goes to the script or style
    // list, so the policy lists follow the order of the nonces in the page.
    std::vector<std::string> nonces, script_nonces, style_nonces;
    nonces.reserve(page.placeholders.size());
    for (const NonceSlot& slot : page.placeholders) {
        nonces.push_back(fresh_nonce());
        (slot.kind == NonceKind::Script ? script_nonces : style_nonces).push_back(nonces.back());
    }
    splice_nonces(body, page.placeholders, nonces);
    return page.policy->fill(script_nonces, style_nonces);
}

}  // namespace

// Builds a one-off policy template sized for the given nonce counts and fills it at once, with no
// page or cache involved.
std::string page_policy(std::string_view configured, const CspModification& send_as_configured,
                        const std::vector<CspHash>& hashes, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, std::string_view bridge_origin) {
    return policy_template(configured, send_as_configured, hashes, script_nonces.size(), style_nonces.size(),
                           bridge_origin)
        .fill(script_nonces, style_nonces);
}

AssetResponse serve_asset(const EmbeddedFiles& files, const SecurityConfig& security, std::string_view uri,
                          std::string_view request_origin, std::string_view bridge_origin) {
    const std::string path = resolve_request_path(uri);
    AssetResponse r;
    // The candidate keys in order: "/<path>", "/<path>.html",
    // "/<path>/index.html", "/index.html".
    std::shared_ptr<const PageTemplate> page;
    static constexpr std::string_view kSuffixes[] = {"", ".html", "/index.html"};
    std::string key;
    // 12 bytes cover "/" plus the longest suffix, "/index.html" of 11, so the key does not
    // reallocate in the loop.
    key.reserve(path.size() + 12);
    bool found = false;
    for (std::string_view suffix : kSuffixes) {
        key.assign("/").append(path).append(suffix);
        if ((found = read_file(files, security, bridge_origin, key, r.body, page))) break;
    }
    // A path that matches no file gets "/index.html", so unknown routes are answered with the main
    // page.
    if (!found) {
        key = "/index.html";
        found = read_file(files, security, bridge_origin, key, r.body, page);
    }
    // The 404 also carries Access-Control-Allow-Origin, so a cross-origin caller can read the
    // status.
    if (!found) {
        r.status = 404;
        r.headers.emplace_back("Content-Type", "text/plain");
        r.headers.emplace_back("Access-Control-Allow-Origin", std::string(request_origin));
        return r;
    }
    std::string policy;
    // Only a page with a policy gets nonces and a Content-Security-Policy header; other files are
    // sent as decoded.
    if (page && page->policy) policy = apply_policy(*page, r.body);
    // Room for the three built-in headers plus every configured one.
    r.headers.reserve(3 + security.headers.size());
    // content_type chooses the type from the requested path and the decoded body.
    r.headers.emplace_back("Content-Type", std::string(content_type(path, r.body)));
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(request_origin));
    if (!policy.empty()) r.headers.emplace_back("Content-Security-Policy", std::move(policy));
    // Configured headers go after the built-in ones, in the map's key order.
    for (const auto& [k, v] : security.headers) r.headers.emplace_back(k, v);
    return r;
}

}  // namespace zefo::config
