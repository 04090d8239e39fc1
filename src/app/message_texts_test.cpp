// Text the user typed or a server sent, as the shell's messages show it: in
// the start-up's texts (the custom server's address, the model asked for),
// the config.toml error (the engine's name), the update manifest's errors
// (a version, a platform key, a JSON fault) and a refused command. Whatever
// it holds, each message is one line of valid UTF-8, no longer than its
// fixed words plus the bound on each value it shows.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "desktop/command_args.hpp"
#include "desktop/invoke.hpp"
#include "services/startup_texts.hpp"
#include "state/data_home.hpp"
#include "updater/manifest.hpp"

namespace zefo {
namespace {

// Why `text` is not one line of valid UTF-8; empty when it is.
std::string line_fault(const std::string& text) {
    if (!is_valid_utf8(text)) return "it is not valid UTF-8";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = next_code_point(text, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            return std::string("it holds the control character or separator ") + code + " at byte " +
                   std::to_string(at);
        }
    }
    return "";
}

// `s` as a TOML basic string: every control character, '"' and '\' as a
// \uXXXX escape.
std::string toml_string(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The message a source gives for `value`; empty when it gave none.
struct Source {
    std::string name;
    std::size_t values_shown;  // how many times the message shows the value
    std::function<std::string(const std::string&)> message;
};

std::string error_of(const auto& result) { return result ? std::string() : result.error().message; }

const std::vector<Source>& sources() {
    static const std::vector<Source> all = {
        {"the custom server's start-up failure", 1,
         [](const std::string& host) { return services::custom_server_unreachable_message(host); }},
        {"the start-up's detail while it reaches the custom server", 1,
         [](const std::string& host) { return services::connecting_detail(host); }},
        {"config.toml's engine entry that is not a table", 1,
         [](const std::string& engine) {
             const std::string toml = "[engine]\n" + toml_string(engine) + " = 1\n";
             return error_of(state::set_engine_host_in_text(toml, engine, "http://127.0.0.1:1234"));
         }},
        {"a manifest whose JSON is broken inside the version", 1,
         [](const std::string& v) { return error_of(updater::parse_manifest("{\"version\":\"1.0." + v + "\"}")); }},
        {"a manifest whose version is no version", 1,
         [](const std::string& v) {
             const std::string body = nlohmann::json{{"version", "1.0." + v}}.dump(
                 -1, ' ', false, nlohmann::json::error_handler_t::replace);
             return error_of(updater::parse_manifest(body));
         }},
        {"a manifest's platform entry that is no object", 1,
         [](const std::string& key) {
             nlohmann::json doc = {{"version", "9.0.0"}, {"platforms", nlohmann::json::object()}};
             doc["platforms"][key] = 1;
             return error_of(
                 updater::parse_manifest(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
         }},
        {"a command's missing argument", 2,
         [](const std::string& command) {
             const nlohmann::ordered_json none = nlohmann::ordered_json::object();
             return error_of(desktop::Args(command, none).text("modelName"));
         }},
        {"a command's body that is no JSON", 1,
         [](const std::string& command) { return error_of(desktop::read_command_args("{", command)); }},
    };
    return all;
}

TEST(MessageTexts, OutsideTextAppearsOnOneBoundedLine) {
    const struct {
        std::string name, value;
    } values[] = {
        {"a line feed", "a\nb"},
        {"a carriage return", "a\r\nb"},
        {"a NUL", std::string("a\0b", 3)},
        {"an escape sequence", "a\x1b[2Jb"},
        {"a line separator", "a\xE2\x80\xA8" "b\xC2\x85"},
        {"invalid UTF-8", "a\xFF" "b\xE2\x82"},
        {"1 MiB of letters", std::string(1 << 20, 'x')},
        {"1 MiB of DEL", std::string(1 << 20, '\x7f')},
    };
    for (const Source& source : sources()) {
        const std::size_t fixed = source.message("x").size();
        ASSERT_GT(fixed, 1u) << source.name << " gives no message for an ordinary value";
        for (const auto& v : values) {
            const std::string text = source.message(v.value);
            if (text.empty()) continue;  // taken as it is: nothing to show
            SCOPED_TRACE(source.name + ", " + v.name + ": " + text.substr(0, 400));
            EXPECT_EQ(line_fault(text), "");
            EXPECT_LE(text.size(), fixed + source.values_shown * kMessageValueMax);
        }
    }
}

}  // namespace
}  // namespace zefo
