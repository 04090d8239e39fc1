#pragma once
// Access control of command calls from web content: the permission
// manifests of the registered plugins, the grant declarations of the
// windows, the resolved `AccessTable`, and the access check that every call
// passes before it reaches a handler.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "config/patterns.hpp"

namespace zefo::config {

// The text a refused call is rejected with ({} is the command text).
std::string refusal_text(std::string_view command);

// The framework's internal command that fetches a channel's data: always
// allowed.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// ---- permission manifests --------------------------------------------------

struct Permission {
    std::string identifier;
    std::optional<std::uint64_t> version;
    std::optional<std::string> description;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    std::optional<std::vector<nlohmann::json>> allow_scope;
    std::optional<std::vector<nlohmann::json>> deny_scope;
    std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // names within the manifest, or "plugin:name"
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;
};

// Plugin name ("core", "core:window", "shell", "whatsapp", …) -> manifest;
// 18 manifests.
using ManifestMap = std::map<std::string, PermissionManifest>;
ManifestMap permission_manifests();

// ---- grant declarations ----------------------------------------------------

struct PermissionRef {
    std::string identifier;                        // "plugin:permission" or "plugin:default"
    std::optional<std::vector<nlohmann::json>> allow;  // extra scope values for this grant
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // label patterns
    bool local = true;                 // the app's own pages
    std::vector<std::string> remote_urls;  // URL patterns of remote pages
    std::vector<PermissionRef> permissions;
};

std::vector<Capability> capabilities();

// ---- resolved tables -------------------------------------------------------

struct ScopeLists {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct OriginRule {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string source;                         // the URL pattern's text (remote)
    std::shared_ptr<const UrlPattern> pattern;  // compiled (remote)
};

struct CommandGrant {
    OriginRule origin;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_ref;
};

using CommandMap = std::map<std::string, std::vector<CommandGrant>>;

struct AccessTable {
    CommandMap allowed;
    CommandMap denied;
    std::map<std::uint64_t, ScopeLists> scopes_by_id;
    std::map<std::string, ScopeLists> plugin_scopes;
    bool gate_app_commands = false;
};

// Resolves grant declarations against the manifests. Throws
// std::runtime_error for an unknown permission or a pattern that does not
// compile.
AccessTable resolve_access(const ManifestMap& manifests, const std::vector<Capability>& caps);

// The constant table of this application (127 keys, 130 grants).
AccessTable access_table();

// The WhatsApp Web origin's URL pattern: its https origin followed by "/*".
std::string whatsapp_origin_pattern();

// ---- the check -------------------------------------------------------------

// Who calls: a page served by the app protocol (local) or a remote page
// with its address (an origin or a full URL).
struct CallOrigin {
    bool local = false;
    std::string url;
};

struct AccessDecision {
    bool allowed = false;
    std::string refusal;                       // set when refused
    std::vector<const CommandGrant*> grants;   // the grants that let the call through
};

AccessDecision check_access(const AccessTable& table, std::string_view command, std::string_view window_label,
                            std::string_view webview_label, const CallOrigin& origin);

// The framework's access authority: manifests and tables, guarded by one
// lock held for the lookup of one call, and the scope caches.
class AccessAuthority {
public:
    AccessAuthority(ManifestMap manifests, AccessTable table);

    // Success when the call may proceed, else the refusal text.
    zefo::Expected<void> check(std::string_view command, std::string_view window_label,
                               std::string_view webview_label, const CallOrigin& origin) const;
    AccessDecision decide(std::string_view command, std::string_view window_label, std::string_view webview_label,
                          const CallOrigin& origin) const;

    // The scope of a call that proceeded: the allow and deny values of every
    // scope entry its grants name.
    ScopeLists command_scope(const AccessDecision& decision) const;
    // The plugin's own scope (none here).
    std::optional<ScopeLists> plugin_scope(std::string_view plugin) const;

    const ManifestMap& manifests() const { return manifests_; }
    const AccessTable& table() const { return table_; }
    // One empty cache per scope id, and one for the plugin scopes.
    std::size_t scope_cache_count() const { return scope_caches_.size(); }
    bool plugin_scope_cache_empty() const { return plugin_scope_cache_.empty(); }

private:
    ManifestMap manifests_;
    AccessTable table_;
    mutable std::mutex lock_;
    mutable std::map<std::uint64_t, std::optional<ScopeLists>> scope_caches_;
    mutable std::map<std::string, ScopeLists> plugin_scope_cache_;
};

}  // namespace zefo::config
