// Base64: the standard vectors both ways, and strict decoding.

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace zefo {
namespace {

// Each pair is checked both ways: encoding gives the text, and decoding the text gives the input
// back; the last pair brings in '+' and '/'.
TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (auto [in, want] : cases) {
        EXPECT_EQ(base64_encode(std::string_view(in)), want) << in;
        EXPECT_EQ(base64_decode(want), std::optional<std::string>(in)) << want;
    }
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(base64_decode("aGk="), std::optional<std::string>("hi"));
    // The surrounding space and newline are trimmed before the length check.
    EXPECT_EQ(base64_decode(" aGVsbG8=\n"), std::optional<std::string>("hello"));
    // Empty text yields an engaged optional holding "", not nullopt.
    EXPECT_EQ(base64_decode(""), std::optional<std::string>(""));
    // The bad texts fail by wrong length, a misplaced '=', a character outside the alphabet, or
    // nothing but padding.
    for (const char* bad : {"aGk", "a=Gk", "aG=k", "aGk*", "===="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace zefo
