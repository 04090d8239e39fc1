/*
 * Tests the data-home functions against the environment and the file system. Each test uses
 * EnvGuard to set or unset variables and TempDir for a scratch folder. Table-driven cases feed
 * data_home, read_api_key and set_engine_host_in_text, and set_engine_host is then checked on a
 * real config.toml. The full-disk test works only inside a tiny file system; when it is not
 * running in one, it passes its own name to rerun_in_tiny_fs.
 */
#include "state/data_home.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testdata/tiny_fs.hpp"
#include "state/inference_config.hpp"
#include "state/test_support.hpp"

namespace zefo::state {
namespace {

using testing::EnvGuard;
using testing::TempDir;
namespace fs = std::filesystem;

// The table pins the order of precedence: HOME before USERPROFILE, and ZEFO_HOME before
// XDG_DATA_HOME before <home>/.zefo. It also pins "~" expansion: only exactly "~" or a "~/" prefix
// is expanded, so "~\\data" and "~data" stay literal. An empty ZEFO_HOME falls through to
// XDG_DATA_HOME, while " " is not empty and is used as it stands. An empty XDG_DATA_HOME falls
// through to /h/.zefo, and an XDG value of "~" becomes /h/zefo.
TEST(DataHome, FollowsTheEnvironment) {
    struct Case {
        // std::nullopt means the variable is unset, which differs from setting it to an empty
        // string.
        std::optional<std::string> home, profile, zefo_home, xdg;
        std::string expected;
    } cases[] = {
        {"/h", std::nullopt, std::nullopt, std::nullopt, "/h/.zefo"},
        {std::nullopt, "/p", std::nullopt, std::nullopt, "/p/.zefo"},
        {"", "/p", std::nullopt, std::nullopt, ".zefo"},  // an empty HOME is taken as it is
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".zefo"},
        {"/h", std::nullopt, "~", std::nullopt, "/h"},
        {"/h", std::nullopt, "~/data", std::nullopt, "/h/data"},
        {"/h", std::nullopt, "~\\data", std::nullopt, "~\\data"},
        {"/h", std::nullopt, "~data", std::nullopt, "~data"},
        {"/h", std::nullopt, "", "/x", "/x/zefo"},
        {"/h", std::nullopt, "", "~", "/h/zefo"},
        {"/h", std::nullopt, " ", "/x", " "},
        {"/h", std::nullopt, "/abs", "/x", "/abs"},
        {"/h", std::nullopt, std::nullopt, "", "/h/.zefo"},
    };
    for (const Case& c : cases) {
        EnvGuard env;
        // All four variables are set or unset explicitly in each case, so no case inherits a value
        // from the case before it or from the caller's environment.
        for (auto [name, value] : {std::pair{"HOME", c.home}, std::pair{"USERPROFILE", c.profile},
                                   std::pair{"ZEFO_HOME", c.zefo_home}, std::pair{"XDG_DATA_HOME", c.xdg}}) {
            if (value) env.set(name, *value);
            else env.unset(name);
        }
        // Streaming the expected path names the failing row, because the table has no other label.
        EXPECT_EQ(data_home(), fs::path(c.expected)) << c.expected;
    }
}

// The cases reach server.auth.api_key through each TOML spelling: a table header, nested inline
// tables, a dotted key, and a mix of these. The value is returned untrimmed (" k4 "). An integer,
// an empty string, a non-table auth, a file that does not parse and an empty file all give "".
TEST(ReadApiKey, EnvironmentFirstThenConfigToml) {
    struct Case {
        const char* toml;
        const char* key;
    } cases[] = {
        {"[server.auth]\napi_key = \"k1\"\n", "k1"},
        {"[server]\nauth = { api_key = 'k2' }\n", "k2"},
        {"server = { auth = { api_key = \"k3\" } }\n", "k3"},
        {"server.auth.api_key = \" k4 \"\n", " k4 "},
        {"[server]\nauth.api_key = \"k5\"\n", "k5"},
        {"[server.auth]\napi_key = 42\n", ""},
        {"[server.auth]\napi_key = \"\"\n", ""},
        {"[server]\nauth = \"x\"\n", ""},
        {"[server.auth]\napi_key = \n", ""},  // does not parse
        {"", ""},
    };
    TempDir dir;
    EnvGuard env;
    // ZEFO_HOME points the data home at the scratch folder so config.toml is read from there.
    // ZEFO_API_KEY is unset so the file is the only source.
    env.set("ZEFO_HOME", dir.path().string()).unset("ZEFO_API_KEY");
    EXPECT_EQ(read_api_key(), "");  // no file
    for (const Case& c : cases) {
        // The same file is overwritten for each case, and read_api_key reads it on every call, so
        // each case sees only its own text.
        testing::write_file(dir.path() / "config.toml", c.toml);
        EXPECT_EQ(read_api_key(), c.key) << c.toml;
    }
    // A blank key is returned as it is, not trimmed and not treated as missing.
    env.set("ZEFO_API_KEY", " ");
    EXPECT_EQ(read_api_key(), " ");  // a blank is a key, and the file is not read
    // An empty variable counts as unset. The file left by the last case is empty, so the result is
    // "".
    env.set("ZEFO_API_KEY", "");
    EXPECT_EQ(read_api_key(), "");
}

// The expected texts show that the edit is a splice: comments, spacing, quote styles, CRLF endings
// and non-ASCII text outside the changed spot survive byte for byte. With no engine table, an
// inline table goes after the top-level key lines and before any blank line or header. An existing
// [engine] gets the entry after its last value line, with a line break added when the file lacked
// one. An existing host is replaced in place and keeps its comment. Dotted-key files get another
// dotted key, and a name containing a dot is quoted.
TEST(SetEngineHost, SplicesTheOriginalText) {
    struct Case {
        std::string engine, before, after;
    } cases[] = {
        {"lmstudio", "", "engine = { lmstudio = { host = \"http://h:1\" } }\n"},
        {"lmstudio",
         "# Zefo backend settings\n[server]\nport = 8000  # default\n\n[server.auth]\napi_key = 'abc'   # keep\n",
         "engine = { lmstudio = { host = \"http://h:1\" } }\n# Zefo backend settings\n[server]\nport = 8000  # "
         "default\n\n[server.auth]\napi_key = 'abc'   # keep\n"},
        {"lmstudio", "a = 1 # one\n\n[server]\n",
         "a = 1 # one\nengine = { lmstudio = { host = \"http://h:1\" } }\n\n[server]\n"},
        {"lmstudio", "[engine]\nother = { host = \"x\" }\n\n# next\n[server]\n",
         "[engine]\nother = { host = \"x\" }\nlmstudio = { host = \"http://h:1\" }\n\n# next\n[server]\n"},
        {"lmstudio", "[engine]\nx = 1", "[engine]\nx = 1\nlmstudio = { host = \"http://h:1\" }\n"},
        {"lmstudio", "[engine]\n", "[engine]\nlmstudio = { host = \"http://h:1\" }\n"},
        {"lmstudio", "[engine.lmstudio]\nhost = 5 # old\nmodel = \"m\"\n",
         "[engine.lmstudio]\nhost = \"http://h:1\" # old\nmodel = \"m\"\n"},
        {"lmstudio", "[engine.lmstudio]\nmodel = \"m\"\n", "[engine.lmstudio]\nmodel = \"m\"\nhost = \"http://h:1\"\n"},
        {"lmstudio", "engine = { lmstudio = { host = [1, 2], key = 'k' } }\n",
         "engine = { lmstudio = { host = \"http://h:1\", key = 'k' } }\n"},
        {"lmstudio", "engine = { }\n", "engine = { lmstudio = { host = \"http://h:1\" } }\n"},
        {"lmstudio", "engine = { other = {} }\n", "engine = { other = {}, lmstudio = { host = \"http://h:1\" } }\n"},
        {"lmstudio", "engine = { lmstudio = {} }\n", "engine = { lmstudio = { host = \"http://h:1\" } }\n"},
        {"lmstudio", "engine.lmstudio.port = 1\n", "engine.lmstudio.port = 1\nengine.lmstudio.host = \"http://h:1\"\n"},
        {"my.server", "", "engine = { \"my.server\" = { host = \"http://h:1\" } }\n"},
        {"b", "[engine.a]\nhost = \"x\"\n", "engine.b = { host = \"http://h:1\" }\n[engine.a]\nhost = \"x\"\n"},
        {"lmstudio", "a = 1\r\n[engine]\r\nx = 1\r\n",
         "a = 1\r\n[engine]\r\nx = 1\r\nlmstudio = { host = \"http://h:1\" }\r\n"},
        {"lmstudio", "t = \"é\" # ünï\n[engine.lmstudio]\nhost = \"é\"  # é\n",
         "t = \"é\" # ünï\n[engine.lmstudio]\nhost = \"http://h:1\"  # é\n"},
        // Lines of a multi-line string are value text, not comments or blanks.
        {"lmstudio", "[engine]\nnote = \"\"\"\nabc\n# not a comment\"\"\"\n",
         "[engine]\nnote = \"\"\"\nabc\n# not a comment\"\"\"\nlmstudio = { host = \"http://h:1\" }\n"},
        {"lmstudio", "[engine]\nnote = \'\'\'\n\n#x\n   \'\'\'\n# real comment\n\n[server]\n",
         "[engine]\nnote = \'\'\'\n\n#x\n   \'\'\'\nlmstudio = { host = \"http://h:1\" }\n# real comment\n\n[server]\n"},
        // A table first made by a deeper header and declared by its own
        // header later takes the entry under that later header.
        {"lmstudio", "a= 1\r\n[t.ne]\r\n[engine.ne]\r\n[engine]",
         "a= 1\r\n[t.ne]\r\n[engine.ne]\r\n[engine]\r\nlmstudio = { host = \"http://h:1\" }\r\n"},
        {"lmstudio", "[engine.lmstudio.x]\nk = 1\n[ engine . lmstudio ] # own\nmodel = \"m\"\n",
         "[engine.lmstudio.x]\nk = 1\n[ engine . lmstudio ] # own\nmodel = \"m\"\nhost = \"http://h:1\"\n"},
        // A line of an array value is not a header, whatever it looks like.
        {"lmstudio", "a = [\n  [1]\n]\n", "a = [\n  [1]\n]\nengine = { lmstudio = { host = \"http://h:1\" } }\n"},
    };
    for (const Case& c : cases) {
        // Every case uses the same host, so the expected texts differ only in where and how the
        // entry is placed.
        const Expected<std::string> r = set_engine_host_in_text(c.before, c.engine, "http://h:1");
        if (!r) {
            // ADD_FAILURE rather than an assertion, so one failing row is reported and the
            // remaining rows still run.
            ADD_FAILURE() << c.before << " -> " << r.error();
            continue;
        }
        EXPECT_EQ(*r, c.after) << c.before;
    }
}

TEST(SetEngineHost, QuotesTheHostExactly) {
    const Expected<std::string> r = set_engine_host_in_text("", "lmstudio", "a\"b\\c\n\x7f");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "engine = { lmstudio = { host = \"a\\\"b\\\\c\\n\\u007F\" } }\n");
}

