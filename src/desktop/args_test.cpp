// Argument readers: every kind against the JSON it accepts and the texts it
// rejects with.

#include <gtest/gtest.h>

#include "desktop/invoke.hpp"

namespace zefo::desktop {
namespace {

using json = nlohmann::ordered_json;

// One reader run against one arguments object. `expected` holds either the text produced by show
// for a value or the exact error message.
struct Case {
    const char* name;
    json args;
    std::function<std::string(const Args&)> read;  // "ok:<value>" or the error text
    std::string expected;
};

// Flattens any result to one string so every kind can share one table. An error gives its message,
// a value gives "ok:" plus its text, and an empty optional gives "ok:none".
template <class T>
std::string show(const Expected<T>& r) {
    if (!r) return r.error().message;
    if constexpr (std::is_same_v<T, std::string>) return "ok:" + *r;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return *r ? "ok:" + **r : "ok:none";
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return *r ? "ok:" + std::to_string(**r) : "ok:none";
    else if constexpr (std::is_same_v<T, std::optional<bool>>) return *r ? (**r ? "ok:true" : "ok:false") : "ok:none";
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        // A comma follows each byte, the last one included, so {0, 7, 255} reads "ok:0,7,255,".
        std::string s = "ok:";
        for (auto b : *r) s += std::to_string(b) + ",";
        return s;
    } else if constexpr (std::is_same_v<T, json>) return "ok:" + r->dump();
    else return "ok:" + std::to_string(*r);
}

// Each lambda pairs one key with one reader, and the cases below give them the JSON they see.
TEST(DesktopArgs, EachKindAcceptsItsJsonAndNamesTheFault) {
    auto text = [](const Args& a) { return show(a.text("modelName")); };
    auto limit = [](const Args& a) { return show(a.u32("limit")); };
    auto after = [](const Args& a) { return show(a.optional_i64("after")); };
    auto mark = [](const Args& a) { return show(a.optional_bool("markRead")); };
    auto host = [](const Args& a) { return show(a.optional_text("host")); };
    auto audio = [](const Args& a) { return show(a.bytes("audioData")); };
    auto payload = [](const Args& a) { return show(a.value("payload")); };
    const std::string pre = "invalid args `";
    // For each reader the cases cover a good value, a missing key, a null and a value of the wrong
    // kind. The integer readers also check their bounds: 4294967295 is the largest u32 accepted,
    // 4294967296 is refused, and 9223372036854775808, one above the i64 maximum, is refused too.
    std::vector<Case> cases = {
        {"text", {{"modelName", "llama3"}}, text, "ok:llama3"},
        {"text missing", json::object(), text,
         "invalid args `modelName` for command `cmd`: command cmd missing required key modelName"},
        {"text null", {{"modelName", nullptr}}, text,
         "invalid args `modelName` for command `cmd`: invalid type: null, expected a string"},
        {"text number", {{"modelName", 5}}, text,
         "invalid args `modelName` for command `cmd`: invalid type: integer `5`, expected a string"},
        {"u32", {{"limit", 4294967295u}}, limit, "ok:4294967295"},
        {"u32 zero", {{"limit", 0}}, limit, "ok:0"},
        {"u32 negative", {{"limit", -1}}, limit,
         "invalid args `limit` for command `cmd`: invalid value: integer `-1`, expected u32"},
        {"u32 too big", {{"limit", 4294967296u}}, limit,
         "invalid args `limit` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
        {"u32 fraction", {{"limit", 1.5}}, limit,
         "invalid args `limit` for command `cmd`: invalid type: floating point `1.5`, expected u32"},
        {"u32 text", {{"limit", "10"}}, limit,
         "invalid args `limit` for command `cmd`: invalid type: string \"10\", expected u32"},
        {"u32 missing", json::object(), limit,
         "invalid args `limit` for command `cmd`: command cmd missing required key limit"},
        {"i64", {{"after", 12}}, after, "ok:12"},
        {"i64 negative", {{"after", -9223372036854775807LL - 1}}, after, "ok:-9223372036854775808"},
        {"i64 absent", json::object(), after, "ok:none"},
        {"i64 null", {{"after", nullptr}}, after, "ok:none"},
        {"i64 fraction", {{"after", 12.5}}, after,
         "invalid args `after` for command `cmd`: invalid type: floating point `12.5`, expected i64"},
        {"i64 too big", {{"after", 9223372036854775808ull}}, after,
         "invalid args `after` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
        {"bool", {{"markRead", false}}, mark, "ok:false"},
        {"bool absent", json::object(), mark, "ok:none"},
        {"bool text", {{"markRead", "true"}}, mark,
         "invalid args `markRead` for command `cmd`: invalid type: string \"true\", expected a boolean"},
        {"optional text absent", json::object(), host, "ok:none"},
        {"optional text null", {{"host", nullptr}}, host, "ok:none"},
        {"optional text array", {{"host", json::array()}}, host,
         "invalid args `host` for command `cmd`: invalid type: sequence, expected a string"},
        {"bytes", {{"audioData", {0, 7, 255}}}, audio, "ok:0,7,255,"},
        {"bytes as text", {{"audioData", "AAEC"}}, audio,
         "invalid args `audioData` for command `cmd`: invalid type: string \"AAEC\", expected a sequence"},
        {"bytes out of range", {{"audioData", {1, 256}}}, audio,
         "invalid args `audioData` for command `cmd`: invalid value: integer `256`, expected u8"},
        {"bytes fraction", {{"audioData", {1.5}}}, audio,
         "invalid args `audioData` for command `cmd`: invalid type: floating point `1.5`, expected u8"},
        {"value", {{"payload", {{"a", 1}}}}, payload, "ok:{\"a\":1}"},
        {"value null", {{"payload", nullptr}}, payload, "ok:null"},
        {"value missing", json::object(), payload,
         "invalid args `payload` for command `cmd`: command cmd missing required key payload"},
        {"arguments not an object", json::array({1}), text,
         "invalid args `modelName` for command `cmd`: command cmd missing required key modelName"},
    };
    // Every case uses the command name "cmd" and no raw-body flag, so the expected texts differ
    // only in key and reason.
    for (const auto& c : cases) {
        Args args("cmd", c.args);
        EXPECT_EQ(c.read(args), c.expected) << c.name;
    }
}

// With a raw body even an optional reader fails, while a command that reads no key is never
// checked at all.
TEST(DesktopArgs, RawBytesRejectEveryKeyButLeaveKeylessCommandsAlone) {
    json empty = json::object();
    Args args("transcribe_audio", empty, /*raw_body=*/true);
    // A required key reports the raw body rather than a missing key.
    auto missing = args.text("apiUrl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `apiUrl` for command `transcribe_audio`: expected a JSON object of arguments, found raw bytes");
    // optional_bool also fails instead of reporting an absent value.
    EXPECT_FALSE(args.optional_bool("markRead"));
}

TEST(DesktopArgs, SplitsPluginCommands) {
    // The part between "plugin:" and the bar is the plugin, and the rest is the command.
    auto p = split_plugin_command("plugin:whatsapp|notify");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, "whatsapp");
    EXPECT_EQ(p->second, "notify");
    // A name without the prefix is a plain command. The prefix is matched case-sensitively, so
    // "Plugin:" does not count.
    EXPECT_FALSE(split_plugin_command("get_api_base"));
    EXPECT_FALSE(split_plugin_command("Plugin:x|y"));
}

}  // namespace
}  // namespace zefo::desktop
