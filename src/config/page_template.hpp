#pragma once
// A page of the embedded interface prepared for serving: worked out at the
// page's first request and kept with the provider (`EmbeddedFiles`), it
// holds the decoded page's length, where its nonce placeholders lie, and
// its policy with the places where the nonce sources go. A response then
// decodes the page straight into its own buffer and splices fresh nonces
// into those places. Neither the page's text nor any nonce is kept.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "config/script_hashes.hpp"

namespace zefo::config {

// A page may ask for a fresh nonce per load with these placeholders.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZEFO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZEFO_STYLE_NONCE__";

enum class NonceKind { Script, Style };

// The place of one nonce: `at` bytes into a page (where its placeholder
// starts) or into a policy (where its source goes).
struct NonceSlot {
    std::size_t at = 0;
    NonceKind kind = NonceKind::Script;
    friend bool operator==(const NonceSlot&, const NonceSlot&) = default;
};

// The placeholders that serving replaces, in page order: the script
// placeholders (when `script`), found from the start without overlap, and
// the style placeholders (when `style`) that remain once those are
// replaced (none overlaps a replaced script placeholder).
std::vector<NonceSlot> find_nonce_placeholders(std::string_view page, bool script, bool style);

// Replaces the placeholder at each slot (page order) by the nonce of the
// same index, in place. A nonce may not be longer than its placeholder
// (a decimal 64-bit number never is).
void splice_nonces(std::string& page, std::span<const NonceSlot> slots, std::span<const std::string> nonces);

// A page's policy without its nonce sources, and where they go.
struct PolicyTemplate {
    std::string text;
    std::size_t script_at = std::string::npos;  // where the " 'nonce-…'" sources for scripts go
    std::size_t style_at = std::string::npos;

    // The policy with one " 'nonce-<n>'" source per nonce, built in one
    // allocation. The counts must be those the template was made for.
    std::string fill(std::span<const std::string> script_nonces, std::span<const std::string> style_nonces) const;
};

// The configured policy with hashes (and later nonces) added to the
// directives that may be extended, for a page with the given numbers of
// script and style nonces. See page_policy (asset_protocol.hpp).
PolicyTemplate policy_template(std::string_view configured, const CspModification& send_as_configured,
                               const std::vector<CspHash>& hashes, std::size_t script_nonces, std::size_t style_nonces,
                               std::string_view bridge_origin);

// One page prepared for serving under one security setting.
struct PageTemplate {
    std::size_t size = 0;                  // the decoded page's length
    std::vector<NonceSlot> placeholders;   // replaced by fresh nonces, page order
    std::optional<PolicyTemplate> policy;  // none when no policy is configured
    // What it was prepared for.
    std::optional<std::string> configured;
    CspModification send_as_configured;
    std::string bridge_origin;

    bool made_for(const SecurityConfig& security, std::string_view bridge) const;
};

// Prepares a decoded page with the hashes it is served with.
std::shared_ptr<const PageTemplate> make_page_template(std::string_view page, const std::vector<CspHash>& hashes,
                                                       const SecurityConfig& security, std::string_view bridge);

// The prepared pages of one provider, the last one per key. Usable from
// any number of threads at once.
class PageTemplates {
public:
    // The page's template when one was kept for this setting.
    std::shared_ptr<const PageTemplate> find(std::string_view key, const SecurityConfig& security,
                                             std::string_view bridge) const;
    void keep(std::string_view key, std::shared_ptr<const PageTemplate> page);

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::shared_ptr<const PageTemplate>>> pages_;
};

}  // namespace zefo::config