// Each case has engine, or engine.lmstudio, present but not a table: a string, an array of tables,
// or an integer. Each must give its exact message rather than be overwritten.
TEST(SetEngineHost, RefusesWhatCannotHoldTheEntry) {
    struct Case {
        std::string before, error;
    } cases[] = {
        {"engine = \"str\"\n", "Invalid config.toml: engine is not a table"},
        {"[[engine]]\nx = 1\n", "Invalid config.toml: engine is not a table"},
        {"[engine]\nlmstudio = 3\n", "Invalid config.toml: engine.lmstudio is not a table"},
    };
    for (const Case& c : cases) {
        const Expected<std::string> r = set_engine_host_in_text(c.before, "lmstudio", "h");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    // For text that does not parse, only the prefix is fixed. The check requires some detail after
    // it, but not the parser's wording.
    const Expected<std::string> bad = set_engine_host_in_text("a = \n", "lmstudio", "h");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("Invalid config.toml: ", 0), 0u) << bad.error();
    EXPECT_GT(bad.error().message.size(), std::string("Invalid config.toml: ").size());
    // The parser shows a line separator it stopped at as it is; the message keeps one line.
    const Expected<std::string> separator = set_engine_host_in_text("a = \xE2\x80\xA8\n", "lmstudio", "h");
    ASSERT_FALSE(separator);
    // The expected substring holds a literal backslash-u escape, so the raw separator bytes do not
    // appear in the message.
    EXPECT_THAT(separator.error().message, ::testing::HasSubstr("saw '\\u2028'"));
}

