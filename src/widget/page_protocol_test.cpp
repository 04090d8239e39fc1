/*
 * Checks the page-protocol texts against exact expected strings: the embedded portrait's PNG
 * header fields and the length of its data URI, the boot object's key order, normalisation and
 * script escaping, and each guarded call script.
 */
#include "widget/page_protocol.hpp"

#include <gtest/gtest.h>

namespace zefo::widget {
namespace {

using nlohmann::json;

TEST(WidgetPageProtocol, PortraitIsA256SquareRgbaPng) {
    auto png = widget_portrait_png();
    // The reads below go up to index 25, so the span must be long enough to reach it.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
    // PNG stores its integers most significant byte first, so the four bytes at `at` are combined
    // in that order.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
               png[at + 3];
    };
    EXPECT_EQ(be32(16), 256u);  // IHDR width
    EXPECT_EQ(be32(20), 256u);  // height
    EXPECT_EQ(png[24], 8);      // bits per channel
    EXPECT_EQ(png[25], 6);      // RGBA
    const std::string uri = widget_portrait_data_uri();
    EXPECT_EQ(uri.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    // The 22 is the length of "data:image/png;base64,"; base64 writes every started group of 3
    // bytes as 4 characters, so 100 bytes give 4 * 34 = 136 characters and a URI of 158.
    EXPECT_EQ(uri.size(), 22 + 4 * ((png.size() + 2) / 3));
}

TEST(WidgetPageProtocol, BootObjectIsCompactSortedAndScriptSafe) {
    WidgetSettings s;
    s.accent = "Violeta";
    s.size = "M";
    s.clean = true;
    json conversation = json::parse(R"([{"content":"<b>a & b</b>","role":"user","ts":1}])");
    EXPECT_EQ(widget_boot_json("k\"ey", 8001, s, "data:x", conversation),
              R"({"accent":"ciano","apiKey":"k\"ey","clean":true,"messages":[{"content":"\u003cb\u003ea \u0026 b\u003c/b\u003e","role":"user","ts":1}],"port":8001,"portrait":"data:x","size":"l"})");
    s.accent = "ambar";
    s.size = "m";
    EXPECT_EQ(widget_boot_json("", 8000, s, "p", json::array()),
              R"({"accent":"ambar","apiKey":"","clean":true,"messages":[],"port":8000,"portrait":"p","size":"m"})");
    // Controls are escaped the short way where one exists, else as lower-case \u00xx.
    EXPECT_NE(widget_boot_json("\b\t\n\f\r\x1f\x7f\xC3\xA7", 1, {}, "", json::array())
                  .find(R"("apiKey":"\b\t\n\f\r\u001f)" "\x7f\xC3\xA7\","),
              std::string::npos);
    EXPECT_EQ(widget_boot_script("{}"), "window.__ZEFO_WIDGET_BOOT__ = {};");
}

TEST(WidgetPageProtocol, ScriptCallTexts) {
    EXPECT_EQ(set_server_script(8000, ""), R"(window.zefoWidget&&window.zefoWidget.setServer(8000,""))");
    // The key literal escapes the quote and backslash but keeps "</script>" as typed:
    // json_string_literal, unlike widget_boot_json, does not rewrite angle brackets.
    EXPECT_EQ(set_server_script(65535, "a\"b\\c</script>"),
              R"(window.zefoWidget&&window.zefoWidget.setServer(65535,"a\"b\\c</script>"))");
    // The accent is placed between the quotes exactly as given.
    EXPECT_EQ(look_script("violeta", true),
              R"(window.zefoWidget&&(window.zefoWidget.setAccent("violeta"),window.zefoWidget.setClean(true)))");
    EXPECT_EQ(look_script("ciano", false),
              R"(window.zefoWidget&&(window.zefoWidget.setAccent("ciano"),window.zefoWidget.setClean(false)))");
    EXPECT_EQ(support_sent_script(true),
              "window.zefoWidget&&window.zefoWidget.supportSent&&window.zefoWidget.supportSent(true)");
    EXPECT_EQ(support_sent_script(false),
              "window.zefoWidget&&window.zefoWidget.supportSent&&window.zefoWidget.supportSent(false)");
    EXPECT_EQ(kShowScript, "window.zefoWidget&&window.zefoWidget.onShow()");
}

}  // namespace
}  // namespace zefo::widget
