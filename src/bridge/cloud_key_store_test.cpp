// Each case runs inside run-with-keyring (a D-Bus session with an unlocked
// gnome-keyring of its own); the NoSecretService and StoreTimeout cases point
// the session bus address elsewhere before the store's first use.
#include "bridge/cloud_key_store.hpp"

#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "services/test_support.hpp"
#include "state/inference_config.hpp"

namespace zefo::bridge {
namespace {

using services::testing::EnvGuard;
using services::testing::TempDir;

// The stored items' layout, written out here rather than taken from the code
// under test: an item is found by the service name and the key name.
const SecretSchema kItemSchema = {"com.zefo.desktop.CloudKey",
                                  SECRET_SCHEMA_NONE,
                                  {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                  0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The accepted names cover the bounds: "_API_KEY" is the 8-byte minimum, and 120 X plus the suffix
// is the 128-byte maximum.
TEST(KeyNames, Validation) {
    for (const std::string& ok : std::vector<std::string>{"OPENAI_API_KEY", "_API_KEY", "A1_B2_API_KEY",
                                                          std::string(120, 'X') + "_API_KEY"})
        EXPECT_TRUE(validate_key_name(ok)) << ok;
    // Each rejected name breaks one rule: lowercase, a hyphen, the wrong suffix, 129 bytes, 7
    // bytes, a non-ASCII byte, a trailing space.
    for (const std::string& bad :
         std::vector<std::string>{"openai_api_key", "MY-KEY_API_KEY", "OPENAI_KEY", std::string(121, 'X') + "_API_KEY",
                                  "API_KEY", "ÉOPENAI_API_KEY", "OPENAI_API_KEY "}) {
        const auto valid = validate_key_name(bad);
        ASSERT_FALSE(valid) << bad;
        EXPECT_EQ(valid.error().message, "Invalid API key name: " + bad);
    }
    // A control character is escaped in the message, so the newline shows as a backslash and n.
    EXPECT_EQ(validate_key_name("OPENAI_API_KEY\n").error().message, "Invalid API key name: OPENAI_API_KEY\\n");
}

// The cases cover lowercase, inner spaces, trimmed hyphens, kept inner underscore runs, and
// multi-byte characters collapsing to one underscore each. Names left empty after trimming fall
// back to LMSTUDIO.
TEST(KeyNames, CustomEndpoint) {
    struct Case {
        std::string engine, name;
    } cases[] = {
        {"lmstudio", "LMSTUDIO_API_KEY"}, {"My Server 2", "MY_SERVER_2_API_KEY"}, {"--vllm--", "VLLM_API_KEY"},
        {"a__b", "A__B_API_KEY"},         {"a\xC3\xA9" "b", "A_B_API_KEY"},      {"", "LMSTUDIO_API_KEY"},
        {"___", "LMSTUDIO_API_KEY"},      {"\xC3\xA9\xC3\xA9\xC3\xA9", "LMSTUDIO_API_KEY"},
        {"x\xF0\x9F\x98\x80y", "X_Y_API_KEY"},
    };
    for (const Case& c : cases) EXPECT_EQ(custom_key_name(c.engine), c.name) << c.engine;
}

// With an empty home there is no inference config, so only the eight fixed names appear, sorted by
// bytes.
TEST(KeyNames, ManagedListFollowsTheInferenceSource) {
    TempDir dir;
    EnvGuard env;
    env.set("ZEFO_HOME", dir.path().string());
    const std::vector<std::string> fixed = {"ANTHROPIC_API_KEY", "GEMINI_API_KEY",       "GOOGLE_API_KEY",
                                            "MINIMAX_API_KEY",   "OPENAI_API_KEY",       "OPENAI_CODEX_API_KEY",
                                            "OPENROUTER_API_KEY", "TAVILY_API_KEY"};
    EXPECT_EQ(managed_key_names(), fixed);

    // A custom source without an engine gives LMSTUDIO_API_KEY, which sorts right after
    // GOOGLE_API_KEY, at index 3.
    state::InferenceConfig custom{state::InferenceKind::Custom, std::nullopt, "http://h", std::nullopt};
    ASSERT_TRUE(state::save_inference_config(custom));
    std::vector<std::string> nine = fixed;
    nine.insert(nine.begin() + 3, "LMSTUDIO_API_KEY");
    EXPECT_EQ(managed_key_names(), nine);

    // The engine openai maps onto a fixed name, and the duplicate is dropped.
    custom.engine = "openai";
    ASSERT_TRUE(state::save_inference_config(custom));
    EXPECT_EQ(managed_key_names(), fixed);
    // 130 letters give a 138-byte name, over the 128-byte limit, so it is left out.
    custom.engine = std::string(130, 'a');
    ASSERT_TRUE(state::save_inference_config(custom));
    EXPECT_EQ(managed_key_names(), fixed);
}

// Two BMP characters give 4 bytes, a single four-byte sequence also gives 4, and an invalid byte
// gives none.
TEST(KeyValues, Utf16Length) {
    EXPECT_EQ(utf16_byte_length("abcd"), 8u);
    EXPECT_EQ(utf16_byte_length("\xC3\xA9\xE2\x82\xAC"), 4u);
    EXPECT_EQ(utf16_byte_length("\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(utf16_byte_length("\xff"), std::nullopt);
}

TEST(SecretStore, WriteReadRemove) {
    // Before any write, reading the name finds no entry and gives none rather than an error.
    EXPECT_EQ(read_cloud_key("OPENAI_API_KEY").value(), std::nullopt);
    ASSERT_TRUE(write_cloud_key("OPENAI_API_KEY", "sk-1"));
    EXPECT_EQ(read_cloud_key("OPENAI_API_KEY").value(), std::optional<std::string>("sk-1"));
    ASSERT_TRUE(write_cloud_key("OPENAI_API_KEY", " sk-2 é "));  // replaced, kept untrimmed
    EXPECT_EQ(read_cloud_key("OPENAI_API_KEY").value(), std::optional<std::string>(" sk-2 é "));
    EXPECT_EQ(stored_cloud_key("OPENAI_API_KEY"), (std::pair<std::string, std::string>{"OPENAI_API_KEY", " sk-2 é "}));
    EXPECT_EQ(read_cloud_key("ANTHROPIC_API_KEY").value(), std::nullopt);  // one item per name

    // The item is found by the service name and the key name.
    GError* error = nullptr;
    // Looked up directly through libsecret with the test's own copy of the schema, so the
    // attribute layout is checked independently of the code under test.
    gchar* raw = secret_password_lookup_sync(&kItemSchema, nullptr, &error, "service", "Zefo Cloud Keys", "account",
                                             "OPENAI_API_KEY", nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw, " sk-2 é ");
    secret_password_free(raw);

    // "bad" fails name validation and reads as not set instead of failing the whole list.
    const auto status = cloud_key_status_list({"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "bad"});
    ASSERT_EQ(status.size(), 3u);
    EXPECT_FALSE(status[0].set);
    EXPECT_TRUE(status[1].set);
    EXPECT_EQ(status[1].key, "OPENAI_API_KEY");
    EXPECT_FALSE(status[2].set);

    ASSERT_TRUE(write_cloud_key("OPENAI_API_KEY", ""));  // removes
    EXPECT_EQ(read_cloud_key("OPENAI_API_KEY").value(), std::nullopt);
    EXPECT_TRUE(write_cloud_key("OPENAI_API_KEY", ""));  // again: still fine
    EXPECT_TRUE(write_cloud_key("TAVILY_API_KEY", ""));  // never stored
    EXPECT_EQ(stored_cloud_key("OPENAI_API_KEY"), std::nullopt);
}

TEST(SecretStore, LimitAndInvalidNames) {
    // 1280 ASCII characters are 2560 UTF-16 bytes, exactly the limit; one more character makes
    // 2562.
    const std::string at_limit(1280, 'a');
    ASSERT_TRUE(write_cloud_key("GEMINI_API_KEY", at_limit));
    std::string over = at_limit + "b";
    const auto err = write_cloud_key("GEMINI_API_KEY", over);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(),
              "Failed to save GEMINI_API_KEY in secure key storage: Attribute 'password encoded as UTF-16' is longer "
              "than platform limit of 2560 chars");
    EXPECT_EQ(read_cloud_key("GEMINI_API_KEY").value(), std::optional<std::string>(at_limit));  // old entry kept
    // Characters outside the BMP count two code units.
    EXPECT_TRUE(write_cloud_key("GEMINI_API_KEY", std::string(1278, 'a') + "\xF0\x9F\x98\x80"));
    // 1279 letters give 2558 bytes, plus 4 makes 2562, over the limit.
    EXPECT_FALSE(write_cloud_key("GEMINI_API_KEY", std::string(1279, 'a') + "\xF0\x9F\x98\x80"));

    // A lowercase name and a too-short name fail before the store is touched, for both read and
    // write.
    for (auto result : {read_cloud_key("gemini_api_key").has_value(), static_cast<bool>(write_cloud_key("x", "v"))})
        EXPECT_FALSE(result);
    EXPECT_EQ(read_cloud_key("x").error(), "Invalid API key name: x");
    // Removal validates the name too.
    EXPECT_EQ(write_cloud_key("x", "").error(), "Invalid API key name: x");
}

TEST(SecretStore, DamagedEntryReadsAsFailure) {
    // Bytes that are not UTF-8, stored directly through libsecret, make an item that
    // write_cloud_key would never store.
    SecretValue* value = secret_value_new("\xff\xfe", 2, "application/octet-stream");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_binary_sync(&kItemSchema, SECRET_COLLECTION_DEFAULT, "damaged", value, nullptr, &error,
                                                  "service", "Zefo Cloud Keys", "account", "MINIMAX_API_KEY", nullptr))
        << (error ? error->message : "");
    secret_value_unref(value);
    const auto read = read_cloud_key("MINIMAX_API_KEY");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message.rfind("Failed to read MINIMAX_API_KEY from secure key storage: ", 0), 0u) << read.error();
    EXPECT_EQ(stored_cloud_key("MINIMAX_API_KEY"), std::nullopt);
    // The damaged item counts as absent in every other view of the store.
    EXPECT_FALSE(cloud_key_status_list({"MINIMAX_API_KEY"})[0].set);
}

TEST(NoSecretService, ErrorTexts) {
    EnvGuard env;
    // A bus address with no socket behind it makes connecting fail, and that is worded as
    // unreachable storage.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zefo-no-bus");
    const std::string detail = ": Couldn't access platform secure storage: ";
    const auto read = read_cloud_key("OPENAI_API_KEY");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message.rfind("Failed to open secure key storage for OPENAI_API_KEY" + detail, 0), 0u) << read.error();
    const auto write = write_cloud_key("OPENAI_API_KEY", "v");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message.rfind("Failed to open secure key storage for OPENAI_API_KEY" + detail, 0), 0u);
    EXPECT_EQ(stored_cloud_key("OPENAI_API_KEY"), std::nullopt);
    EXPECT_FALSE(cloud_key_status_list({"OPENAI_API_KEY"})[0].set);
}

TEST(StoreTimeout, SilentBusGivesAnErrorInTime) {
    // A "session bus" that accepts the connection and never answers.
    TempDir dir;
    const std::string path = (dir.path() / "bus").string();
    // The socket listens but never accepts, so a client's connection is queued by the kernel and
    // never gets an answer.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    // The limit is process-wide, so from here on every store operation in this process gives up
    // after 300 ms.
    set_cloud_key_store_timeout(std::chrono::milliseconds(300));
    const auto read = read_cloud_key("OPENAI_API_KEY");
    ASSERT_FALSE(read.has_value());
    // A time-out gives the same unreachable prefix as a missing bus.
    EXPECT_EQ(read.error().message.rfind("Failed to open secure key storage for OPENAI_API_KEY: Couldn't access platform secure "
                                 "storage: ", 0),
              0u)
        << read.error();
    // The write fails the same way, within the shortened limit.
    EXPECT_FALSE(write_cloud_key("OPENAI_API_KEY", "v"));
    ::close(fd);
}

}  // namespace
}  // namespace zefo::bridge
