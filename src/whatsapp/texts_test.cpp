// The pure texts of the WhatsApp window: unread count and window title,
// notification texts, the link rules and the bridge script's host test.
#include <gtest/gtest.h>

#include "whatsapp/bridge_script.hpp"
#include "whatsapp/links.hpp"
#include "whatsapp/notify_text.hpp"
#include "whatsapp/unread.hpp"

namespace zefo::whatsapp {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(Unread, CountFromThePageTitle) {
    struct Case {
        std::string title;
        std::uint32_t count;
    };
    const Case cases[] = {
        {"(3) WhatsApp", 3},
        {"   ( 12 ) WhatsApp", 12},
        {"\xE2\x80\x83\xC2\xA0(5) x", 5},  // em space, no-break space
        {"(+7)", 7},
        {"(0012)", 12},
        {"(4294967295)", 4294967295u},
        {"(\xE2\x80\x83" "8\xC2\xA0)", 8},
        {"(99+) WhatsApp", 0},
        {"WhatsApp", 0},
        {"", 0},
        {"   ", 0},
        {"()", 0},
        {"(+)", 0},
        {"(-1)", 0},
        {"(1 2)", 0},
        {"(++1)", 0},
        {"(4294967296)", 0},
        {"(99999999999999999999999)", 0},
        {"(12", 0},
        {"x (3)", 0},
        {"(\xD9\xA3)", 0},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(unread_count_from_title(c.title), c.count) << c.title;
}

TEST(Unread, WindowTitle) {
    EXPECT_EQ(window_title_for(0), "WhatsApp \xC2\xB7 Zefo");
    EXPECT_EQ(window_title_for(3), "(3) WhatsApp \xC2\xB7 Zefo");
    EXPECT_EQ(window_title_for(4294967295u), "(4294967295) WhatsApp \xC2\xB7 Zefo");
}

TEST(NotifyText, TruncatesByCharacters) {
    const std::string e = "\xC3\xA9";  // é, two bytes
    struct Case {
        std::string text;
        std::size_t n;
        std::string out;
    };
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc\xE2\x80\xA6"},
        {repeat(e, 80), 80, repeat(e, 80)},
        {repeat(e, 81), 80, repeat(e, 80) + "\xE2\x80\xA6"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80\xE2\x80\xA6"},  // emoji count once
        {"a\xFF" "b", 5, "a\xEF\xBF\xBD" "b"},                                        // repaired
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.out) << c.text;
}

TEST(NotifyText, TitleAndBody) {
    struct Case {
        std::string title, body;
        std::string shown_title, shown_body;
    };
    const Case cases[] = {
        {"  Maria  ", "oi", "Maria \xC2\xB7 WhatsApp", "oi"},
        {"", "x", "WhatsApp", "x"},
        {" \t\xE2\x80\x83 ", "", "WhatsApp", ""},
        {"T", repeat("b", 300), "T \xC2\xB7 WhatsApp", repeat("b", 300)},
        {"T", repeat("b", 301), "T \xC2\xB7 WhatsApp", repeat("b", 300) + "\xE2\x80\xA6"},
        {repeat("t", 81), " \n body \n", repeat("t", 80) + "\xE2\x80\xA6 \xC2\xB7 WhatsApp", "body"},
    };
    for (const auto& c : cases) {
        auto shown = notification_text(c.title, c.body);
        EXPECT_EQ(shown.title, c.shown_title) << c.title;
        EXPECT_EQ(shown.body, c.shown_body) << c.body;
    }
    // A 1 MB title from a hostile page ends as 80 characters and the ellipsis.
    auto huge = notification_text(std::string(1 << 20, 'x'), std::string(1 << 20, 'y'));
    EXPECT_EQ(huge.title.size(), 80 + 3 + std::string(" \xC2\xB7 WhatsApp").size());
    EXPECT_EQ(huge.body.size(), 300u + 3);
}

TEST(Links, WhatIsHandedToTheDefaultHandler) {
    struct Case {
        std::string url;
        bool link;        // open_link
        bool new_window;  // new-window requests
    };
    const Case cases[] = {
        {"https://example.com/a?b=c#d", true, true},
        {"http://example.com", true, true},
        {"HTTPS://Example.com/X", true, true},
        {"mailto:someone@example.com", true, false},
        {"MAILTO:someone@example.com", true, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"JavaScript:alert(1)", false, false},
        {"zefo://localhost/index.html", false, false},
        {"ipc://localhost/whatsapp_open", false, false},
        {"data:text/html,hi", false, false},
        {"blob:https://web.whatsapp.com/1", false, false},
        {"myapp://do-something", false, false},
        {"tel:+551199999999", false, false},
        {"https://", false, false},
        {"https:example.com", false, false},
        {"not a url", false, false},
        {"", false, false},
        {"/etc/passwd", false, false},
        {"-https://example.com", false, false},
        {"https://example.com/\n--flag", false, false},
        {"https://example.com/\x7F", false, false},
        {"https://example.com/" + std::string(kMaxLinkBytes - 20, 'a'), true, true},
        {"https://example.com/" + std::string(64 * 1024, 'a'), false, false},
    };
    for (const auto& c : cases) {
        auto link = check_link(c.url);
        EXPECT_EQ(bool(link), c.link) << c.url.substr(0, 60) << (link ? "" : ": " + link.error().message);
        EXPECT_EQ(bool(check_new_window_url(c.url)), c.new_window) << c.url.substr(0, 60);
    }
}

TEST(Links, RefusalsSayWhy) {
    EXPECT_EQ(check_link("file:///etc/passwd").error(), "addresses of the scheme `file` are not opened outside the app");
    EXPECT_EQ(check_link("https://x/" + std::string(64 * 1024, 'a')).error(),
              "the address is too long (65546 bytes, at most 8192)");
    EXPECT_EQ(check_link("nonsense").error(), "the text is not an absolute address");
    EXPECT_EQ(check_new_window_url("mailto:a@b").error(),
              "addresses of the scheme `mailto` are not opened outside the app");
}

TEST(BridgeScript, ActsOnlyOnTheGivenHost) {
    const std::string script = whatsapp_bridge_script("web.whatsapp.com");
    EXPECT_NE(script.find("if (location.hostname !== \"web.whatsapp.com\") return;"), std::string::npos);
    EXPECT_EQ(script.find("HOST_LITERAL"), std::string::npos);
    EXPECT_EQ(script.front(), '\n');
    // A host is inserted as a string literal, never as code.
    const std::string odd = whatsapp_bridge_script("a\"+alert(1)+\"");
    EXPECT_NE(odd.find("!== \"a\\\"+alert(1)+\\\"\")"), std::string::npos);
}

}  // namespace
}  // namespace zefo::whatsapp
