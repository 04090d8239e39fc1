/*
 * Prepares a page for per-response nonces and caches that work. find_nonce_placeholders locates
 * the placeholders the page carries, and policy_template rewrites the configured policy once,
 * recording where each directive's nonce sources go. make_page_template bundles both with the
 * settings they were made for. Each response then needs no new search: splice_nonces writes fresh
 * nonces over the recorded placeholders, and PolicyTemplate::fill inserts the matching sources.
 * PageTemplates keeps the latest template per key behind a mutex, and find returns one only when
 * made_for confirms it fits the current settings.
 */
#include "config/page_template.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/text.hpp"

namespace zefo::config {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view placeholder(NonceKind kind) {
    return kind == NonceKind::Script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder;
}

// The next source of a directive's source list from `i` on (empty at its
// end); `i` moves past it.
std::string_view next_source(std::string_view sources, std::size_t& i) {
    while (i < sources.size() && is_blank(sources[i])) ++i;
    // Blanks before the token are skipped first. When only blanks remain, from == i == size and
    // the returned view is empty, which callers use as the end marker.
    const std::size_t from = i;
    while (i < sources.size() && !is_blank(sources[i])) ++i;
    return sources.substr(from, i - from);
}

// Whether a directive's source list holds `source` as a whole token.
bool has_source(std::string_view sources, std::string_view source) {
    std::size_t i = 0;
    // The comparison is exact and case-sensitive, so "'SELF'" does not count as "'self'".
    for (std::string_view s = next_source(sources, i); !s.empty(); s = next_source(sources, i))
        if (s == source) return true;
    return false;
}

// The sources a directive receives: 'self' when missing, then the nonces
// (their place is recorded in `nonce_at`), then the hashes (nothing when
// there is neither a nonce nor a hash).
struct Extension {
    std::string_view name;
    std::size_t nonces = 0;
    std::vector<std::string_view> hashes;
    // Points at the PolicyTemplate offset that receives the nonce place. It is written only when
    // nonces is nonzero, so an unused one keeps npos.
    std::size_t* nonce_at = nullptr;
    bool bridge = false;  // connect-src: the command bridge
    // Set once a directive's first occurrence is extended, so a repeated directive keeps its
    // sources as written and a present one is not appended again after the loop.
    bool done = false;
};

// Appends, right after the directive's own sources, what it lacks. Example: existing
// "'unsafe-inline'" with one nonce and hash 'sha256-B' appends " 'self' 'sha256-B'" and records
// the nonce place just before " 'sha256-B'", so fill later yields "'unsafe-inline' 'self'
// 'nonce-3' 'sha256-B'".
void append_sources(std::string& out, std::string_view existing, const Extension& e, std::string_view bridge_origin) {
    if (e.bridge) {
        if (!has_source(existing, bridge_origin)) {
            out += ' ';
            out += bridge_origin;
        }
        return;
    }
    if (e.nonces == 0 && e.hashes.empty()) return;
    if (!has_source(existing, "'self'")) out += " 'self'";
    // The recorded offset stays valid in the final text because `out` only grows at its end
    // afterwards.
    if (e.nonces > 0) *e.nonce_at = out.size();
    for (const auto& h : e.hashes) {
        out += ' ';
        out += h;
    }
}

}  // namespace

// Script matches resume after each hit, so they never overlap one another.
std::vector<NonceSlot> find_nonce_placeholders(std::string_view page, bool script, bool style) {
    std::vector<NonceSlot> slots;
    if (script)
        for (std::size_t p = 0; (p = page.find(kScriptNoncePlaceholder, p)) != std::string_view::npos;
             p += kScriptNoncePlaceholder.size())
            slots.push_back({p, NonceKind::Script});
    if (!style) return slots;
    const std::size_t scripts = slots.size();
    // A kept style match advances past itself, a dropped one by a single byte, so a real style
    // placeholder starting inside a dropped match is still found.
    for (std::size_t p = 0; (p = page.find(kStyleNoncePlaceholder, p)) != std::string_view::npos;) {
        // A style placeholder sharing bytes with a replaced script
        // placeholder is gone once that one is replaced.
        const bool overlaps =
            std::any_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(scripts), [&](const NonceSlot& s) {
                // Half-open interval overlap. Example: in
                // "___ZEFO_SCRIPT_NONCE__ZEFO_STYLE_NONCE__" the script slot at 1 covers [1, 22),
                // so the style match at 20 overlaps and is dropped.
                return s.at < p + kStyleNoncePlaceholder.size() && p < s.at + kScriptNoncePlaceholder.size();
            });
        if (overlaps) {
            ++p;
            continue;
        }
        slots.push_back({p, NonceKind::Style});
        p += kStyleNoncePlaceholder.size();
    }
    // Merges both kinds into page order, which splice_nonces requires. Positions are distinct
    // because a kept style match never overlaps a script one.
    std::sort(slots.begin(), slots.end(), [](const NonceSlot& a, const NonceSlot& b) { return a.at < b.at; });
    return slots;
}

