// Reading command arguments: depth bound, strings that hold brackets, and
// what is not JSON.

#include <gtest/gtest.h>

#include "desktop/command_args.hpp"

namespace zefo::desktop {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(CommandArgs, DepthIsBoundedBeforeAnyValueIsBuilt) {
    EXPECT_TRUE(read_command_args(nested(kMaxArgumentDepth), "c"));
    const auto deep = read_command_args(nested(kMaxArgumentDepth + 1), "c");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "the arguments of command c are nested deeper than 128 levels");
    // 100,000 levels: refused without recursion (no crash, the same text).
    const auto huge = read_command_args(nested(100000), "c");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), deep.error());
    std::string objects;
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    objects += "1" + std::string(200, '}');
    EXPECT_FALSE(read_command_args(objects, "c"));
}

TEST(CommandArgs, BracketsInsideStringsDoNotCount) {
    const std::string text = "{\"s\":\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}";
    const auto args = read_command_args(text, "c");
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ((*args)["s"].get<std::string>().size(), 1001u);
}

TEST(CommandArgs, EmptyIsAnObjectAndInvalidTextIsRefused) {
    EXPECT_EQ(read_command_args("", "c")->dump(), "{}");
    EXPECT_EQ(read_command_args(" {\"n\": [1, 2]}\n", "c")->dump(), R"({"n":[1,2]})");
    // Objects keep the order the page wrote their keys in, at every level:
    // a value relayed "unchanged" goes out as it came.
    const std::string ordered = R"({"payload":{"z":1,"a":{"y":[{"k":0,"b":1}],"c":2}},"apiUrl":"u"})";
    EXPECT_EQ(read_command_args(ordered, "c")->dump(), ordered);
    using namespace std::string_literals;
    for (const std::string& bad : {"{"s, "{} x"s, "{}\0x"s, "\0"s, "{\"a\":\"\0\"}"s, "nul"s}) {
        const auto r = read_command_args(bad, "c");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "the arguments of command c are not valid JSON");
    }
    EXPECT_EQ(read_command_args("{", "a\nb").error(), "the arguments of command a\\nb are not valid JSON");
}

}  // namespace
}  // namespace zefo::desktop
