/*
 * Tests the access layer from outside: check_access against the built table, the shape of the
 * resolved table, the permission manifests, the errors resolve_access raises on bad declarations,
 * the scopes AccessAuthority hands out, and the glob and URL pattern matchers. The decision tests
 * read one table that table() builds on first use and then shares. Table tests check it as data:
 * key and grant counts, scope ids and origin rules. The case tables run command, window and origin
 * mixes through one call and compare the verdict, the grant count and the refusal text.
 */
#include "config/access.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"

namespace zefo::config {
namespace {

// A function-local static, so access_table() runs once, on the first call, and every later test
// reads the same table.
const AccessTable& table() {
    static const AccessTable t = access_table();
    return t;
}

const std::string kWa = std::string(build::whatsapp_web_url).substr(0, build::whatsapp_web_url.size() - 1);
const std::string kWaHost = kWa.substr(8);

TEST(AccessCheck, DecidesEveryKindOfCall) {
    // grants is how many grant entries the decision carries; allowed commands outside any plugin
    // carry none.
    struct Case {
        std::string command;
        std::string window;
        bool local;
        std::string url;
        bool allowed;
        std::size_t grants;
    };
    // Read as rules: local "main" pages get only the listed plugin commands, and
    // plugin:shell|execute carries two grants. Bare app commands pass from local pages but not
    // from remote ones. "whatsapp" reaches its plugin from its own https origin on port 443,
    // written or not, or locally, and from no other address. The channel command passes even from
    // a remote widget page.
    const Case cases[] = {
        // Window "main", its own pages.
        {"plugin:window|title", "main", true, "", true, 1},
        {"plugin:window|set_size", "main", true, "", false, 0},
        {"plugin:window|close", "main", true, "", false, 0},
        {"plugin:app|desktop_version", "main", true, "", true, 1},
        {"plugin:app|app_hide", "main", true, "", false, 0},
        {"plugin:webview|create_webview", "main", true, "", false, 0},
        {"plugin:dialog|open", "main", true, "", true, 1},
        {"plugin:dialog|message", "main", true, "", false, 0},
        {"plugin:global-shortcut|register", "main", true, "", true, 1},
        {"plugin:global-shortcut|register_all", "main", true, "", false, 0},
        {"plugin:updater|check", "main", true, "", true, 1},
        {"plugin:process|restart", "main", true, "", true, 1},
        {"plugin:notification|notify", "main", true, "", true, 1},
        {"plugin:shell|execute", "main", true, "", true, 2},
        {"plugin:shell|spawn", "main", true, "", true, 1},
        {"plugin:whatsapp|notify", "main", true, "", false, 0},
        {"plugin:nothing|here", "main", true, "", false, 0},
        {"plugin:window|nothing", "main", true, "", false, 0},
        {"get_api_base", "main", true, "", true, 0},
        {"no_such_command", "main", true, "", true, 0},
        // Window "main" showing a remote page: nothing.
        {"plugin:window|title", "main", false, kWa, false, 0},
        {"get_api_base", "main", false, "https://example.com", false, 0},
        // Window "widget": app commands only.
        {"plugin:event|listen", "widget", true, "", false, 0},
        {"widget_message", "widget", true, "", true, 0},
        {"get_api_base", "widget", true, "", true, 0},
        // Window "whatsapp".
        {"plugin:whatsapp|notify", "whatsapp", false, kWa, true, 1},
        {"plugin:whatsapp|notify", "whatsapp", false, kWa + "/", true, 1},
        {"plugin:whatsapp|open_link", "whatsapp", false, kWa + "/send?phone=1#x", true, 1},
        {"plugin:whatsapp|notify", "whatsapp", false, "https://" + kWaHost + ":443/", true, 1},
        {"plugin:whatsapp|notify", "whatsapp", true, "", true, 1},
        {"whatsapp_open", "whatsapp", false, kWa, false, 0},
        {"whatsapp_open", "whatsapp", true, "", true, 0},
        {"plugin:whatsapp|notify", "whatsapp", false, "http://" + kWaHost, false, 0},
        {"plugin:whatsapp|notify", "whatsapp", false, "https://" + kWaHost + ":8443", false, 0},
        {"plugin:whatsapp|notify", "whatsapp", false, "https://" + kWaHost + ".evil.example", false, 0},
        {"plugin:whatsapp|notify", "whatsapp", false, "https://evil.example/" + kWaHost, false, 0},
        {"plugin:whatsapp|notify", "whatsapp", false, "https://x." + kWaHost, false, 0},
        {"plugin:whatsapp|notify", "whatsapp", false, "not a url", false, 0},
        {"plugin:window|title", "whatsapp", true, "", false, 0},
        {"plugin:whatsapp|notify", "widget", true, "", false, 0},
        // The channel command always passes.
        {std::string(kChannelFetchCommand), "widget", false, "https://example.com", true, 0},
    };
    for (const Case& c : cases) {
        // Names a failing case by command, window and either "(local)" or its address.
        SCOPED_TRACE(c.command + " from " + c.window + (c.local ? " (local)" : " " + c.url));
        // The window label fills both label arguments, so window and web view patterns are tested
        // against one name.
        const AccessDecision d = check_access(table(), c.command, c.window, c.window, CallOrigin{c.local, c.url});
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(d.grants.size(), c.grants);
        // An allowed call has an empty refusal; a refused one names the command in a fixed
        // sentence.
        EXPECT_EQ(d.refusal, c.allowed ? "" : "Command " + c.command + " not allowed by ACL");
    }
}

// 127 keys holding 130 grants means three keys carry a second grant: plugin:shell|execute and the
// two whatsapp commands checked below. 125 keys start with a "main" grant, and the two whatsapp
// keys start with a "whatsapp" one.
TEST(AccessTables, ResolvedFromTheDeclarations) {
    const AccessTable& t = table();
    std::size_t grants = 0, main_keys = 0;
    for (const auto& [key, list] : t.allowed) {
        grants += list.size();
        // list[0] presumes that no key holds an empty grant list.
        if (list[0].window_patterns[0].source() == "main") ++main_keys;
        for (const auto& g : list) {
            EXPECT_EQ(g.window_patterns.size(), 1u);
            EXPECT_TRUE(g.webview_patterns.empty());
        }
    }
    EXPECT_EQ(t.allowed.size(), 127u);
    EXPECT_EQ(grants, 130u);
    EXPECT_EQ(main_keys, 125u);

    // The first execute grant has no scope; the second points at scope id 1, whose allow list is
    // the single sidecar entry and whose deny list is empty.
    const auto& exec = t.allowed.at("plugin:shell|execute");
    ASSERT_EQ(exec.size(), 2u);
    EXPECT_FALSE(exec[0].scope_ref);
    EXPECT_EQ(exec[1].scope_ref, 1u);
    const ScopeLists& s = t.scopes_by_id.at(1);
    EXPECT_EQ(s.allow, (std::vector<nlohmann::json>{nlohmann::json::parse(
                           R"({"args": true, "name": "binaries/ollama", "sidecar": true})")}));
    EXPECT_TRUE(s.deny.empty());

    for (const char* key : {"plugin:whatsapp|notify", "plugin:whatsapp|open_link"}) {
        const auto& wa = t.allowed.at(key);
        ASSERT_EQ(wa.size(), 2u);
        EXPECT_EQ(wa[0].origin.kind, OriginRule::Kind::Local);
        EXPECT_EQ(wa[1].origin.kind, OriginRule::Kind::Remote);
        EXPECT_EQ(wa[1].origin.source, kWa + "/*");
        EXPECT_EQ(wa[0].window_patterns[0].source(), "whatsapp");
    }
}

// The expected names are in sorted order, the order the loop sees them in.
TEST(AccessTables, Manifests) {
    const ManifestMap m = permission_manifests();
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                              "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                              "dialog", "global-shortcut", "notification", "process", "shell",
                                              "updater", "whatsapp"}));
    // The whatsapp manifest has no default set, no permission sets and no global scope schema; its
    // four permissions carry only an identifier equal to their key and a command list.
    const PermissionManifest& wa = m.at("whatsapp");
    EXPECT_FALSE(wa.default_set);
    EXPECT_TRUE(wa.permission_sets.empty());
    EXPECT_FALSE(wa.global_scope_schema);
    std::vector<std::string> ids;
    for (const auto& [id, p] : wa.permissions) {
        ids.push_back(id);
        EXPECT_EQ(p.identifier, id);
        EXPECT_FALSE(p.version || p.description || p.allow_scope || p.deny_scope || p.platforms);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"allow-notify", "allow-open-link", "deny-notify", "deny-open-link"}));
    EXPECT_EQ(wa.permissions.at("allow-open-link").allow_commands, (std::vector<std::string>{"open_link"}));
    EXPECT_EQ(wa.permissions.at("deny-notify").deny_commands, (std::vector<std::string>{"notify"}));
    // A default set may exist yet list no permissions, as global-shortcut's does.
    EXPECT_TRUE(m.at("global-shortcut").default_set->permissions.empty());
    EXPECT_EQ(m.at("shell").default_set->permissions, (std::vector<std::string>{"allow-open"}));
}

