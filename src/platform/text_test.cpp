#include "platform/text.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zefo::platform;

TEST(Text, TrimUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"  \t\n\v\f\r ", ""},
        {" abc ", "abc"},
        {"\xC2\x85\xC2\xA0x y\xE3\x80\x80", "x y"},                // U+0085, U+00A0 ... U+3000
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
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC0\xAF", R + R},                       // overlong lead: two subparts
        {"\xE0\x80\xAF", R + R + R},               // E0 needs A0..BF
        {"\xED\xA0\x80", R + R + R},               // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xE2\x82", R},                           // one truncated sequence: one U+FFFD
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98" "x", R + "x"},
        {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        // The example of the Unicode standard (Table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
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

TEST(Text, FormatDoubleIsShortestRoundTripWithPointZero) {
    struct Case {
        double v;
        const char* out;
    };
    const Case cases[] = {
        {0.0, "0.0"},       {-0.0, "-0.0"},     {16.0, "16.0"},      {8.0, "8.0"},
        {1520.0, "1520.0"}, {-8.0, "-8.0"},     {15.8, "15.8"},      {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},        {1e14, "100000000000000.0"}, {1e15, "1e+15"},
        {1e16, "1e+16"},    {1e-4, "0.0001"},   {1e-5, "1e-05"},     {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.out) << c.v;

    // Reads back as the same value and matches the JSON library's layout.
    // The library's digit generation is not always the shortest (for some
    // 17-digit values it gives one digit more), so there we are shorter.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        if (i % 2) v = static_cast<double>(static_cast<std::int64_t>(bits % 100000)) / 100.0;
        const std::string s = format_double(v);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
        const std::string lib = nlohmann::json(v).dump();
        if (i % 2) EXPECT_EQ(s, lib);
        else EXPECT_LE(s.size(), lib.size()) << s << " " << lib;
    }
}
