/*
 * Builds the application's constant permission data and turns it into the table that every command
 * call is checked against. permission_manifests describes each plugin's permissions and default
 * sets, and capabilities says which windows and origins get which of them. resolve_access expands
 * each permission reference through its sets into grants keyed by "plugin:<name>|<command>", and
 * gives each grant that carries scope values a numbered scope entry. check_access looks a call up
 * by that key, its origin and its window label. AccessAuthority holds one resolved table under a
 * mutex and fills a scope cache per scope id on first use.
 */
#include "config/access.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/text.hpp"
#include "config/build_settings.hpp"
#include "config/url.hpp"

namespace zefo::config {

// check_access stores this text in a refused decision, and AccessAuthority::check returns it as
// the failure.
std::string refusal_text(std::string_view command) {
    return "Command " + escape_for_message(command) + " not allowed by ACL";
}

namespace {

// Permission identifiers use dashes where command names use underscores: "set_title" becomes
// "set-title", giving "allow-set-title".
std::string dashed(std::string_view command) {
    std::string s(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// A manifest with "allow-<cmd>" and "deny-<cmd>" for every command, and a
// default set of the commands in `defaults` (no default set when null).
PermissionManifest facility(const std::vector<std::string>& commands, const std::vector<std::string>* defaults,
                            std::string_view plugin) {
    PermissionManifest m;
    for (const auto& c : commands) {
        Permission allow;
        allow.identifier = "allow-" + dashed(c);
        allow.description = "Enables the " + c + " command without any pre-configured scope.";
        allow.allow_commands = {c};
        Permission deny;
        deny.identifier = "deny-" + dashed(c);
        deny.description = "Denies the " + c + " command without any pre-configured scope.";
        deny.deny_commands = {c};
        // emplace keeps the first entry under an identifier, so a command listed twice produces
        // one allow and one deny permission, not an overwrite.
        m.permissions.emplace(allow.identifier, allow);
        m.permissions.emplace(deny.identifier, deny);
    }
    // A null `defaults` leaves default_set empty, so resolving "<plugin>:default" throws. An empty
    // list instead yields a default set that grants nothing, which is what global-shortcut gets.
    if (defaults) {
        PermissionSet d;
        d.identifier = "default";
        d.description = "Default permissions of " + std::string(plugin) + ".";
        // Members are bare names, so Resolver::collect qualifies them with this manifest's plugin.
        for (const auto& c : *defaults) d.permissions.push_back("allow-" + dashed(c));
        m.default_set = d;
    }
    return m;
}

using List = std::vector<std::string>;

// Commands of each built-in facility: those granted by its default set,
// then those only reachable by naming their permission.
const List kAppDefault = {"bundle_type", "desktop_version", "identifier", "name", "register_listener",
                          "remove_listener", "supports_multiple_windows", "version"};
const List kAppOther = {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                        "remove_data_store", "set_app_theme", "set_dock_visibility"};
const List kEvent = {"emit", "emit_to", "listen", "unlisten"};
const List kImage = {"from_bytes", "from_path", "new", "rgba", "size"};
const List kMenu = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
const List kPath = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                    "resolve_directory"};
const List kResources = {"close"};
const List kTray = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                    "set_title", "set_tooltip", "set_visible"};
const List kWebviewDefault = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
const List kWebviewOther = {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
                            "reparent", "set_webview_auto_resize", "set_webview_background_color",
                            "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
                            "webview_close", "webview_hide", "webview_show"};
const List kWindowDefault = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
const List kWindowOther = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_closable",
    "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focus", "set_fullscreen", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
    "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_size", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
    "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"};
const List kAutostart = {"disable", "enable", "is_enabled"};
const List kDialog = {"message", "open", "save"};
const List kGlobalShortcut = {"is_registered", "register", "register_all", "unregister", "unregister_all"};
const List kNotification = {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                            "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                            "permission_state", "register_action_types", "register_listener", "remove_active",
                            "request_permission", "show"};
const List kProcess = {"exit", "restart"};
const List kShell = {"execute", "kill", "open", "spawn", "stdin_write"};
const List kUpdater = {"check", "download", "download_and_install", "install"};

List joined(const List& a, const List& b) {
    List out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The plugin name of a manifest key as it appears in command keys
// ("core:window" -> "window").
std::string command_plugin(std::string_view manifest_key) {
    if (manifest_key.substr(0, 5) == "core:") return std::string(manifest_key.substr(5));
    return std::string(manifest_key);
}

}  // namespace

ManifestMap permission_manifests() {
    ManifestMap m;
    const List empty;
    // A core facility's default set grants only its *Default list. The commands in the matching
    // *Other list are reachable only by naming "allow-<cmd>" directly.
    m["core:app"] = facility(joined(kAppDefault, kAppOther), &kAppDefault, "core:app");
    m["core:event"] = facility(kEvent, &kEvent, "core:event");
    m["core:image"] = facility(kImage, &kImage, "core:image");
    m["core:menu"] = facility(kMenu, &kMenu, "core:menu");
    m["core:path"] = facility(kPath, &kPath, "core:path");
    m["core:resources"] = facility(kResources, &kResources, "core:resources");
    m["core:tray"] = facility(kTray, &kTray, "core:tray");
    m["core:webview"] = facility(joined(kWebviewDefault, kWebviewOther), &kWebviewDefault, "core:webview");
    m["core:window"] = facility(joined(kWindowDefault, kWindowOther), &kWindowDefault, "core:window");
    {
        PermissionManifest core;
        PermissionSet d;
        d.identifier = "default";
        d.description = "Default core permissions: the default sets of every built-in facility.";
        // These members carry a plugin prefix, so collect follows each one into another manifest.
        // "core" has no permissions of its own, so an identifier such as "core:allow-x" throws as
        // unknown.
        d.permissions = {"core:path:default",  "core:event:default",     "core:window:default",
                         "core:webview:default", "core:app:default",     "core:image:default",
                         "core:resources:default", "core:menu:default", "core:tray:default"};
        core.default_set = d;
        m["core"] = core;
    }
    m["autostart"] = facility(kAutostart, &kAutostart, "autostart");
    m["dialog"] = facility(kDialog, &kDialog, "dialog");
    m["global-shortcut"] = facility(kGlobalShortcut, &empty, "global-shortcut");
    m["notification"] = facility(kNotification, &kNotification, "notification");
    m["process"] = facility(kProcess, &kProcess, "process");
    {
        static const List shell_default = {"open"};
        // The shell default grants only "open", although allow and deny permissions exist for all
        // five shell commands.
        m["shell"] = facility(kShell, &shell_default, "shell");
    }
    m["updater"] = facility(kUpdater, &kUpdater, "updater");
    {
        // The app's own plugin: four permissions, no default set, no other
        // sets, no global scope schema.
        PermissionManifest w;
        // The identifier is copied into the permission before `id` is moved into the map key.
        // These permissions get no description.
        auto add = [&](std::string id, List allow, List deny) {
            Permission p;
            p.identifier = id;
            p.allow_commands = std::move(allow);
            p.deny_commands = std::move(deny);
            w.permissions.emplace(std::move(id), std::move(p));
        };
        add("allow-notify", {"notify"}, {});
        add("allow-open-link", {"open_link"}, {});
        add("deny-notify", {}, {"notify"});
        add("deny-open-link", {}, {"open_link"});
        m["whatsapp"] = w;
    }
    return m;
}

std::string whatsapp_origin_pattern() {
    const auto url = parse_url(build::whatsapp_web_url);
    if (!url) throw std::runtime_error("the WhatsApp Web address does not parse");
    // Throws instead of returning a pattern when the configured address does not parse, so
    // capabilities() and access_table() throw with it.
    return url->origin() + "/*";
}

std::vector<Capability> capabilities() {
    Capability main;
    main.identifier = "main";
    main.windows = {"main"};
    main.local = true;
    // Each of these references carries no extra scope values. A reference to a plugin's default
    // set expands to every permission in it.
    for (const char* id : {"core:default", "autostart:default", "dialog:allow-open", "global-shortcut:allow-register",
                           "global-shortcut:allow-unregister", "notification:default", "process:default",
                           "shell:allow-open", "shell:allow-execute", "shell:allow-kill", "shell:allow-spawn",
                           "shell:allow-stdin-write"})
        main.permissions.push_back({id, std::nullopt});
    // shell:allow-execute appears a second time, now with a scope value. resolve_access gives this
    // reference its own scope id, and same_grant tells the two apart by scope_ref, so the execute
    // key keeps both grants.
    main.permissions.push_back(
        {"shell:allow-execute",
         std::vector<nlohmann::json>{{{"args", true}, {"name", "binaries/ollama"}, {"sidecar", true}}}});
    main.permissions.push_back({"updater:default", std::nullopt});

    Capability whatsapp;
    whatsapp.identifier = "whatsapp";
    whatsapp.windows = {"whatsapp"};
    whatsapp.local = true;
    // With `local` also set, the whatsapp window gets two origin rules, so each of its two
    // commands gets one local grant and one remote grant.
    whatsapp.remote_urls = {whatsapp_origin_pattern()};
    whatsapp.permissions = {{"whatsapp:allow-notify", std::nullopt}, {"whatsapp:allow-open-link", std::nullopt}};
    return {main, whatsapp};
}

namespace {

// Holds a reference only, so it must not outlive the manifest map it resolves against.
struct Resolver {
    const ManifestMap& manifests;

