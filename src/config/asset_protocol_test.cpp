/*
 * Tests for serve_asset and the steps beneath it. Addresses are resolved and typed against
 * fixture_tables. Page policies are built from the configured record and from small in-memory
 * tables. The path and type helpers (request_path, resolve_request_path, percent_decode,
 * utf8_lossy, content_type) are checked directly. Served bodies are matched back to table keys by
 * decoding every entry, so each resolution case names the exact file a request must reach. Nonces
 * are drawn per response, so the policy tests read the nonce from the body before comparing the
 * header.
 */
#include "config/asset_protocol.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "config/content_type.hpp"
#include "config/test_support.hpp"

namespace zefo::config {
const EmbeddedTables& fixture_tables();

namespace {

constexpr std::string_view kOrigin = "zefo://localhost";

SecurityConfig security() { return app_config().app.security; }

// Finds which entry a response came from by decoding every table entry and comparing it with the
// body. The last matching key in iteration order wins, and the result is empty when nothing
// matches, so two entries with equal content would not be told apart.
std::string key_of_body(const EmbeddedFiles& files, const std::string& body) {
    std::string found;
    files.iter([&](std::string_view key, std::span<const unsigned char>) {
        if (files.get(key) == body) found = std::string(key);
    });
    return found;
}

TEST(AssetProtocol, ResolvesRequestsToFiles) {
    EmbeddedFiles files(fixture_tables());
    struct Case {
        const char* uri;
        const char* key;
        const char* type;
    };
    // Each address goes through the fallback order. "/settings/profile" finds no file and ends at
    // "/index.html", and "/sub" reaches "/sub/index.html". "%FF%FE" decodes to replacement
    // characters that name no file. "manifest.webmanifest" has no signature and an unlisted
    // extension, so it is typed text/html.
    const Case cases[] = {
        {"zefo://localhost", "/index.html", "text/html"},
        {"zefo://localhost/", "/index.html", "text/html"},
        {"zefo://localhost/index.html", "/index.html", "text/html"},
        {"zefo://localhost/widget", "/widget.html", "text/html"},
        {"zefo://localhost/widget/", "/widget.html", "text/html"},
        {"zefo://localhost/settings/profile", "/index.html", "text/html"},
        {"zefo://localhost/sub", "/sub/index.html", "text/html"},
        {"zefo://localhost/sub/page", "/sub/page.html", "text/html"},
        {"zefo://localhost/assets/app.js?v=3#top", "/assets/app.js", "text/javascript"},
        {"zefo://localhost/assets/app.js#frag", "/assets/app.js", "text/javascript"},
        {"zefo://localhost/assets/%61pp.js", "/assets/app.js", "text/javascript"},
        {"zefo://localhost/dir%20com%20espa%C3%A7o/a%C3%A7%C3%A3o.txt", "/dir com espaço/ação.txt", "text/plain"},
        {"zefo://localhost/%FF%FE", "/index.html", "text/html"},
        {"zefo://localhost/assets/styles.css", "/assets/styles.css", "text/css"},
        {"zefo://localhost/image.png", "/image.png", "image/png"},
        {"zefo://localhost/font.woff2", "/font.woff2", "font/woff2"},
        {"zefo://localhost/module.wasm", "/module.wasm", "application/wasm"},
        {"zefo://localhost/manifest.webmanifest", "/manifest.webmanifest", "text/html"},
        {"zefo://localhost/pic.svg", "/pic.svg", "image/svg+xml"},
        {"/widget.html", "/widget.html", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const AssetResponse r = serve_asset(files, security(), c.uri, kOrigin);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(key_of_body(files, r.body), c.key);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
        // Only answers that resolved to an .html entry carry a policy header; every other type
        // must go without one.
        const bool page = std::string_view(c.key).ends_with(".html");
        EXPECT_EQ(!r.header("Content-Security-Policy").empty(), page);
    }
}

TEST(AssetProtocol, PagesCarryThePolicyWithTheirHashes) {
    EmbeddedFiles files(fixture_tables());
    const std::string configured = *security().csp;
    // Cuts the script-src directive up to the next ";". If it were the last directive, find would
    // give npos and substr would keep the rest of the policy.
    auto script_src = [](std::string_view policy) {
        const std::size_t a = policy.find("script-src");
        return std::string(policy.substr(a, policy.find(';', a) - a));
    };
    for (const char* uri : {"/widget", "/settings/profile", "/"}) {
        SCOPED_TRACE(uri);
        const AssetResponse r = serve_asset(files, security(), uri, kOrigin);
        const std::string policy(r.header("Content-Security-Policy"));
        const std::string key = std::string_view(uri) == "/widget" ? "/widget.html" : "/index.html";
        // The configured script-src sources followed by the page's hashes in csp_hashes order,
        // global ones first.
        std::string expect_script = "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' blob:";
        for (const auto& h : files.csp_hashes(key)) expect_script += " " + std::string(h.source);
        EXPECT_EQ(script_src(policy), expect_script);
        EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
        // The fixture pages hold no nonce placeholders, so no nonce is drawn for them.
        EXPECT_EQ(policy.find("nonce"), std::string::npos);
        // The command bridge is admitted by connect-src.
        EXPECT_NE(policy.find("connect-src 'self' http: https: ws: wss: blob: data: ipc://localhost;"),
                  std::string::npos);
        // Everything else as configured, in order.
        std::string rest = policy;
        rest.erase(rest.find(" ipc://localhost"), 16);
        rest.replace(rest.find(expect_script), expect_script.size(),
                     "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' blob:");
        EXPECT_EQ(rest, configured);
    }
    // The widget page has three hashes of its own on top of the global ones.
    EXPECT_EQ(files.csp_hashes("/widget.html").size(), fixture_tables().global_hashes.size() + 3);
}

TEST(AssetProtocol, NoncePlaceholdersAndDirectivesSentAsConfigured) {
    const std::string page = "<script nonce=\"__ZEFO_SCRIPT_NONCE__\">a()</script>"
                             "<style nonce=\"__ZEFO_STYLE_NONCE__\"></style>";
    // One page with a script and a style placeholder, one global hash, and one hash that belongs
    // to "/index.html" only.
    testing::MemoryTable t({{"/index.html", testing::brotli(page)}}, {"'sha256-G'"},
                           {{"/index.html", {"'sha256-P'"}}});
    EmbeddedFiles files(t.tables());
    SecurityConfig sec;
    sec.csp = "default-src 'self'; script-src blob:; style-src 'unsafe-inline'";
    sec.send_as_configured.value = std::vector<std::string>{"style-src"};
    // An empty bridge origin, so nothing is to be added to connect-src.
    AssetResponse r = serve_asset(files, sec, "/", kOrigin, "");
    // Skips the seven characters of nonce=" to read the first nonce, which belongs to the script
    // tag.
    const std::size_t at = r.body.find("nonce=\"") + 7;
    const std::string nonce = r.body.substr(at, r.body.find('"', at) - at);
    EXPECT_FALSE(nonce.empty());
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
    // 'self' is appended to script-src even though the configured directive lacks it, followed by
    // the nonce, the global hash and then the page hash; style-src stays as configured.
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; script-src blob: 'self' 'nonce-" + nonce +
                  "' 'sha256-G' 'sha256-P'; style-src 'unsafe-inline'");
    EXPECT_NE(r.body.find("__ZEFO_STYLE_NONCE__"), std::string::npos);  // style-src is left alone

    // A flag that forbids every change sends the policy exactly as configured.
    sec.send_as_configured.value = true;
    sec.csp = "default-src 'self'; connect-src 'self'; script-src blob:";
    r = serve_asset(files, sec, "/", kOrigin);
    // Even with a connect-src directive and the default bridge origin, the header equals the
    // configured text.
    EXPECT_EQ(r.header("Content-Security-Policy"), *sec.csp);
    // connect-src admits the command bridge when it may be extended.
    sec.send_as_configured.value = std::vector<std::string>{"style-src"};
    EXPECT_NE(serve_asset(files, sec, "/", kOrigin).header("Content-Security-Policy").find(
                  "connect-src 'self' ipc://localhost;"),
              std::string::npos);
    // Naming connect-src keeps the bridge origin out of it.
    sec.send_as_configured.value = std::vector<std::string>{"connect-src"};
    EXPECT_EQ(serve_asset(files, sec, "/", kOrigin).header("Content-Security-Policy").find("ipc:"),
              std::string::npos);
    // Without a policy, no header.
    sec.csp.reset();
    // header gives an empty view when no Content-Security-Policy header was set.
    EXPECT_EQ(serve_asset(files, sec, "/", kOrigin).header("Content-Security-Policy"), "");
}

TEST(AssetProtocol, TableWithoutIndexAnswersNotFound) {
    // "/index.html" holds bytes that are not a Brotli stream, so it cannot be decoded.
    testing::MemoryTable t({{"/a.js", testing::brotli("x")}, {"/index.html", "broken"}});
    EmbeddedFiles files(t.tables());
    EXPECT_EQ(serve_asset(files, security(), "/a.js", kOrigin).status, 200);
    // The main page's stream does not decode: nothing left to answer with.
    const AssetResponse r = serve_asset(files, security(), "/nothing", kOrigin);
    // "/nothing" falls back to "/index.html", whose decode fails, leaving a 404 with an empty
    // body.
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
}

TEST(AssetProtocol, PathSteps) {
    EXPECT_EQ(request_path("zefo://localhost/a/b?x=1#y"), "/a/b");
    // An address with a query and no path yields an empty path.
    EXPECT_EQ(request_path("zefo://localhost?x"), "");
    // Cutting at the first "#" also drops the "?c" that follows it.
    EXPECT_EQ(request_path("/a#b?c"), "/a");
    // The root resolves to "index.html", without a leading "/".
    EXPECT_EQ(resolve_request_path("zefo://localhost/"), "index.html");
    EXPECT_EQ(resolve_request_path("zefo://localhost//"), "");  // one "/" dropped, then the leading one
    // The trailing "/" is dropped before decoding, so "%2F" becomes a path separator only after
    // that step, giving "a/b".
    EXPECT_EQ(resolve_request_path("/a%2Fb/"), "a/b");
    // Malformed escapes ("%zz", and "%4" cut short) are kept literally; only "%41" decodes.
    EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
    EXPECT_EQ(percent_decode("%C3%A7"), "\xC3\xA7");
    // A decoded byte that is not valid UTF-8 becomes the three bytes of the replacement character.
    EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");          // truncated sequence: one replacement
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(ContentType, SignatureThenExtension) {
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    };
    const Case cases[] = {
        {"x.bin", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
        {"x.js", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"favicon.ico", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
        {"f.woff", "wOFFxxxx", "font/woff"},
        {"f.woff2", "wOF2xxxx", "font/woff2"},
        {"f.ttf", std::string("\0\1\0\0\0\x10", 6), "font/ttf"},
        {"a.zip", "PK\3\4data", "application/zip"},
        {"p.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},  // .svg: the extension alone
        {"a.css", "body{}", "text/css"},
        {"a.less", "", "text/css"},
        {"a.csv", "1,2", "text/csv"},
        {"a.mjs", "export{}", "text/javascript"},
        {"a.json", "{}", "application/json"},
        {"a.jsonld", "{}", "application/ld+json"},
        {"a.rtf", "{\\rtf", "application/rtf"},
        {"a.txt", "BMW car", "text/plain"},
        {"models/busto.gltf", "{}", "text/html"},
        {"settings/profile", "<p>", "text/html"},
        {"a.JS", "x", "text/html"},
    };
    for (const Case& c : cases) EXPECT_EQ(content_type(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
}  // namespace zefo::config