// Exercises the file layer around set_engine_host_in_text: folder creation, rewriting, refusal of
// bad text, and write errors.
TEST(SetEngineHost, WritesTheFileInTheDataHome) {
    TempDir dir;
    EnvGuard env;
    // Two levels below the scratch folder that do not exist yet, so the first call must create the
    // folders before it can write.
    const fs::path home = dir.path() / "new" / "home";
    env.set("ZEFO_HOME", home.string());
    ASSERT_TRUE(set_engine_host("lmstudio", "http://a:1"));
    EXPECT_EQ(testing::read_file(home / "config.toml"), "engine = { lmstudio = { host = \"http://a:1\" } }\n");
    // A second call replaces the host in place, so the file still holds a single entry.
    ASSERT_TRUE(set_engine_host("lmstudio", "http://b:2"));
    EXPECT_EQ(testing::read_file(home / "config.toml"), "engine = { lmstudio = { host = \"http://b:2\" } }\n");

    // An unclosed table header, so the text does not parse.
    const std::string broken = "# mine\n[server\n";
    testing::write_file(home / "config.toml", broken);
    const auto err = set_engine_host("lmstudio", "http://c:3");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message.rfind("Invalid config.toml: ", 0), 0u);
    // A parse failure must leave the user's file byte for byte as it was.
    EXPECT_EQ(testing::read_file(home / "config.toml"), broken);

    // A byte that is not valid UTF-8 makes the save fail, and the file must stay untouched.
    const std::string latin1 = "# caf\xe9\n";
    testing::write_file(home / "config.toml", latin1);
    EXPECT_FALSE(set_engine_host("lmstudio", "http://c:3"));
    EXPECT_EQ(testing::read_file(home / "config.toml"), latin1);

    // The data home is a file: the write fails and says so.
    const fs::path blocked = dir.path() / "blocked";
    // ZEFO_HOME names a regular file, so no config.toml can be created under it.
    testing::write_file(blocked, "x");
    env.set("ZEFO_HOME", blocked.string());
    const auto write_err = set_engine_host("lmstudio", "h");
    ASSERT_FALSE(write_err);
    EXPECT_EQ(write_err.error().message.rfind("Failed to write config.toml: ", 0), 0u) << write_err.error();
}