void splice_nonces(std::string& page, std::span<const NonceSlot> slots, std::span<const std::string> nonces) {
    if (slots.size() != nonces.size()) throw std::invalid_argument("one nonce per placeholder");
    // Every slot is checked before any byte moves, so a refused call leaves the page unchanged.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::string_view ph = placeholder(slots[i].kind);
        // Each slot must lie inside the page and hold exactly its kind's placeholder. It must also
        // start at or after the end of the previous slot's placeholder, so slots ascend without
        // overlap.
        if (slots[i].at + ph.size() > page.size() || std::string_view(page).substr(slots[i].at, ph.size()) != ph ||
            (i > 0 && slots[i].at < slots[i - 1].at + placeholder(slots[i - 1].kind).size()))
            throw std::invalid_argument("no nonce placeholder at the given place");
        if (nonces[i].size() > ph.size()) throw std::invalid_argument("a nonce longer than its placeholder");
    }
    // Each nonce is no longer than its placeholder: the text only moves left.
    char* d = page.data();
    // `r` reads the original text and `w` writes the result, with w <= r throughout. At each slot
    // the gap grows by the placeholder length minus the nonce length.
    std::size_t w = 0, r = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::size_t keep = slots[i].at - r;
        // The ranges may overlap, hence memmove. While every nonce so far has matched its
        // placeholder's length, w == r and the text is already in place.
        if (w != r) std::memmove(d + w, d + r, keep);
        w += keep;
        std::memcpy(d + w, nonces[i].data(), nonces[i].size());
        w += nonces[i].size();
        r = slots[i].at + placeholder(slots[i].kind).size();
    }
    // Example: one style placeholder of 20 bytes replaced by "7" leaves w 19 bytes behind r, so
    // the tail moves left and the page shrinks by 19.
    if (w != r) {
        std::memmove(d + w, d + r, page.size() - r);
        page.resize(w + (page.size() - r));
    }
}

// Example: text "script-src 'self'" with script_at 17 and nonces {"11", "22"} gives "script-src
// 'self' 'nonce-11' 'nonce-22'".
std::string PolicyTemplate::fill(std::span<const std::string> script_nonces,
                                 std::span<const std::string> style_nonces) const {
    constexpr std::string_view kOpen = " 'nonce-";
    struct Part {
        std::size_t at;
        std::span<const std::string> nonces;
    } parts[2] = {{script_at, script_nonces}, {style_at, style_nonces}};
    // The copy runs front to back, so the earlier offset goes first; an unset offset (npos) sorts
    // last.
    if (parts[1].at < parts[0].at) std::swap(parts[0], parts[1]);
    std::size_t total = text.size();
    for (const Part& p : parts)
        for (const std::string& n : p.nonces) total += kOpen.size() + n.size() + 1;
    std::string out;
    out.reserve(total);
    std::size_t from = 0;
    for (const Part& p : parts) {
        // A kind without nonces, or whose directive got no place, adds nothing and is not used as
        // a cut point.
        if (p.nonces.empty() || p.at == std::string::npos) continue;
        out.append(text, from, p.at - from);
        for (const std::string& n : p.nonces) {
            out += kOpen;
            out += n;
            out += '\'';
        }
        from = p.at;
    }
    out.append(text, from);
    return out;
}