    // Splits "plugin:permission" at the last ':' ("core:path:default").
    static std::pair<std::string, std::string> split(std::string_view id) {
        // The last colon separates plugin and name, so "core:path:default" gives "core:path" and
        // "default", while "shell" with no colon throws.
        const std::size_t c = id.rfind(':');
        if (c == std::string_view::npos) throw std::runtime_error("permission without plugin: " + std::string(id));
        return {std::string(id.substr(0, c)), std::string(id.substr(c + 1))};
    }

    // Collects the permissions an identifier stands for, with their plugin.
    void collect(std::string_view id, std::vector<std::pair<std::string, const Permission*>>& out, int depth = 0) const {
        // Bounds recursion through sets that name each other, throwing at depth 17 instead of
        // recursing without end.
        if (depth > 16) throw std::runtime_error("permission sets nest too deeply: " + std::string(id));
        const auto [plugin, name] = split(id);
        const auto m = manifests.find(plugin);
        if (m == manifests.end()) throw std::runtime_error("no manifest for plugin " + plugin);
        const PermissionManifest& man = m->second;
        const PermissionSet* set = nullptr;
        // The name "default" always means the default set. It is never looked up as a permission
        // or a named set.
        if (name == "default") {
            if (!man.default_set) throw std::runtime_error("plugin " + plugin + " has no default permission set");
            set = &*man.default_set;
        } else if (auto s = man.permission_sets.find(name); s != man.permission_sets.end()) {
            set = &s->second;
        }
        if (set) {
            for (const auto& member : set->permissions) {
                // A member with a colon is a full identifier resolved from the top, such as
                // "core:path:default". A bare name stays within the current plugin.
                if (member.find(':') != std::string::npos) collect(member, out, depth + 1);
                else collect(plugin + ":" + member, out, depth + 1);
            }
            return;
        }
        // Sets are tried first, so a set wins over a permission of the same name. Only a name that
        // is neither a set nor a permission throws.
        const auto p = man.permissions.find(name);
        if (p == man.permissions.end()) throw std::runtime_error("unknown permission " + std::string(id));
        // The pointer points into the manifest map and is used only while resolve_access runs.
        out.emplace_back(plugin, &p->second);
    }
};

GlobPattern glob_or_throw(const std::string& text) {
    auto g = GlobPattern::compile(text);
    if (!g) throw std::runtime_error("invalid window pattern: " + text);
    return *g;
}

// Compares patterns by their source text, and the remote URL pattern by its text too rather than
// by the shared pointer.
bool same_grant(const CommandGrant& a, const CommandGrant& b) {
    auto sources = [](const std::vector<GlobPattern>& v) {
        std::vector<std::string> out;
        for (const auto& g : v) out.push_back(g.source());
        return out;
    };
    return a.origin.kind == b.origin.kind && a.origin.source == b.origin.source && a.scope_ref == b.scope_ref &&
           sources(a.window_patterns) == sources(b.window_patterns) &&
           sources(a.webview_patterns) == sources(b.webview_patterns);
}

}  // namespace

AccessTable resolve_access(const ManifestMap& manifests, const std::vector<Capability>& caps) {
    AccessTable t;
    Resolver r{manifests};
    // Scope ids start at 1 and keep counting across all capabilities. Two references with equal
    // values still get separate ids.
    std::uint64_t next_scope = 1;
    for (const Capability& cap : caps) {
        std::vector<GlobPattern> windows;
        for (const auto& w : cap.windows) windows.push_back(glob_or_throw(w));
        std::vector<OriginRule> origins;
        // A local rule has no compiled pattern. A capability with neither local nor remote URLs
        // gets no origin rules and so adds no grants.
        if (cap.local) origins.push_back(OriginRule{OriginRule::Kind::Local, {}, nullptr});
        for (const auto& u : cap.remote_urls) {
            auto p = UrlPattern::compile(u);
            if (!p) throw std::runtime_error("invalid URL pattern: " + u);
            origins.push_back(OriginRule{OriginRule::Kind::Remote, u, std::make_shared<const UrlPattern>(*p)});
        }
        for (const PermissionRef& ref : cap.permissions) {
            std::vector<std::pair<std::string, const Permission*>> perms;
            r.collect(ref.identifier, perms);
            for (const auto& [plugin, perm] : perms) {
                std::optional<std::uint64_t> scope;
                ScopeLists values;
                // The reference's own values come first, then the permission's allow_scope. Deny
                // values come only from the permission.
                if (ref.allow) values.allow.insert(values.allow.end(), ref.allow->begin(), ref.allow->end());
                if (perm->allow_scope) values.allow.insert(values.allow.end(), perm->allow_scope->begin(), perm->allow_scope->end());
                if (perm->deny_scope) values.deny.insert(values.deny.end(), perm->deny_scope->begin(), perm->deny_scope->end());
                if (!values.allow.empty() || !values.deny.empty()) {
                    // Only a grant that has at least one scope value gets an id. Without one,
                    // scope_ref stays empty and command_scope skips the grant.
                    scope = next_scope++;
                    t.scopes_by_id.emplace(*scope, std::move(values));
                }
                auto add = [&](CommandMap& map, const std::string& command) {
                    // For plugin "core:window" and command "set_title" the key is
                    // "plugin:window|set_title", the form check_access receives.
                    const std::string key = "plugin:" + command_plugin(plugin) + "|" + command;
                    for (const OriginRule& o : origins) {
                        // Webview patterns are left empty, so in check_access these grants match
                        // by window label only.
                        CommandGrant g{o, windows, {}, scope};
                        auto& list = map[key];
                        // Drops a grant identical to one already listed. The first sight of this
                        // command in a capability sets the list for its later repeats.
                        if (std::none_of(list.begin(), list.end(), [&](const CommandGrant& x) { return same_grant(x, g); }))
                            list.push_back(std::move(g));
                    }
                };
                for (const auto& c : perm->allow_commands) add(t.allowed, c);
                for (const auto& c : perm->deny_commands) add(t.denied, c);
            }
        }
    }
    return t;
}

AccessTable access_table() { return resolve_access(permission_manifests(), capabilities()); }

namespace {

bool origin_matches(const OriginRule& rule, const CallOrigin& origin) {
    if (rule.kind == OriginRule::Kind::Local) return origin.local;
    // A remote rule never matches a local call, and a local rule never matches a remote one.
    return !origin.local && rule.pattern && rule.pattern->matches(origin.url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& g) { return g.matches(label); });
}

}  // namespace