// On a full disk a failed save leaves each file as it was and no temporary
// file behind.
TEST(DataHomeFiles, FullDiskKeepsThePreviousFiles) {
    // When tiny_fs_folder gives a folder, the test body runs there and returns; otherwise the code
    // at the end starts the run.
    if (auto tiny = zefo::testing::tiny_fs_folder()) {
        EnvGuard env;
        const fs::path home = *tiny / "home";
        env.set("ZEFO_HOME", home.string());
        // Both files are first saved while space remains, and their text is kept for the
        // comparisons after the failed saves.
        ASSERT_TRUE(set_engine_host("lmstudio", "http://a:1"));
        InferenceConfig config;
        config.model = "small";
        ASSERT_TRUE(save_inference_config(config));
        const std::string toml = testing::read_file(home / "config.toml");
        const std::string json = testing::read_file(home / "inference.json");
        zefo::testing::fill_file_system(*tiny);

        // A 20000-byte host makes the new text much larger than the old one, so writing it needs
        // space that the full disk no longer has.
        const auto toml_err = set_engine_host("lmstudio", "http://" + std::string(20000, 'h') + ":1");
        ASSERT_FALSE(toml_err);
        // The operating system's error text is carried through into the returned message.
        EXPECT_NE(toml_err.error().message.find("No space left on device"), std::string::npos) << toml_err.error();
        // A 20000-byte model makes inference.json grow in the same way.
        config.model = std::string(20000, 'm');
        const auto json_err = save_inference_config(config);
        ASSERT_FALSE(json_err);
        EXPECT_EQ(json_err.error().message.rfind("Failed to save inference config: ", 0), 0u) << json_err.error();

        // Both files still hold the text saved before the disk was filled.
        EXPECT_EQ(testing::read_file(home / "config.toml"), toml);
        EXPECT_EQ(testing::read_file(home / "inference.json"), json);
        std::vector<std::string> names;
        // The folder listing is sorted so the comparison does not depend on the iteration order of
        // directory_iterator.
        for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"config.toml", "inference.json"}));
        return;
    }
    zefo::testing::rerun_in_tiny_fs("DataHomeFiles.FullDiskKeepsThePreviousFiles");
}

}  // namespace
}  // namespace zefo::state