// Each bad declaration throws: an unknown permission, a default set the plugin lacks, a window
// glob with an unclosed bracket, and a remote URL pattern using regex groups.
TEST(AccessTables, BadDeclarationsFailToResolve) {
    auto with = [](Capability c) { return std::vector<Capability>{std::move(c)}; };
    Capability c;
    c.windows = {"main"};
    c.permissions = {{"window:allow-nothing", std::nullopt}};
    EXPECT_THROW(resolve_access(permission_manifests(), with(c)), std::runtime_error);
    c.permissions = {{"whatsapp:default", std::nullopt}};  // the app plugin has no default set
    EXPECT_THROW(resolve_access(permission_manifests(), with(c)), std::runtime_error);
    c.permissions = {{"whatsapp:allow-notify", std::nullopt}};
    c.windows = {"ma[in"};
    EXPECT_THROW(resolve_access(permission_manifests(), with(c)), std::runtime_error);
    c.windows = {"main"};
    c.remote_urls = {"https://example.com/(a|b)"};
    EXPECT_THROW(resolve_access(permission_manifests(), with(c)), std::runtime_error);
    // A host wildcard does resolve, and its grant lets a remote page on a subdomain call
    // plugin:whatsapp|notify.
    c.remote_urls = {"https://*.example.com/*"};
    const AccessTable t = resolve_access(permission_manifests(), with(c));
    EXPECT_TRUE(check_access(t, "plugin:whatsapp|notify", "main", "main", {false, "https://a.example.com/x"}).allowed);
    // A denied command is found by nothing, whatever the grants.
    Capability d = c;
    d.permissions = {{"whatsapp:deny-notify", std::nullopt}};
    const AccessTable td = resolve_access(permission_manifests(), {c, d});
    EXPECT_FALSE(check_access(td, "plugin:whatsapp|notify", "main", "main", {true, ""}).allowed);
}

