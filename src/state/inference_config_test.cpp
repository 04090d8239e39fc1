/*
 * Tests the inference.json reader and writer and the save/load pair. The reader is given accepted
 * texts in object and array form and a list of texts it must refuse as a whole. The writer's exact
 * layout is pinned. Save and load then run through a data home chosen by ZEFO_HOME.
 */
#include "state/inference_config.hpp"

#include <gtest/gtest.h>

#include "state/test_support.hpp"

namespace zefo::state {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Builds a Custom record, with the fields in struct order: kind, model, host, engine.
InferenceConfig custom(std::optional<std::string> model, std::optional<std::string> host,
                       std::optional<std::string> engine) {
    return {InferenceKind::Custom, std::move(model), std::move(host), std::move(engine)};
}

// Accepted texts show that unknown keys are ignored at any depth, even when repeated. They show
// that kind may be a string or a one-key object whose value is null. A null model or host means
// absent. The array form is positional and may hold fewer than four elements.
TEST(InferenceConfigJson, LenientReaderAcceptsTheTwoForms) {
    const InferenceConfig def;
    struct Case {
        std::string text;
        InferenceConfig expected;
    } cases[] = {
        {"{}", def},
        {" \t\r\n{\"kind\":\"custom\"} \n", custom(std::nullopt, std::nullopt, std::nullopt)},
        {R"({"kind":{"custom":null},"model":"m"})", custom("m", std::nullopt, std::nullopt)},
        {R"({"kind":{"ollama":null}})", def},
        {R"({"model":null,"host":"h","kind":"ollama"})", {InferenceKind::Ollama, std::nullopt, "h", std::nullopt}},
        {R"({"apiKey":{"deep":[1,{"x":2}]},"model":""})", {InferenceKind::Ollama, "", std::nullopt, std::nullopt}},
        {R"({"x":1,"x":2,"engine":"e\u00e9\n"})", {InferenceKind::Ollama, std::nullopt, std::nullopt, "e\xc3\xa9\n"}},
        {R"(["custom","m","http://h"])", custom("m", "http://h", std::nullopt)},
        {R"([{"custom":null},null,null,"vllm"])", custom(std::nullopt, std::nullopt, "vllm")},
        {"[]", def},
    };
    for (const Case& c : cases) {
        const auto got = read_inference_config_json(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(InferenceConfigJson, RejectsWholeFileOnAnyFault) {
    // deep_ok is 126 nested arrays, so wrapping it in one object gives 127 levels, and adding one
    // more array gives 128.
    const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
    const char* invalid[] = {
        R"({"kind":"Custom"})", R"({"kind":null})", R"({"kind":"local"})", R"({"kind":1})",
        R"({"kind":{"custom":1}})", R"({"kind":{"other":null}})", R"({"kind":{"custom":null,"ollama":null}})",
        R"({"kind":{"custom":null,"custom":null}})", R"({"kind":{}})", R"({"model":5})", R"({"model":true})",
        R"({"model":"a","model":"b"})", R"({"kind":"custom","kind":"custom"})", R"({"model":"a"} x)",
        R"({"model":"a"}{})", "\xEF\xBB\xBF{}", "null", "\"custom\"", "3", "true", "", "   ",
        R"(["custom","m","h","e","extra"])", "[null]", R"([1])", R"(["custom",3])", R"({"model":"a",})",
        "{\"model\":\"\xff\"}",
    };
    // Refused texts include a kind in the wrong case, repeated known keys, text after the value, a
    // byte-order mark, bare scalars, empty input, a fifth array element, a trailing comma and
    // invalid UTF-8 in a string.
    for (const char* text : invalid) EXPECT_FALSE(read_inference_config_json(text)) << text;
    // Only white space may follow the value: a NUL byte does not end the text.
    using namespace std::string_literals;
    // The s suffix keeps each embedded NUL inside the string; a plain char pointer would end the
    // text at the NUL.
    for (const std::string& text : {"{}\0"s, "{}\0garbage"s, "{\"model\":\"a\"}\n\0{"s, "\0{}"s})
        EXPECT_FALSE(read_inference_config_json(text)) << text.size();

    // 127 levels are allowed, the outermost counting; 128 are not.
    const std::string levels127 = "{\"x\":" + deep_ok + "}";
    const std::string levels128 = "{\"x\":[" + deep_ok + "]}";
    EXPECT_TRUE(read_inference_config_json(levels127));
    EXPECT_FALSE(read_inference_config_json(levels128));
}

TEST(InferenceConfigFile, WriterLayout) {
    EXPECT_EQ(format_inference_config_file({}), "{\n  \"kind\": \"ollama\"\n}\n");
    EXPECT_EQ(format_inference_config_file(custom("", "http://h/\"x\"", "lm\tstudio")),
              "{\n  \"kind\": \"custom\",\n  \"model\": \"\",\n  \"host\": \"http://h/\\\"x\\\"\",\n"
              "  \"engine\": \"lm\\tstudio\"\n}\n");
    EXPECT_EQ(serialize_inference_config({}).dump(), R"({"kind":"ollama"})");
    EXPECT_EQ(serialize_inference_config(custom(std::nullopt, "h", std::nullopt)).dump(),
              R"({"kind":"custom","host":"h"})");
    EXPECT_EQ(serialize_inference_config(custom("m\x01", "h", "e")).dump(),
              R"({"kind":"custom","model":"m\u0001","host":"h","engine":"e"})");
}

TEST(InferenceConfigFile, SaveAndLoadRoundTrip) {
    TempDir dir;
    EnvGuard env;
    env.set("ZEFO_HOME", (dir.path() / "home").string());
    // With no inference.json present, loading gives the default record.
    EXPECT_EQ(load_inference_config(), InferenceConfig{});  // no file yet

    // The records cover empty strings, quotes, a newline, a control byte and non-ASCII text, and
    // each must come back equal after a save and a load.
    const InferenceConfig records[] = {
        {}, custom("", std::nullopt, std::nullopt), custom("qwen3:8b", "http://127.0.0.1:1234", "lmstudio"),
        {InferenceKind::Ollama, "m\n\"é\"\x1f", std::nullopt, ""}};
    for (const InferenceConfig& r : records) {
        ASSERT_TRUE(save_inference_config(r));
        EXPECT_EQ(load_inference_config(), r);
    }
    // A kind in the wrong case rejects the whole file, so the valid model is lost as well.
    testing::write_file(dir.path() / "home" / "inference.json", R"({"kind":"Custom","model":"m"})");
    EXPECT_EQ(load_inference_config(), InferenceConfig{});
    // A byte that is not valid UTF-8 makes loading return the default record.
    testing::write_file(dir.path() / "home" / "inference.json", "{\"model\":\"caf\xe9\"}");
    EXPECT_EQ(load_inference_config(), InferenceConfig{});

    testing::write_file(dir.path() / "file", "x");
    // ZEFO_HOME names a regular file, so the save cannot create inference.json.
    env.set("ZEFO_HOME", (dir.path() / "file").string());
    const auto err = save_inference_config({});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message.rfind("Failed to save inference config: ", 0), 0u) << err.error();
}

}  // namespace
}  // namespace zefo::state