AccessDecision check_access(const AccessTable& table, std::string_view command, std::string_view window_label,
                            std::string_view webview_label, const CallOrigin& origin) {
    AccessDecision d;
    const bool plugin_command = command.substr(0, 7) == "plugin:";
    const std::string key(command);
    // Any deny entry for the key blocks every grant, whatever its origin or window, because the
    // denied list is never filtered by origin.
    if (table.denied.find(key) == table.denied.end()) {
        if (auto it = table.allowed.find(key); it != table.allowed.end()) {
            for (const CommandGrant& g : it->second) {
                if (!origin_matches(g.origin, origin)) continue;
                if (any_matches(g.window_patterns, window_label) || any_matches(g.webview_patterns, webview_label))
                    d.grants.push_back(&g);
            }
        }
    }
    // Non-plugin commands from local pages pass without grants while gate_app_commands is false,
    // which is its default. The channel fetch command always passes. Any other call needs at least
    // one matching grant.
    if (!plugin_command && origin.local && !table.gate_app_commands) d.allowed = true;
    else if (command == kChannelFetchCommand) d.allowed = true;
    else d.allowed = !d.grants.empty();
    if (!d.allowed) {
        // A refused decision names no grants, so command_scope on it returns empty lists.
        d.grants.clear();
        d.refusal = refusal_text(command);
    }
    return d;
}

