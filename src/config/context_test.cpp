/*
 * Tests that pin the constant configuration record, the plugin settings and the context
 * generate_context assembles from them. Window settings are compared against a record built from
 * absent keys. The policy text and security flags are checked exactly. The updater endpoint and
 * its signing key are decoded with OpenSSL. The counts of the access authority's tables are
 * pinned. Build-dependent values are compared against build_settings rather than literals.
 */
#include "config/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/build_settings.hpp"

namespace zefo::config {
namespace {

TEST(ConfigRecord, IdentityAndMainWindow) {
    const Config c = app_config();
    EXPECT_EQ(c.product_name, "Zefo");
    EXPECT_EQ(c.version, build::app_version);
    EXPECT_EQ(c.identifier, "com.zefo.desktop");
    ASSERT_EQ(c.app.windows.size(), 1u);
    const WindowConfig& w = c.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, (WindowUrl{WindowUrl::Kind::App, "index.html"}));

    // 61 settings; the main window differs from an absent-key record in six.
    const auto main_json = to_json(w);
    const auto default_json = to_json(WindowConfig{});
    EXPECT_EQ(main_json.size(), 61u);
    std::vector<std::string> differing;
    // at throws when a key of the main record is missing from the default one, so both must
    // serialize the same keys; only values are compared.
    for (auto it = main_json.begin(); it != main_json.end(); ++it)
        if (default_json.at(it.key()) != it.value()) differing.push_back(it.key());
    // The comparison is order-sensitive, so it also pins the order in which to_json emits these
    // keys.
    EXPECT_EQ(differing, (std::vector<std::string>{"dragDropEnabled", "width", "height", "minWidth", "minHeight",
                                                   "title"}));
    EXPECT_EQ(main_json["width"], 1280.0);
    EXPECT_EQ(main_json["height"], 800.0);
    EXPECT_EQ(main_json["minWidth"], 900.0);
    EXPECT_EQ(main_json["minHeight"], 600.0);
    EXPECT_EQ(main_json["maxWidth"], nullptr);
    EXPECT_EQ(main_json["title"], "Zefo");
    EXPECT_EQ(main_json["dragDropEnabled"], false);
    EXPECT_EQ(default_json["width"], 800.0);
    EXPECT_EQ(default_json["height"], 600.0);
}

TEST(ConfigRecord, SecurityBuildAndPackaging) {
    const Config c = app_config();
    const std::string csp = *c.app.security.csp;
    const std::string prefix =
        "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' blob:; style-src 'self' "
        "'unsafe-inline'; worker-src 'self' blob:; connect-src 'self' http: https: ws: wss: blob: data:; img-src "
        "'self' data: blob:; media-src 'self' data: blob: ";
    // Pinning the prefix length keeps the size check below meaningful: the policy is exactly this
    // prefix followed by maker_web_origin.
    EXPECT_EQ(prefix.size(), 250u);
    EXPECT_EQ(csp, prefix + std::string(build::maker_web_origin));
    EXPECT_EQ(csp.size(), 250 + build::maker_web_origin.size());
    // The last directive carries no ";" terminator.
    EXPECT_NE(csp.back(), ';');
    EXPECT_FALSE(c.app.security.dev_csp);
    EXPECT_FALSE(c.app.security.freeze_prototype);
    EXPECT_TRUE(c.app.security.headers.empty());
    EXPECT_TRUE(c.app.security.capabilities.empty());
    EXPECT_FALSE(c.app.security.asset_protocol.enabled);
    EXPECT_EQ(c.app.security.pattern, BridgePattern::Direct);
    EXPECT_FALSE(c.app.security.send_as_configured.allowed("style-src"));
    EXPECT_TRUE(c.app.security.send_as_configured.allowed("script-src"));
    // Matching is exact, so a differently cased name is not on the list and may be changed.
    EXPECT_TRUE(c.app.security.send_as_configured.allowed("Style-src"));  // exact comparison
    // A boolean flag applies to every directive: true forbids all changes, false allows all.
    CspModification flag;
    flag.value = true;
    EXPECT_FALSE(flag.allowed("script-src"));
    flag.value = false;
    EXPECT_TRUE(flag.allowed("style-src"));
    EXPECT_FALSE(c.app.tray_icon);
    EXPECT_FALSE(c.app.with_global_api);
    EXPECT_EQ(c.build.dev_url.host, "localhost");
    EXPECT_EQ(c.build.dev_url.port, "5173");
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    EXPECT_EQ(c.bundle.icons.size(), 6u);
    EXPECT_EQ(c.bundle.external_bin, (std::vector<std::string>{"binaries/ollama"}));
}

TEST(ConfigRecord, PluginSettings) {
    const auto p = plugin_settings();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["zefo"]}})"));
    const auto& u = p.at("updater");
    EXPECT_EQ(u.size(), 2u);
    ASSERT_EQ(u["endpoints"].size(), 1u);
    const std::string endpoint = u["endpoints"][0];
    EXPECT_EQ(endpoint, "https://" + std::string(build::update_host) + "/zefo/latest/latest.json");
    const auto parsed = parse_url(endpoint);
    // The endpoint must parse as a URL and carry neither query nor fragment.
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->query);
    EXPECT_FALSE(parsed->fragment);

    // The key is a minisign public key file in base64: a comment line naming
    // the key id, then "Ed" + key id + 32-byte Ed25519 key in base64.
    const std::string key = u["pubkey"];
    // Decoded text is shorter than its base64 form, so key.size() bytes give enough room.
    std::string text(key.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts padding as output bytes, so one byte is taken off per trailing "=".
    for (std::size_t i = key.size(); i > 0 && key[i - 1] == '='; --i) --n;
    text.resize(static_cast<std::size_t>(n));
    const std::size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The decoded file ends in a newline. line2 leaves it out, just as the comment line leaves out
    // the newline after it.
    ASSERT_EQ(text.back(), '\n');
    const std::string comment = text.substr(0, nl);
    const std::string line2 = text.substr(nl + 1, text.size() - nl - 2);
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(comment.rfind("untrusted comment: minisign public key", 0), 0u);
    unsigned char raw[64];
    const int m = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(line2.data()),
                                  static_cast<int>(line2.size()));
    // 56 characters decode to 42 bytes: 2 for "Ed", 8 for the key id and 32 for the key.
    ASSERT_EQ(m, 42);  // 56 characters, no padding
    EXPECT_EQ(raw[0], 'E');
    EXPECT_EQ(raw[1], 'd');
    char id[17];
    // Prints the key id bytes raw[9] down to raw[2] as uppercase hex. The result must match the
    // last 16 characters of the comment line.
    for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", raw[9 - i]);
    EXPECT_EQ(comment.substr(comment.size() - 16), std::string(id, 16));
    // A non-null key shows OpenSSL accepts the 32 bytes after the id as an Ed25519 public key.
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw + 10, 32);
    EXPECT_NE(pk, nullptr);
    EVP_PKEY_free(pk);
}

