#include "config/asset_protocol.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/text.hpp"
#include "config/content_type.hpp"

namespace zefo::config {

std::string_view AssetResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether a directive's source list holds `source` as a whole token.
bool has_source(std::string_view sources, std::string_view source) {
    std::size_t i = 0;
    while (i < sources.size()) {
        while (i < sources.size() && is_blank(sources[i])) ++i;
        std::size_t j = i;
        while (j < sources.size() && !is_blank(sources[j])) ++j;
        if (sources.substr(i, j - i) == source) return true;
        i = j;
    }
    return false;
}

// The sources a directive receives: 'self' when missing, then the nonces,
// then the hashes (nothing when there is neither a nonce nor a hash).
struct Extension {
    std::string_view name;
    const std::vector<std::string>* nonces;
    std::vector<std::string_view> hashes;
    bool bridge = false;  // connect-src: the command bridge
    bool done = false;
};

void append_sources(std::string& out, std::string_view existing, const Extension& e, std::string_view bridge_origin) {
    if (e.bridge) {
        if (!has_source(existing, bridge_origin)) {
            out += ' ';
            out += bridge_origin;
        }
        return;
    }
    if (e.nonces->empty() && e.hashes.empty()) return;
    if (!has_source(existing, "'self'")) out += " 'self'";
    for (const auto& n : *e.nonces) {
        out += " 'nonce-";
        out += n;
        out += '\'';
    }
    for (const auto& h : e.hashes) {
        out += ' ';
        out += h;
    }
}

// Replaces every placeholder with a fresh nonce (decimal form of 8 random
// bytes); returns the nonces in order.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t pos = 0;
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
        std::uint64_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
            throw std::runtime_error("no random bytes for a nonce");
        std::string nonce = std::to_string(r);
        page.replace(pos, placeholder.size(), nonce);
        pos += nonce.size();
        nonces.push_back(std::move(nonce));
    }
    return nonces;
}

}  // namespace

std::string page_policy(std::string_view configured, const CspModification& send_as_configured,
                        const std::vector<CspHash>& hashes, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, std::string_view bridge_origin) {
    Extension ext[3] = {{"script-src", &script_nonces, {}}, {"style-src", &style_nonces, {}}, {"connect-src", nullptr, {}, true}};
    for (const auto& h : hashes) ext[h.kind == CspHash::Kind::Script ? 0 : 1].hashes.push_back(h.source);
    bool active[3];
    for (int i = 0; i < 3; ++i) active[i] = send_as_configured.allowed(ext[i].name);
    active[2] = active[2] && !bridge_origin.empty();

    std::string out;
    out.reserve(configured.size() + 64 * hashes.size() + 64);
    std::size_t start = 0;
    while (start <= configured.size()) {
        std::size_t end = configured.find(';', start);
        if (end == std::string_view::npos) end = configured.size();
        const std::string_view part = trim_ascii(configured.substr(start, end - start), " \t\n\r\f");
        start = end + 1;
        if (part.empty()) continue;
        std::size_t name_end = 0;
        while (name_end < part.size() && !is_blank(part[name_end])) ++name_end;
        const std::string_view name = part.substr(0, name_end);
        if (!out.empty()) out += "; ";
        // Sources are kept as written, one blank apart.
        out += name;
        const std::string_view sources = part.substr(name_end);
        for (std::size_t i = 0; i < sources.size();) {
            while (i < sources.size() && is_blank(sources[i])) ++i;
            std::size_t j = i;
            while (j < sources.size() && !is_blank(sources[j])) ++j;
            if (j > i) {
                out += ' ';
                out += sources.substr(i, j - i);
            }
            i = j;
        }
        for (int k = 0; k < 3; ++k) {
            if (active[k] && !ext[k].done && name == ext[k].name) {
                append_sources(out, sources, ext[k], bridge_origin);
                ext[k].done = true;
            }
        }
    }
    // A directive that receives sources but is not in the policy is added.
    for (int k = 0; k < 2; ++k) {
        if (!active[k] || ext[k].done || (ext[k].nonces->empty() && ext[k].hashes.empty())) continue;
        if (!out.empty()) out += "; ";
        out += ext[k].name;
        append_sources(out, {}, ext[k], bridge_origin);
    }
    return out;
}

AssetResponse serve_asset(const EmbeddedFiles& files, const SecurityConfig& security, std::string_view uri,
                          std::string_view request_origin, std::string_view bridge_origin) {
    const std::string path = resolve_request_path(uri);
    AssetResponse r;
    // The candidate keys in order: "/<path>", "/<path>.html",
    // "/<path>/index.html", "/index.html".
    std::string found;
    std::optional<std::string> bytes;
    static constexpr std::string_view kSuffixes[] = {"", ".html", "/index.html"};
    std::string key;
    key.reserve(path.size() + 12);
    for (std::string_view suffix : kSuffixes) {
        key.assign("/").append(path).append(suffix);
        if ((bytes = files.get(key))) break;
    }
    if (!bytes) {
        key = "/index.html";
        bytes = files.get(key);
    }
    if (bytes) found = std::move(key);
    if (!bytes) {
        r.status = 404;
        r.headers.emplace_back("Content-Type", "text/plain");
        r.headers.emplace_back("Access-Control-Allow-Origin", std::string(request_origin));
        return r;
    }
    r.body = std::move(*bytes);
    const bool page = found.size() >= 5 && found.compare(found.size() - 5, 5, ".html") == 0;
    std::string policy;
    if (page && security.csp) {
        std::vector<std::string> script_nonces, style_nonces;
        if (security.send_as_configured.allowed("script-src"))
            script_nonces = fill_nonces(r.body, kScriptNoncePlaceholder);
        if (security.send_as_configured.allowed("style-src"))
            style_nonces = fill_nonces(r.body, kStyleNoncePlaceholder);
        policy = page_policy(*security.csp, security.send_as_configured, files.csp_hashes(found), script_nonces,
                             style_nonces, bridge_origin);
    }
    r.headers.emplace_back("Content-Type", std::string(content_type(path, r.body)));
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(request_origin));
    if (!policy.empty()) r.headers.emplace_back("Content-Security-Policy", std::move(policy));
    for (const auto& [k, v] : security.headers) r.headers.emplace_back(k, v);
    return r;
}

}  // namespace zefo::config
