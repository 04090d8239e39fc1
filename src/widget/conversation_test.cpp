/*
 * Tests the conversation store: message normalisation, the order in which dropping invalid
 * elements and the twenty-message cap apply, that a refused payload leaves the stored file
 * byte-for-byte unchanged, text escaping round trips, lenient loading and the size bounds. Tests
 * that touch files run inside a TempHome, so widget_conversation_path resolves to a temporary data
 * home. The helpers message and array_of build payload text directly.
 */
#include "widget/conversation.hpp"

#include <gtest/gtest.h>

#include "widget/test_support.hpp"

namespace zefo::widget {
namespace {

using nlohmann::json;
using testing::TempHome;

// Builds one valid message whose content is "m" followed by the number and whose ts is that
// number. Example: message(5) gives {"role":"user","content":"m5","ts":5}.
std::string message(int ts, const char* role = "user") {
    return R"({"role":")" + std::string(role) + R"(","content":"m)" + std::to_string(ts) + R"(","ts":)" +
           std::to_string(ts) + "}";
}

// JSON text for messages first..last inclusive. With invalid_every = 3, every index divisible by 3
// becomes a system-role element that read_conversation_message rejects.
std::string array_of(int first, int last, int invalid_every = 0) {
    std::string out = "[";
    for (int i = first; i <= last; ++i) {
        if (out.size() > 1) out += ",";
        out += (invalid_every && i % invalid_every == 0) ? R"({"role":"system","content":"x"})" : message(i);
    }
    return out + "]";
}

TEST(WidgetConversation, MessageRules) {
    struct Case {
        const char* element;
        const char* want;  // nullptr: dropped
    };
    const Case cases[] = {
        {R"({"role":"user","content":"a","ts":3,"id":"x"})", R"({"content":"a","role":"user","ts":3})"},
        {R"({"role":"assistant","content":""})", R"({"content":"","role":"assistant","ts":0})"},
        {R"({"role":"user","content":"a","ts":1.9})", R"({"content":"a","role":"user","ts":1})"},
        {R"({"role":"user","content":"a","ts":-1.9})", R"({"content":"a","role":"user","ts":-1})"},
        {R"({"role":"user","content":"a","ts":1e300})", R"({"content":"a","role":"user","ts":9223372036854775807})"},
        {R"({"role":"user","content":"a","ts":-1e300})", R"({"content":"a","role":"user","ts":-9223372036854775808})"},
        {R"({"role":"user","content":"a","ts":18446744073709551615})",
         R"({"content":"a","role":"user","ts":9223372036854775807})"},
        {R"({"role":"user","content":"a","ts":-9223372036854775808})",
         R"({"content":"a","role":"user","ts":-9223372036854775808})"},
        {R"({"role":"user","content":"a","ts":"123"})", R"({"content":"a","role":"user","ts":0})"},
        {R"({"role":"user","content":"a","ts":true})", R"({"content":"a","role":"user","ts":0})"},
        {R"({"role":"user","content":"a","ts":null})", R"({"content":"a","role":"user","ts":0})"},
        {R"({"role":"User","content":"a"})", nullptr},
        {R"({"role":"system","content":"a"})", nullptr},
        {R"({"content":"a"})", nullptr},
        {R"({"role":"user","content":5})", nullptr},
        {R"({"role":"user"})", nullptr},
        {R"("user")", nullptr},
    };
    // A nullptr want means the element must be dropped. Otherwise the normalised dump must match
    // exactly, with keys in sorted order.
    for (const Case& c : cases) {
        auto got = read_conversation_message(json::parse(c.element));
        if (!c.want) {
            EXPECT_FALSE(got) << c.element;
        } else {
            ASSERT_TRUE(got) << c.element;
            EXPECT_EQ(got->dump(), c.want) << c.element;
        }
    }
}

TEST(WidgetConversation, InvalidElementsGoBeforeTheCapOfTwenty) {
    auto count_and_first = [](const std::string& payload) {
        json kept = json::parse(*validate_widget_conversation(payload));
        return std::make_pair(kept.size(), kept.empty() ? -1 : kept.front()["ts"].get<int>());
    };
    // With 25 valid messages the oldest five go, so the first kept ts is 6.
    EXPECT_EQ(count_and_first(array_of(1, 25)), std::make_pair(std::size_t{20}, 6));
    std::string twenty_one = array_of(1, 20);
    // An invalid element appended to 20 valid ones does not push out ts 1, because it is dropped
    // before the cap is counted.
    twenty_one.insert(twenty_one.size() - 1, R"(,{"role":"x","content":"y"})");
    EXPECT_EQ(count_and_first(twenty_one), std::make_pair(std::size_t{20}, 1));
    // Elements 1..30 with every third invalid leave 20 valid messages, and all of them are kept.
    EXPECT_EQ(count_and_first(array_of(1, 30, /*every third invalid*/ 3)).first, 20u);
    // 30 elements of which 12 are invalid: 18 stay.
    std::string mixed = "[";
    // Indexes 1..12 are the number 1, not objects, so messages 13..30 remain: 18 of them, the
    // first with ts 13.
    for (int i = 1; i <= 30; ++i) mixed += (i > 1 ? "," : "") + (i <= 12 ? std::string("1") : message(i));
    EXPECT_EQ(count_and_first(mixed + "]"), std::make_pair(std::size_t{18}, 13));
    // An array with no valid messages is still accepted and stores as "[]". White space around the
    // document is allowed.
    EXPECT_EQ(validate_widget_conversation("[1,2,3]"), "[]");
    EXPECT_EQ(validate_widget_conversation(" \n[]\t"), "[]");
}

TEST(WidgetConversation, MalformedPayloadsLeaveTheFileAlone) {
    TempHome home;
    save_widget_conversation(array_of(1, 2));
    const auto before = home.read("widget-conversation.json");
    ASSERT_TRUE(before);
    // 200000 nested arrays pass the depth limit, so this payload must be refused like the
    // syntactically broken ones.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    for (std::string payload : {std::string("{}"), std::string("null"), std::string(""), std::string("oi"),
                                std::string(" "), std::string("[1,"), std::string("[] []"), deep}) {
        ::testing::internal::CaptureStderr();
        save_widget_conversation(payload);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[widget] ignoring malformed save payload\n")
            << payload.substr(0, 20);
        // After each refused payload the file must still equal its earlier content.
        EXPECT_EQ(home.read("widget-conversation.json"), before);
    }
    // An empty array is valid and replaces the stored file.
    save_widget_conversation("[]");
    EXPECT_EQ(home.read("widget-conversation.json"), "[]");
}

