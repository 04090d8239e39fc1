#include "base/text.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zefo;

TEST(Text, TrimUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"  \t\n\v\f\r ", ""},
        {" abc ", "abc"},
        {"\xC2\x85\xC2\xA0x y\xE3\x80\x80", "x y"},  // U+0085, U+00A0 ... U+3000
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the BOM
        {" \xFF ", "\xFF"},                                          // invalid bytes stay
        {" \xC2", "\xC2"},                                           // a cut-off sequence stays
        {"\xC3\xA1 ", "\xC3\xA1"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.in), c.out) << c.in;
}

TEST(Text, Utf8LossyReplacesEachMaximalSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ok \xC3\xA1\xF0\x9F\x98\x80", "ok \xC3\xA1\xF0\x9F\x98\x80"},
        {"\x80", R},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong lead: two subparts
        {"\xE0\x80\xAF", R + R + R},          // E0 needs A0..BF
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82", R},                      // one truncated sequence: one U+FFFD
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98"
         "x",
         R + "x"},
        {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        // The example of the Unicode standard (Table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, JsonEscapeFollowsTheWriterConventions) {
    EXPECT_EQ(json_escape("a\"b\\c/d"), "a\\\"b\\\\c/d");
    EXPECT_EQ(json_escape("\b\f\n\r\t"), "\\b\\f\\n\\r\\t");
    EXPECT_EQ(json_escape(std::string("\x00\x01\x1f\x7f", 4)), std::string("\\u0000\\u0001\\u001f\x7f"));
    EXPECT_EQ(json_escape("usu\xC3\xA1rio \xE2\x82\xAC"), "usu\xC3\xA1rio \xE2\x82\xAC");
    EXPECT_EQ(json_escape("a\xFF"), "a\xEF\xBF\xBD");
    EXPECT_EQ(json_quote("x\ny"), "\"x\\ny\"");
    // Same text as the JSON library writes, for every byte value.
    for (int c = 0; c < 128; ++c) {
        const std::string s(1, static_cast<char>(c));
        EXPECT_EQ(json_quote(s), nlohmann::json(s).dump()) << c;
    }
}

TEST(Text, EscapeForMessageKeepsOneLineOfValidUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"1.0.0", "1.0.0"},
        {"a \"b\" \\n c", "a \"b\" \\n c"},  // quotes and backslashes kept as they came
        {"1.0.0\n", "1.0.0\\n"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), "\\u0000\\u0001\\u0008\\u000c\\u001b\\u001f"},
        {"del\x7f", "del\\u007f"},
        {"nel\xC2\x85 csi\xC2\x9B", "nel\\u0085 csi\\u009b"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
        {"usu\xC3\xA1rio \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0", "usu\xC3\xA1rio \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
        {"a\xFF" "b", "a\\xffb"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},            // one maximal subpart, both bytes shown
        {"sur\xED\xA0\x80", "sur\\xed\\xa0\\x80"},       // a surrogate is ill-formed
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string got = escape_for_message(c.in);
        EXPECT_EQ(got, c.out) << json_quote(c.in);
        EXPECT_EQ(got.find_first_of("\n\r"), std::string::npos);
        EXPECT_TRUE(is_valid_utf8(got));
    }
}

// A long value is cut between two characters, never inside an escape or a
// UTF-8 sequence, and says that it was and how long it was.
TEST(Text, MessageValuesAreCutAtTheBound) {
    std::string euros;
    for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";
    const struct {
        std::string in;
        std::size_t unit, unit_in_string;  // each character's escaped length, unquoted / double-quoted
    } cases[] = {
        {std::string(1 << 20, 'x'), 1, 1},
        {std::string(1 << 20, '\x7f'), 6, 6},  // \u007f
        {std::string(1 << 20, '\xFF'), 4, 3},  // \xff, or U+FFFD in a string
        {euros, 3, 3},
    };
    for (const auto& c : cases) {
        const std::string mark = "\xE2\x80\xA6 (cut: " + std::to_string(c.in.size()) + " bytes in all)";
        const struct {
            std::string got;
            std::size_t open, unit;
        } forms[] = {{escape_for_message(c.in), 0, c.unit},
                     {quoted_name(c.in), 1, c.unit},
                     {quoted_string(c.in), 1, c.unit_in_string}};
        for (const auto& f : forms) {
            EXPECT_LE(f.got.size(), kMessageValueMax + 2);
            EXPECT_TRUE(is_valid_utf8(f.got));
            const std::size_t at = f.got.find(mark);
            ASSERT_NE(at, std::string::npos) << f.got;
            EXPECT_EQ(f.got.size(), at + mark.size() + f.open) << "the mark ends the value";
            EXPECT_EQ((at - f.open) % f.unit, 0u) << "a character was split: " << f.got;
            EXPECT_GT(at - f.open + f.unit, kMessageValueLimit) << "cut before the bound";
        }
    }
    // Up to the bound nothing is cut.
    EXPECT_EQ(escape_for_message(std::string(kMessageValueLimit, 'y')), std::string(kMessageValueLimit, 'y'));
}

TEST(Text, QuotedFormsOfAName) {
    EXPECT_EQ(quoted_name("main"), "`main`");
    EXPECT_EQ(quoted_name("gh\nost"), "`gh\\nost`");
    EXPECT_EQ(quoted_name(""), "``");
    // Double-quoted as the JSON writer writes it, but for controls and
    // separators, which are escaped as in any message.
    for (const std::string ordinary : {"Ollama", " custom", "a\"b\\c", "usu\xC3\xA1rio", "a\nb\tc"})
        EXPECT_EQ(quoted_string(ordinary), json_quote(ordinary)) << ordinary;
    EXPECT_EQ(quoted_string("\x1b\xE2\x80\xA8\x7f"), "\"\\u001b\\u2028\\u007f\"");
    EXPECT_EQ(quoted_string("a\xFF"), "\"a\xEF\xBF\xBD\"");
}

TEST(Text, AsciiLowerAndTrimTouchOnlyAscii) {
    EXPECT_EQ(ascii_lower("Content-TYPE: Text/HTML; Charset=UTF-8"), "content-type: text/html; charset=utf-8");
    EXPECT_EQ(ascii_lower("\xC3\x81\xC3\xA1 @[`{Z"), "\xC3\x81\xC3\xA1 @[`{z");  // Á stays, only A-Z move
    EXPECT_EQ(trim_ascii(" \tx y\t "), "x y");
    EXPECT_EQ(trim_ascii(" \t \t"), "");
    EXPECT_EQ(trim_ascii("\r\nx\n"), "\r\nx\n");  // only the blanks asked for
    EXPECT_EQ(trim_ascii("\r\n x \r\n", " \t\r\n"), "x");
    EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(Text, NextCodePointStepsOverWholeSequencesAndMaximalSubparts) {
    const std::string text =
        "a\xC3\xA1\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82"
        "b\xFF";
    std::vector<char32_t> got;
    for (std::size_t i = 0; i < text.size();) got.push_back(next_code_point(text, i));
    EXPECT_EQ(got, (std::vector<char32_t>{U'a', U'\u00E1', U'\u20AC', U'\U0001F600', U'\uFFFD', U'b', U'\uFFFD'}));
    EXPECT_TRUE(is_unicode_white_space(U'\u3000'));
    EXPECT_FALSE(is_unicode_white_space(U'\u200B'));
}
