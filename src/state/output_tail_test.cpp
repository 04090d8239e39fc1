#include "state/output_tail.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zefo::state {
namespace {

TEST(OutputTail, KeepsTheNewestBytes) {
    std::string tail;
    std::string all;
    for (int i = 0; i < 20000; ++i) all += static_cast<char>('a' + i % 26);
    for (std::size_t at = 0; at < all.size(); at += 4096) append_to_tail(tail, std::string_view(all).substr(at, 4096));
    EXPECT_EQ(tail, all.substr(all.size() - 16384));

    std::string full(16384, 'x');
    full[0] = 'F';
    full[1] = 'S';
    append_to_tail(full, "y");
    ASSERT_EQ(full.size(), 16384u);
    EXPECT_EQ(full.substr(0, 1), "S");  // exactly the oldest byte went
    EXPECT_EQ(full.back(), 'y');
}

TEST(OutputTail, TextIsLossyAndTrimmed) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"  \n\r\n\t ", ""},
        {"\n\nline 1\nline 2\n\n", "line 1\nline 2"},
        {"\xa9rest", "\xEF\xBF\xBDrest"},           // a character cut at the front
        {"\x80\x80 x", "\xEF\xBF\xBD\xEF\xBF\xBD x"},  // one U+FFFD per maximal subpart
        {"\xE2\x82 x\xC2\xA0", "\xEF\xBF\xBD x"},      // truncated sequence; U+00A0 trimmed
        {"\xE3\x80\x80zefo\xE2\x80\xA8", "zefo"},       // U+3000 and U+2028 are white space
    };
    for (const Case& c : cases) EXPECT_EQ(tail_to_text(c.bytes), c.text);
}

}  // namespace
}  // namespace zefo::state