TEST(WidgetConversation, TextRoundTripsEscapedAndRaw) {
    TempHome home;
    // Newline, quotes, backslash, markup, non-ASCII letters and a control byte must all survive a
    // save and a load.
    const std::string tricky = "linha\num \"aspas\" \\ barra <b>&amp; ação \x01";
    json payload = json::array({{{"role", "user"}, {"content", tricky}, {"ts", 7}}});
    save_widget_conversation(payload.dump());
    EXPECT_EQ(home.read("widget-conversation.json"),
              R"([{"content":"linha\num \"aspas\" \\ barra <b>&amp; ação \u0001","role":"user","ts":7}])");
    EXPECT_EQ(load_widget_conversation()[0]["content"], tricky);
}

TEST(WidgetConversation, LoadingIsLenientAndCapped) {
    TempHome home;
    // With no file the read fails and load gives an empty array.
    EXPECT_EQ(load_widget_conversation(), json::array());  // no file
    // A lone object, an array of non-messages and invalid UTF-8 each give an empty array, not an
    // error.
    home.write("widget-conversation.json", R"({"role":"user","content":"a"})");
    EXPECT_EQ(load_widget_conversation(), json::array());
    home.write("widget-conversation.json", "[1,2,3]");
    EXPECT_EQ(load_widget_conversation(), json::array());
    home.write("widget-conversation.json", "[\xFF]");
    EXPECT_EQ(load_widget_conversation(), json::array());
    // With 40 valid messages on disk, loading keeps ts 21..40.
    home.write("widget-conversation.json", array_of(1, 40));
    json loaded = load_widget_conversation();
    ASSERT_EQ(loaded.size(), 20u);
    EXPECT_EQ(loaded.front()["ts"], 21);
    EXPECT_EQ(loaded.back()["ts"], 40);
}

// No page can make the stored conversation large: a save over the bounds is
// refused whole, and what is kept is the newest that fits.
TEST(WidgetConversation, SizesAreBoundedKeepingTheNewest) {
    TempHome home;
    // Builds count messages, each with content of content_bytes 'c' characters and ts 0..count-1.
    auto of = [](std::size_t count, std::size_t content_bytes) {
        json a = json::array();
        for (std::size_t i = 0; i < count; ++i)
            a.push_back({{"role", "user"}, {"content", std::string(content_bytes, 'c')}, {"ts", i}});
        return a.dump();
    };
    save_widget_conversation(array_of(1, 2));
    const auto before = home.read("widget-conversation.json");
    // Both must be refused: one message a byte over kMaxMessageBytes, and 40 messages of 60 KB,
    // about 2.4 MB, which passes kMaxSavePayloadBytes.
    for (const std::string& over : {of(1, kMaxMessageBytes + 1), of(40, 60 * 1024)}) {
        ::testing::internal::CaptureStderr();
        save_widget_conversation(over);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[widget] ignoring malformed save payload\n");
        EXPECT_EQ(home.read("widget-conversation.json"), before);
    }
    // Content of exactly kMaxMessageBytes is accepted.
    save_widget_conversation(of(1, kMaxMessageBytes));
    EXPECT_EQ(load_widget_conversation()[0]["content"].get_ref<const std::string&>().size(), kMaxMessageBytes);

    // Twenty messages of 60 KB: the newest that fit in the file's bound.
    save_widget_conversation(of(20, 60 * 1024));
    const auto stored = home.read("widget-conversation.json");
    ASSERT_TRUE(stored);
    EXPECT_LE(stored->size(), kMaxConversationBytes);
    json kept = json::parse(*stored);
    // Each message is 61,440 bytes of content plus its keys, a little under 61,500 bytes compact.
    // 17 fit under 1 MiB but 18 do not, and the newest are kept, ending at ts 19.
    EXPECT_EQ(kept.size(), 17u);
    EXPECT_EQ(kept.back()["ts"], 19);

    // A file written before these bounds: its over-long messages are left
    // out, and one too large to read gives an empty conversation.
    home.write("widget-conversation.json", of(3, 10 * kMaxMessageBytes).insert(1, message(5) + ","));
    EXPECT_EQ(load_widget_conversation().dump(), R"([{"content":"m5","role":"user","ts":5}])");
    // kMaxConversationFileBytes spaces plus a message put the file over the file bound, so load
    // refuses it before reading and prints the warning.
    home.write("widget-conversation.json", "[" + message(1) + "," + std::string(kMaxConversationFileBytes, ' ') + "]");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_widget_conversation(), json::array());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("the conversation starts empty"), std::string::npos);
}

}  // namespace
}  // namespace zefo::widget