TEST(Context, AssembledFromConstants) {
    const ApplicationContext ctx = generate_context(EmbeddedFiles(interface_tables()));
    EXPECT_EQ(ctx.package_info.name, "Zefo");
    EXPECT_EQ(ctx.package_info.version.to_string(), build::app_version);
    EXPECT_EQ(ctx.package_info.authors, "");
    // size counts the bytes of kPackageDescription, not its characters.
    EXPECT_EQ(ctx.package_info.description.size(), 104u);
    EXPECT_EQ(ctx.package_info.package_name, "zefo-desktop");
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 16u);
    EXPECT_EQ(ctx.default_window_icon->height, 16u);
    const auto px = ctx.default_window_icon->rgba;
    ASSERT_EQ(px.size(), 1024u);
    // A round picture: transparent corners, an opaque middle.
    EXPECT_EQ(px[3], 0);
    // The alpha of pixel (15,15) is byte 1023, the last of the buffer; px[3] above is the first
    // pixel's alpha.
    EXPECT_EQ(px[(15 * 16 + 15) * 4 + 3], 0);
    // The alpha of row 8, column 4 is byte (8*16+4)*4+3 = 531.
    EXPECT_EQ(px[(8 * 16 + 4) * 4 + 3], 255);
    EXPECT_FALSE(ctx.app_icon);
    EXPECT_FALSE(ctx.tray_icon);
    EXPECT_FALSE(ctx.global_api_scripts);
    EXPECT_EQ(ctx.pattern, BridgePattern::Direct);
    ASSERT_TRUE(ctx.assets);
    EXPECT_TRUE(ctx.assets->get("/index.html"));

    const AccessAuthority& a = *ctx.access_authority;
    // These counts follow the compiled manifests and access table. The single scope id, 1, matches
    // the single cached scope.
    EXPECT_EQ(a.manifests().size(), 18u);
    EXPECT_EQ(a.table().allowed.size(), 127u);
    EXPECT_TRUE(a.table().denied.empty());
    EXPECT_EQ(a.table().scopes_by_id.size(), 1u);
    EXPECT_EQ(a.table().scopes_by_id.count(1), 1u);
    EXPECT_EQ(a.scope_cache_count(), 1u);
    EXPECT_TRUE(a.plugin_scope_cache_empty());
    EXPECT_TRUE(a.table().plugin_scopes.empty());
    EXPECT_FALSE(a.table().gate_app_commands);
}

}  // namespace
}  // namespace zefo::config
