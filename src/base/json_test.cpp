// The depth-checked JSON reader: the bound, strings that hold brackets,
// text that is not one JSON value, and key order of the two value types.

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace zefo {
namespace {

// nested(3) is "[[[]]]", whose depth is 3.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseJson, RefusesNestingPastTheBoundWithoutRecursing) {
    // A depth equal to the bound is accepted; only depth above max_depth is refused.
    EXPECT_TRUE(parse_json(nested(8), 8));
    EXPECT_TRUE(parse_json("{\"a\":{\"b\":[1]}}", 3));
    // The scan returns 9, which is above 8, so the text is refused.
    const auto deep = parse_json(nested(9), 8);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "JSON nested deeper than 8 levels");
    // Two million levels: refused by the scan, before any value exists.
    const auto huge = parse_json<nlohmann::ordered_json>(nested(2'000'000), 512);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "JSON nested deeper than 512 levels");
}

TEST(ParseJson, BracketsInsideStringsDoNotCount) {
    // The string holds 500 '[', an escaped quote, then 500 '{'. If the escaped quote ended the
    // string, the braces would count and bound 1 would refuse the text.
    const std::string text = "{\"s\":\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}";
    const auto value = parse_json(text, 1);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["s"].get<std::string>().size(), 1001u);
    struct Case {
        std::string_view text;
        std::size_t depth;
    } cases[] = {{"", 0}, {"1", 0}, {"[]", 1}, {"[[],[[]]]", 3}, {"\"[[[\"", 0}, {"[\"\\\\\",[]]", 2}, {"]]]", 0}};
    for (const Case& c : cases) EXPECT_EQ(json_nesting_depth(c.text, 10), c.depth) << c.text;
    // 50 levels against a limit of 10 stop counting at 11.
    EXPECT_EQ(json_nesting_depth(nested(50), 10), 11u);
}

TEST(ParseJson, InvalidTextGivesTheParsersReasonWithoutItsTag) {
    struct Case {
        std::string_view text;
        std::string_view reason_holds;
    } cases[] = {
        {"", "unexpected end of input"},
        {"{", "syntax error while parsing object key"},
        {"{} x", "expected end of input"},
        {"nul", "invalid literal"},
        {"\"\xff\"", "ill-formed UTF-8 byte"},
    };
    for (const Case& c : cases) {
        const auto r = parse_json(c.text, 8);
        ASSERT_FALSE(r) << c.text;
        // The prefix shows that the "[json.exception...] " tag was stripped.
        EXPECT_TRUE(r.error().message.starts_with("parse error at line 1, column ")) << r.error().message;
        EXPECT_NE(r.error().message.find(c.reason_holds), std::string::npos) << r.error().message;
    }
}

TEST(ParseJson, KeysKeepTheirOrderInOrderedJsonAndTheLastRepeatWins) {
    const auto ordered = parse_json<nlohmann::ordered_json>(" {\"b\":1,\"a\":2,\"b\":3}\n", 4);
    ASSERT_TRUE(ordered);
    // ordered_json keeps "b" at its first position but with its last value 3; nlohmann::json below
    // sorts the keys.
    EXPECT_EQ(ordered->dump(), "{\"b\":3,\"a\":2}");
    const auto sorted = parse_json("{\"b\":1,\"a\":2,\"b\":3}", 4);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(sorted->dump(), "{\"a\":2,\"b\":3}");
}

}  // namespace
}  // namespace zefo