// command_scope collects the scope lists of a decision's grants: execute yields the one sidecar
// entry and spawn none, while the shell plugin has no plugin-wide scope.
TEST(AccessAuthority, ScopesOfACall) {
    AccessAuthority a(permission_manifests(), access_table());
    const auto d = a.decide("plugin:shell|execute", "main", "main", {true, ""});
    ASSERT_TRUE(d.allowed);
    const ScopeLists s = a.command_scope(d);
    ASSERT_EQ(s.allow.size(), 1u);
    EXPECT_EQ(s.allow[0]["name"], "binaries/ollama");
    EXPECT_TRUE(a.command_scope(a.decide("plugin:shell|spawn", "main", "main", {true, ""})).allow.empty());
    EXPECT_FALSE(a.plugin_scope("shell"));
    // check returns a result holding either success or an error whose message is the refusal text.
    const auto refused = a.check("plugin:window|set_size", "main", "main", {true, ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Command plugin:window|set_size not allowed by ACL");
    // A newline in the command name is written as a backslash and "n" in the message, so the
    // message stays on one line.
    EXPECT_EQ(a.check("plugin:window|set\nsize", "main", "main", {true, ""}).error().message,
              "Command plugin:window|set\\nsize not allowed by ACL");
    EXPECT_TRUE(a.check("plugin:window|title", "main", "main", {true, ""}));
}

// Glob rules shown: "*" matches any run including none, "?" exactly one character, brackets a set,
// a range or a "!"-negated set, and a backslash escapes the next character. A match must cover the
// whole label, so "win-?" misses "win-10". An unclosed bracket or a trailing backslash fails to
// compile.
TEST(Patterns, GlobLabels) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    const Case cases[] = {{"main", "main", true},        {"main", "main2", false},   {"main", "mai", false},
                          {"*", "", true},               {"win-*", "win-7", true},   {"win-?", "win-10", false},
                          {"[mw]ain", "wain", true},     {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},
                          {"a\\*", "a*", true},          {"a\\*", "ab", false},      {"*a*b", "xaxxb", true}};
    for (const Case& c : cases) {
        const auto g = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(g) << c.pattern;
        EXPECT_EQ(g->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
    }
    for (const char* bad : {"[abc", "a\\"}) EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

// Rules shown: scheme and port must match, with 443 equal to no port on https; host case and user
// info are ignored. A pattern with no path or only "/" matches any path. A literal path matches
// that path with any query or fragment but no deeper path, and a query in the pattern must match
// exactly. ":name" matches one non-empty host label or path segment, while "*" may span dots. A
// missing scheme, an empty host, regex groups, braces, "+" and a bare ":" fail to compile.
TEST(Patterns, UrlPatterns) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    const Case cases[] = {
        {"https://web.example.com/*", "https://web.example.com", true},
        {"https://web.example.com/*", "https://WEB.example.com/a/b?c=d#e", true},
        {"https://web.example.com/*", "https://user:pw@web.example.com/", true},
        {"https://web.example.com/*", "http://web.example.com/", false},
        {"https://web.example.com/*", "https://web.example.com:444/", false},
        {"https://web.example.com/*", "wss://web.example.com/", false},
        {"https://web.example.com", "https://web.example.com/any/path?q", true},
        {"https://web.example.com/", "https://web.example.com/x#y", true},
        {"https://web.example.com/app", "https://web.example.com/app?q=1", true},
        {"https://web.example.com/app", "https://web.example.com/app/x", false},
        {"https://web.example.com/app?x=1", "https://web.example.com/app?x=2", false},
        {"https://:sub.example.com/*", "https://a.example.com/", true},
        {"https://:sub.example.com/*", "https://a.b.example.com/", false},
        {"https://web.example.com/:id", "https://web.example.com/42", true},
        {"https://web.example.com/:id", "https://web.example.com/4/2", false},
        {"https://web.example.com:443/*", "https://web.example.com/", true},
        {"http://localhost:5173/*", "http://localhost:5173/x", true},
        {"http://localhost:5173/*", "http://localhost/x", false},
        {"https://*a*a*a*a*b/*", "https://aaaab/", true},
        {"https://*a*a*a*a*b/*", "https://xaaaaaaaaaaab/", true},
        {"https://*a*a*a*a*b/*", "https://xaaaaaaaaaaab.c/", false},
        {"https://:a.*b/*", "https://x.yb/", true},
        {"https://:a.*b/*", "https://x.y.b/", true},
        {"https://web.example.com/:a/:b", "https://web.example.com/1/2", true},
        {"https://web.example.com/:a/:b", "https://web.example.com/1//", false},
        {"https://web.example.com/x*:id", "https://web.example.com/xyz", true},
        {"https://web.example.com/x*:id", "https://web.example.com/x", false},
    };
    for (const Case& c : cases) {
        const auto p = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " ~ " << c.url;
    }
    for (const char* bad : {"web.example.com/*", "https:///x", "https://x/(a)", "https://x/{a}?", "https://x/a+",
                            "https://x/:"})
        EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
}

// Many wildcards over a long address that almost matches: the matcher's work
// must grow with the input, not explode (this case never ended before).
TEST(Patterns, UrlPatternWildcardsOnLongInputs) {
    std::string pattern = "https://";
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "*b/*";
    const auto p = UrlPattern::compile(pattern);
    ASSERT_TRUE(p);
    const std::string host(4000, 'a');
    EXPECT_FALSE(p->matches("https://" + host + "/"));
    EXPECT_TRUE(p->matches("https://" + host + "b/"));
    // Four named segments between stars, then a final "x": 4000 "y" characters contain no "x", so
    // the match must fail.
    const auto segments = UrlPattern::compile("https://h/*:a*:b*:c*:d*x");
    ASSERT_TRUE(segments);
    EXPECT_FALSE(segments->matches("https://h/" + std::string(4000, 'y')));
}

}  // namespace
}  // namespace zefo::config
