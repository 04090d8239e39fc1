// Nonces go where the placeholders were and nowhere else, whatever the page
// around them looks like; the policy gets one source per nonce in the
// directive it belongs to.

#include "config/page_template.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "config/asset_protocol.hpp"
#include "config/test_support.hpp"

namespace zefo::config {
namespace {

// Every script placeholder takes kS, every style placeholder kT.
constexpr std::string_view kS = "18446744073709551615";
constexpr std::string_view kT = "7";

std::string spliced(std::string page, bool script, bool style) {
    const std::vector<NonceSlot> slots = find_nonce_placeholders(page, script, style);
    std::vector<std::string> nonces;
    for (const NonceSlot& s : slots) nonces.emplace_back(s.kind == NonceKind::Script ? kS : kT);
    splice_nonces(page, slots, nonces);
    return page;
}

TEST(PageTemplate, NoncesReplaceExactlyThePlaceholders) {
    struct Case {
        std::string page;
        bool script, style;
        std::string out;
    };
    std::string many, many_out;
    for (int i = 0; i < 40; ++i) {
        many += "<script nonce=\"__ZEFO_SCRIPT_NONCE__\">f(" + std::to_string(i) +
                ")</script><style nonce=\"__ZEFO_STYLE_NONCE__\">.a{}</style>\n";
        many_out += "<script nonce=\"18446744073709551615\">f(" + std::to_string(i) +
                    ")</script><style nonce=\"7\">.a{}</style>\n";
    }
    const Case cases[] = {
        // Plain text replacement: a tag inside a comment or an attribute value
        // is replaced like any other.
        {"<!-- <script nonce=\"__ZEFO_SCRIPT_NONCE__\"> --><script nonce=\"__ZEFO_SCRIPT_NONCE__\">a()</script>", true,
         true, "<!-- <script nonce=\"18446744073709551615\"> --><script nonce=\"18446744073709551615\">a()</script>"},
        {"<div title=\"<script nonce='__ZEFO_SCRIPT_NONCE__'>\"></div><script "
         "nonce=\"__ZEFO_SCRIPT_NONCE__\"></script>",
         true, true,
         "<div title=\"<script nonce='18446744073709551615'>\"></div><script nonce=\"18446744073709551615\"></script>"},
        {"<SCRIPT NONCE=\"__ZEFO_SCRIPT_NONCE__\"></SCRIPT><STYLE nonce=__ZEFO_STYLE_NONCE__></STYLE>", true, true,
         "<SCRIPT NONCE=\"18446744073709551615\"></SCRIPT><STYLE nonce=7></STYLE>"},
        {"<style nonce=\"__ZEFO_STYLE_NONCE__\">p{}</style><script type=\"module\" nonce=\"__ZEFO_SCRIPT_NONCE__\">"
         "import \"/a.js\"</script>",
         true, true,
         "<style nonce=\"7\">p{}</style><script type=\"module\" nonce=\"18446744073709551615\">import "
         "\"/a.js\"</script>"},
        {many, true, true, many_out},
        // Only the exact placeholder counts.
        {"__zefo_script_nonce__ __ZEFO_SCRIPT_NONCE_ _ZEFO_STYLE_NONCE__ <script>__ZEFO__</script>", true, true,
         "__zefo_script_nonce__ __ZEFO_SCRIPT_NONCE_ _ZEFO_STYLE_NONCE__ <script>__ZEFO__</script>"},
        // At both ends, back to back, and sharing bytes: a style placeholder
        // that overlaps a replaced script placeholder is gone.
        {"__ZEFO_STYLE_NONCE__x__ZEFO_SCRIPT_NONCE__", true, true, "7x18446744073709551615"},
        {"__ZEFO_SCRIPT_NONCE____ZEFO_STYLE_NONCE____ZEFO_SCRIPT_NONCE__", true, true,
         "18446744073709551615718446744073709551615"},
        {"___ZEFO_SCRIPT_NONCE__ZEFO_STYLE_NONCE__", true, true, "_18446744073709551615ZEFO_STYLE_NONCE__"},
        {"___ZEFO_SCRIPT_NONCE__ZEFO_STYLE_NONCE__", false, true, "___ZEFO_SCRIPT_NONCE7"},
        // A directive sent as configured leaves its placeholders alone.
        {"<script nonce=\"__ZEFO_SCRIPT_NONCE__\"></script><style nonce=\"__ZEFO_STYLE_NONCE__\"></style>", true, false,
         "<script nonce=\"18446744073709551615\"></script><style nonce=\"__ZEFO_STYLE_NONCE__\"></style>"},
        {"<script nonce=\"__ZEFO_SCRIPT_NONCE__\"></script>", false, false,
         "<script nonce=\"__ZEFO_SCRIPT_NONCE__\"></script>"},
        {"", true, true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(spliced(c.page, c.script, c.style), c.out) << c.page;

    // A nonce longer than its placeholder, or a slot without a placeholder,
    // is refused rather than spliced.
    std::string page = "<style nonce=\"__ZEFO_STYLE_NONCE__\">";
    const std::vector<NonceSlot> slots = find_nonce_placeholders(page, true, true);
    EXPECT_THROW(splice_nonces(page, slots, std::vector<std::string>{"123456789012345678901"}), std::invalid_argument);
    const std::vector<NonceSlot> wrong{{1, NonceKind::Style}};
    EXPECT_THROW(splice_nonces(page, wrong, std::vector<std::string>{"1"}), std::invalid_argument);
    EXPECT_EQ(page, "<style nonce=\"__ZEFO_STYLE_NONCE__\">");
}

TEST(PageTemplate, PolicyListsEachNonceInItsDirective) {
    const std::vector<CspHash> hashes{{CspHash::Kind::Script, "'sha256-A'"}, {CspHash::Kind::Style, "'sha256-B'"}};
    const std::vector<std::string> two{"11", "22"}, one{"3"}, none;
    CspModification any, no_style;
    no_style.value = std::vector<std::string>{"style-src"};
    struct Case {
        const char* configured;
        const CspModification& fixed;
        const std::vector<std::string>& script;
        const std::vector<std::string>& style;
        const char* out;
    };
    const Case cases[] = {
        {"style-src 'unsafe-inline';  script-src 'self'  blob:", any, two, one,
         "style-src 'unsafe-inline' 'self' 'nonce-3' 'sha256-B'; script-src 'self' blob: 'nonce-11' 'nonce-22' "
         "'sha256-A'"},
        {"default-src 'self'", any, one, one,
         "default-src 'self'; script-src 'self' 'nonce-3' 'sha256-A'; style-src 'self' 'nonce-3' 'sha256-B'"},
        {"script-src blob:; style-src 'self'; connect-src 'self'", no_style, none, two,
         "script-src blob: 'self' 'sha256-A'; style-src 'self'; connect-src 'self' ipc://localhost"},
        {"script-src blob:; script-src 'none'", any, two, none,
         "script-src blob: 'self' 'nonce-11' 'nonce-22' 'sha256-A'; script-src 'none'; style-src 'self' 'sha256-B'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_policy(c.configured, c.fixed, hashes, c.script, c.style, "ipc://localhost"), c.out)
            << c.configured;
}

// Each response draws its own nonces, also once the page was prepared, and
// the page and its policy carry the same ones; responses served from several
// threads at once, while the page is first prepared, are no different.
TEST(PageTemplate, EveryResponseHasFreshNonces) {
    const std::string page =
        "<style nonce=\"__ZEFO_STYLE_NONCE__\"></style><script nonce=\"__ZEFO_SCRIPT_NONCE__\">"
        "</script><script nonce=\"__ZEFO_SCRIPT_NONCE__\"></script>";
    testing::MemoryTable t({{"/index.html", testing::brotli(page)}});
    EmbeddedFiles files(t.tables());
    SecurityConfig sec;
    sec.csp = "script-src 'self'; style-src 'self'";
    std::mutex mu;
    std::set<std::string> seen;
    auto serve = [&] {
        for (int i = 0; i < 25; ++i) {
            const AssetResponse r = serve_asset(files, sec, "/", "zefo://localhost", "");
            std::vector<std::string> nonces;
            std::string shape = r.body;
            for (std::size_t at = 0; (at = shape.find("nonce=\"", at)) != std::string::npos;) {
                at += 7;
                const std::size_t end = shape.find('"', at);
                nonces.push_back(shape.substr(at, end - at));
                shape.replace(at, end - at, "N");
            }
            ASSERT_EQ(nonces.size(), 3u);
            EXPECT_EQ(shape, "<style nonce=\"N\"></style><script nonce=\"N\"></script><script nonce=\"N\"></script>");
            EXPECT_EQ(r.header("Content-Security-Policy"), "script-src 'self' 'nonce-" + nonces[1] + "' 'nonce-" +
                                                               nonces[2] + "'; style-src 'self' 'nonce-" + nonces[0] +
                                                               "'");
            std::lock_guard lock(mu);
            for (const std::string& n : nonces) EXPECT_TRUE(seen.insert(n).second) << n;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(serve);
    for (auto& th : threads) th.join();
    EXPECT_EQ(seen.size(), 300u);
}

}  // namespace
}  // namespace zefo::config