PolicyTemplate policy_template(std::string_view configured, const CspModification& send_as_configured,
                               const std::vector<CspHash>& hashes, std::size_t script_nonces, std::size_t style_nonces,
                               std::string_view bridge_origin) {
    PolicyTemplate t;
    Extension ext[3] = {{"script-src", script_nonces, {}, &t.script_at},
                        {"style-src", style_nonces, {}, &t.style_at},
                        {"connect-src", 0, {}, nullptr, true}};
    // Any hash that is not a script hash goes to style-src.
    for (const auto& h : hashes) ext[h.kind == CspHash::Kind::Script ? 0 : 1].hashes.push_back(h.source);
    bool active[3];
    // A directive is extended only when allowed() returns true for its name; connect-src also
    // needs a non-empty bridge origin.
    for (int i = 0; i < 3; ++i) active[i] = send_as_configured.allowed(ext[i].name);
    active[2] = active[2] && !bridge_origin.empty();

    std::string& out = t.text;
    out.reserve(configured.size() + 64 * hashes.size() + 64);
    std::size_t start = 0;
    // With <=, the text after the last ';' (or the whole text when there is none) forms a
    // directive; start then passes the size and ends the loop. Blank directives are dropped.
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
        std::size_t i = 0;
        for (std::string_view s = next_source(sources, i); !s.empty(); s = next_source(sources, i)) {
            out += ' ';
            out += s;
        }
        for (int k = 0; k < 3; ++k) {
            // Only a directive's first occurrence is extended: in "script-src blob:; script-src
            // 'none'" the second keeps only 'none'.
            if (active[k] && !ext[k].done && name == ext[k].name) {
                append_sources(out, sources, ext[k], bridge_origin);
                ext[k].done = true;
            }
        }
    }
    // A directive that receives sources but is not in the policy is added.
    for (int k = 0; k < 2; ++k) {
        if (!active[k] || ext[k].done || (ext[k].nonces == 0 && ext[k].hashes.empty())) continue;
        if (!out.empty()) out += "; ";
        out += ext[k].name;
        append_sources(out, {}, ext[k], bridge_origin);
    }
    return t;
}

// A template fits only the exact configured policy (or the same absence of one), the same
// send_as_configured list and the same bridge origin.
bool PageTemplate::made_for(const SecurityConfig& security, std::string_view bridge) const {
    return configured == security.csp && send_as_configured.value == security.send_as_configured.value &&
           bridge_origin == bridge;
}

// Without a configured policy, no placeholder is searched and `policy` stays empty. Otherwise
// placeholders are found only for kinds whose directive may be extended, and the count per kind
// sets how many nonces each directive takes.
std::shared_ptr<const PageTemplate> make_page_template(std::string_view page, const std::vector<CspHash>& hashes,
                                                       const SecurityConfig& security, std::string_view bridge) {
    auto t = std::make_shared<PageTemplate>();
    t->size = page.size();
    t->configured = security.csp;
    t->send_as_configured = security.send_as_configured;
    t->bridge_origin = bridge;
    if (security.csp) {
        const CspModification& fixed = security.send_as_configured;
        t->placeholders = find_nonce_placeholders(page, fixed.allowed("script-src"), fixed.allowed("style-src"));
        const auto scripts =
            static_cast<std::size_t>(std::count_if(t->placeholders.begin(), t->placeholders.end(),
                                                   [](const NonceSlot& s) { return s.kind == NonceKind::Script; }));
        t->policy = policy_template(*security.csp, fixed, hashes, scripts, t->placeholders.size() - scripts, bridge);
    }
    return t;
}

// A key kept for other settings yields null just like a missing key. The returned shared pointer
// keeps the template alive after the lock is released.
std::shared_ptr<const PageTemplate> PageTemplates::find(std::string_view key, const SecurityConfig& security,
                                                        std::string_view bridge) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, page] : pages_)
        if (k == key) return page->made_for(security, bridge) ? page : nullptr;
    return nullptr;
}

// Replaces the entry with the same key if one exists, so each key holds at most one template;
// otherwise appends.
void PageTemplates::keep(std::string_view key, std::shared_ptr<const PageTemplate> page) {
    std::lock_guard lock(mu_);
    for (auto& [k, kept] : pages_)
        if (k == key) {
            kept = std::move(page);
            return;
        }
    pages_.emplace_back(key, std::move(page));
}

}  // namespace zefo::config
