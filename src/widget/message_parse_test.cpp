/*
 * Table tests for the message parsers: drag deltas, approval counts, tooltip and unknown-message
 * text, and the classification of exact and prefixed messages. Each table pairs an input with its
 * expected result, and the input is streamed into each failure so a failing case can be
 * identified.
 */
#include "widget/message_parse.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace zefo::widget {
namespace {

using Delta = std::optional<std::pair<double, double>>;

TEST(WidgetMessageParse, DragDelta) {
    // Accepted cases cover a sign, a bare fraction or point, either exponent case, the largest
    // finite magnitudes and Unicode white space. Refused ones cover wrong comma counts, overflow,
    // special values, hex, inner spaces and incomplete numbers.
    const std::pair<const char*, Delta> cases[] = {
        {"1,2", std::pair(1.0, 2.0)},
        {" 1.5 , -2 ", std::pair(1.5, -2.0)},
        {"+3,-0", std::pair(3.0, -0.0)},
        {"1e2,.5", std::pair(100.0, 0.5)},
        {"5.,1E-1", std::pair(5.0, 0.1)},
        {"1e308,-1e308", std::pair(1e308, -1e308)},
        {"1e-400,0", std::pair(0.0, 0.0)},  // too small to tell from zero
        {"\xC2\xA0" "2,3\xE3\x80\x80", std::pair(2.0, 3.0)},  // Unicode white space trimmed
        {"1,2,3", std::nullopt},
        {"1", std::nullopt},
        {"", std::nullopt},
        {",", std::nullopt},
        {"1,", std::nullopt},
        {"1e400,0", std::nullopt},
        {"0,-1e309", std::nullopt},
        {"NaN,0", std::nullopt},
        {"inf,0", std::nullopt},
        {"0x10,0", std::nullopt},
        {"1 2,0", std::nullopt},
        {"1e,0", std::nullopt},
        {".,0", std::nullopt},
        {"--1,0", std::nullopt},
        {"1;2", std::nullopt},
    };
    // Optional pairs compare by value, and -0.0 equals 0.0, so the "-0" case cannot check the sign
    // of zero.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_drag_delta(text), want) << text;
}

TEST(WidgetMessageParse, ApprovalsCount) {
    using Count = std::optional<std::int64_t>;
    // The int64 limits are accepted; one past the maximum and a 20-digit value are refused as out
    // of range.
    const std::pair<const char*, Count> cases[] = {
        {"0", 0},
        {" +2 ", 2},
        {"-4", -4},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"3.0", std::nullopt},
        {"+-3", std::nullopt},
        {"1 2", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_approvals_count(text), want) << text;
}

TEST(WidgetMessageParse, TooltipAndUnknownLine) {
    // Negative counts also give the plain name, and the maximum count is printed in full.
    EXPECT_EQ(approvals_tooltip_text(-3), "Zefo");
    EXPECT_EQ(approvals_tooltip_text(0), "Zefo");
    EXPECT_EQ(approvals_tooltip_text(1), "Zefo: 1 aprovação pendente");
    EXPECT_EQ(approvals_tooltip_text(2), "Zefo: 2 aprovações pendentes");
    EXPECT_EQ(approvals_tooltip_text(std::numeric_limits<std::int64_t>::max()),
              "Zefo: 9223372036854775807 aprovações pendentes");

    EXPECT_EQ(unknown_message_line(""), "[widget] unknown message: ");
    EXPECT_EQ(unknown_message_line(" open"), "[widget] unknown message:  open");
    // CR and LF are escaped as backslash sequences, so the log entry stays on one line.
    EXPECT_EQ(unknown_message_line("open\r\nhide"), "[widget] unknown message: open\\r\\nhide");
    EXPECT_EQ(unknown_message_line(std::string(100, 'a')), "[widget] unknown message: " + std::string(40, 'a'));
    // Fifty two-byte characters must be cut to forty characters, not forty bytes.
    std::string accents;
    for (int i = 0; i < 50; ++i) accents += "ç";
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "ç";
    EXPECT_EQ(unknown_message_line(accents), "[widget] unknown message: " + forty);
}

TEST(WidgetMessageParse, Classification) {
    using K = WidgetMessage::Kind;
    struct Case {
        const char* msg;
        K kind;
        const char* text;
        bool flag;
    };
    // Checks that exact matches are strict about leading space, case and trailing space. It also
    // checks that Drag, Save, Approvals and Support keep their payload's white space while Size
    // and Clean trim theirs, and that "dragon" is Unknown.
    const Case cases[] = {
        {"key", K::Ignored, "", false},
        {"unkey", K::Ignored, "", false},
        {"overlay", K::Ignored, "", false},
        {"open", K::Open, "", false},
        {" open", K::Unknown, "", false},
        {"OPEN", K::Unknown, "", false},
        {"hide", K::Hide, "", false},
        {"boot", K::Boot, "", false},
        {"boot ", K::Unknown, "", false},
        {"dragend", K::DragEnd, "", false},
        {"drag: 1.5 , -2 ", K::Drag, " 1.5 , -2 ", false},
        {"size:m", K::Size, "m", false},
        {"size: m ", K::Size, "m", false},
        {"size:M", K::Size, "l", false},
        {"size:", K::Size, "l", false},
        {"save: [] ", K::Save, " [] ", false},
        {"approvals: +2 ", K::Approvals, " +2 ", false},
        {"clean: 1 ", K::Clean, "", true},
        {"clean:0", K::Clean, "", false},
        {"clean:yes", K::Unknown, "", false},
        {"clean:", K::Unknown, "", false},
        {"support:", K::Support, "", false},
        {"support: falhou ", K::Support, " falhou ", false},
        {"", K::Unknown, "", false},
        {"dragon", K::Unknown, "", false},
    };
    for (const Case& c : cases) {
        const WidgetMessage m = classify_widget_message(c.msg);
        EXPECT_EQ(m.kind, c.kind) << c.msg;
        // text is a view into the message, compared by content; kinds without a payload must leave
        // it empty.
        EXPECT_EQ(m.text, c.text) << c.msg;
        EXPECT_EQ(m.flag, c.flag) << c.msg;
    }
}

}  // namespace
}  // namespace zefo::widget