AccessAuthority::AccessAuthority(ManifestMap manifests, AccessTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {
    // Creates one empty cache slot per scope id. command_scope fills only slots made here and
    // skips any other id.
    for (const auto& [id, lists] : table_.scopes_by_id) scope_caches_.emplace(id, std::nullopt);
}

AccessDecision AccessAuthority::decide(std::string_view command, std::string_view window_label,
                                       std::string_view webview_label, const CallOrigin& origin) const {
    // The lock covers only the lookup. The returned grant pointers point into table_ and stay
    // valid as long as this authority exists.
    std::lock_guard<std::mutex> guard(lock_);
    return check_access(table_, command, window_label, webview_label, origin);
}

zefo::Expected<void> AccessAuthority::check(std::string_view command, std::string_view window_label,
                                            std::string_view webview_label, const CallOrigin& origin) const {
    AccessDecision d = decide(command, window_label, webview_label, origin);
    if (d.allowed) return {};
    return zefo::fail(std::move(d.refusal));
}

ScopeLists AccessAuthority::command_scope(const AccessDecision& decision) const {
    ScopeLists out;
    std::lock_guard<std::mutex> guard(lock_);
    for (const CommandGrant* g : decision.grants) {
        if (!g->scope_ref) continue;
        auto cache = scope_caches_.find(*g->scope_ref);
        if (cache == scope_caches_.end()) continue;
        // The first call that needs a scope copies its lists from the table into the cache. Later
        // calls read the cache under the same lock.
        if (!cache->second) {
            const auto it = table_.scopes_by_id.find(*g->scope_ref);
            cache->second = it == table_.scopes_by_id.end() ? ScopeLists{} : it->second;
        }
        // Values of all the decision's grants are appended in grant order into one pair of allow
        // and deny lists.
        out.allow.insert(out.allow.end(), cache->second->allow.begin(), cache->second->allow.end());
        out.deny.insert(out.deny.end(), cache->second->deny.begin(), cache->second->deny.end());
    }
    return out;
}

std::optional<ScopeLists> AccessAuthority::plugin_scope(std::string_view plugin) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = table_.plugin_scopes.find(std::string(plugin));
    if (it == table_.plugin_scopes.end()) return std::nullopt;
    // Returns a copy made while the lock is held, so the caller can read it after the lock is
    // released.
    return it->second;
}

}  // namespace zefo::config
