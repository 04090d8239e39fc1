/*
 * Tests for the widget.json settings: the lenient reader, the compact writer, the setters that
 * rewrite the whole file, and setters that run at once on several threads. Each setter test runs
 * in a TempHome, so ZEFO_HOME points at a fresh folder that the writers create themselves.
 */
#include "widget/settings.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "widget/test_support.hpp"

namespace zefo::widget {
namespace {

using testing::TempHome;

// Starts from the defaults and applies one change, so each expected value states only how it
// differs from the defaults.
WidgetSettings with(std::function<void(WidgetSettings&)> change) {
    WidgetSettings s = default_widget_settings();
    change(s);
    return s;
}

TEST(WidgetSettings, ReaderTakesEachKeyLeniently) {
    const WidgetSettings defaults = default_widget_settings();
    struct Case {
        const char* text;
        WidgetSettings want;
    };
    // A document that fails to parse as a single JSON object gives the full defaults: empty,
    // blank, wrapped in an array, followed by extra text, unterminated or not valid UTF-8. A value
    // of the wrong type, case or spacing is ignored. x and y count only as a pair of numbers, so a
    // lone x, a string y or an x too large for a double (1e400) leaves both unset.
    // 18446744073709551615 is kept as the nearest double. Unknown keys such as "theme" are
    // skipped.
    const Case cases[] = {
        {"", defaults},
        {"  \n ", defaults},
        {"\xEF\xBB\xBF{\"visible\":false}", defaults},
        {"[{\"visible\":false}]", defaults},
        {"{\"visible\":false} x", defaults},
        {"{\"visible\":false", defaults},
        {"{\"accent\":\"violeta\xFF\"}", defaults},  // not UTF-8
        {"{\"visible\":false}", with([](auto& s) { s.visible = false; })},
        {"{\"visible\":\"false\"}", defaults},
        {"{\"visible\":0}", defaults},
        {"{\"visible\":false,\"visible\":true}", defaults},  // the last occurrence counts
        {"{\"size\":\"m\"}", with([](auto& s) { s.size = "m"; })},
        {"{\"size\":\"M\"}", defaults},
        {"{\"size\":\"mm\"}", defaults},
        {"{\"size\":1}", defaults},
        {"{\"accent\":\"esmeralda\"}", with([](auto& s) { s.accent = "esmeralda"; })},
        {"{\"accent\":\"Violeta\"}", defaults},
        {"{\"accent\":\" ambar\"}", defaults},
        {"{\"accent\":\"ambar \"}", defaults},
        {"{\"clean\":1}", defaults},
        {"{\"clean\":true}", with([](auto& s) { s.clean = true; })},
        {"{\"x\":10,\"y\":20}", with([](auto& s) { s.x = 10.0, s.y = 20.0; })},
        {"{\"x\":-1.5,\"y\":18446744073709551615}",
         with([](auto& s) { s.x = -1.5, s.y = 18446744073709551615.0; })},
        {"{\"x\":10}", defaults},
        {"{\"x\":10,\"y\":\"20\"}", defaults},
        {"{\"x\":1e400,\"y\":0}", defaults},
        {"{\"screen\":\"secondary\"}", with([](auto& s) { s.screen = "secondary"; })},
        {"{\"screen\":\"Main\"}", defaults},
        {"{\"screen\":\"left\"}", defaults},
        {"{\"theme\":\"dark\",\"clean\":true}", with([](auto& s) { s.clean = true; })},
    };
    // Streaming c.text shows which input failed.
    for (const Case& c : cases) EXPECT_EQ(parse_widget_settings(c.text), c.want) << c.text;
}

// Deep nesting under an unknown key must not overflow the stack. The whole document is then
// rejected, so the "visible":false placed before it is lost as well.
TEST(WidgetSettings, DeepNestingGivesTheDefaults) {
    std::string deep = "{\"visible\":false,\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(parse_widget_settings(deep), default_widget_settings());
}

// Keys come out in alphabetical order with no spaces, and numbers always carry a decimal point.
// screen, x and y are left out when unset. With the defaults this gives exactly the four keys
// accent, clean, size and visible.
TEST(WidgetSettings, WriterIsCompactSortedAndNormalised) {
    EXPECT_EQ(write_widget_settings_json(default_widget_settings()),
              R"({"accent":"ciano","clean":false,"size":"l","visible":true})");
    WidgetSettings full = with([](auto& s) {
        s.accent = "violeta", s.clean = true, s.screen = "secondary", s.size = "m", s.x = 1520.0, s.y = -8.0;
    });
    EXPECT_EQ(write_widget_settings_json(full),
              R"({"accent":"violeta","clean":true,"screen":"secondary","size":"m","visible":true,"x":1520.0,"y":-8.0})");
    // Unknown values are normalised on output. Accent "pink" becomes "ciano" and size "x" becomes
    // "l". Screen "left" is omitted, and so is x, because y is missing.
    WidgetSettings odd = with([](auto& s) { s.accent = "pink", s.size = "x", s.screen = "left", s.x = 1.0; });
    EXPECT_EQ(write_widget_settings_json(odd), R"({"accent":"ciano","clean":false,"size":"l","visible":true})");
    // Whole numbers read from the file come back written as 10.0 and 20.0.
    EXPECT_EQ(write_widget_settings_json(parse_widget_settings(R"({"x":10,"y":20})")),
              R"({"accent":"ciano","clean":false,"size":"l","visible":true,"x":10.0,"y":20.0})");
}

TEST(WidgetSettings, SettersRewriteTheWholeFile) {
    TempHome home;
    // With no file present, loading gives the defaults.
    EXPECT_EQ(load_widget_settings(), default_widget_settings());
    hide_widget_setting();  // creates the data home
    EXPECT_EQ(home.read("widget.json"), R"({"accent":"ciano","clean":false,"size":"l","visible":false})");

    // On the next rewrite the unknown "theme" and the lone "x":3 are dropped, while accent and
    // screen are kept.
    home.write("widget.json", R"({"screen":"secondary","theme":"dark","accent":"ambar","x":3})");
    set_widget_position(-1920, 0);
    EXPECT_EQ(home.read("widget.json"),
              R"({"accent":"ambar","clean":false,"screen":"secondary","size":"l","visible":true,"x":-1920.0,"y":0.0})");
    // Size "x" is rejected and size stays "l". The wrongly cased "Violeta" does not keep "ambar":
    // the accent is written as the default "ciano".
    set_widget_text_setting("x");
    set_widget_clean(true);
    apply_widget_look(std::string("Violeta"), std::nullopt);
    show_widget_setting();
    EXPECT_EQ(home.read("widget.json"),
              R"({"accent":"ciano","clean":true,"screen":"secondary","size":"l","visible":true,"x":-1920.0,"y":0.0})");
    set_widget_text_setting("m");
    // A nullopt accent leaves the accent alone and sets only clean, so size "m" from the step
    // before survives.
    apply_widget_look(std::nullopt, false);
    EXPECT_EQ(load_widget_settings().size, "m");
    EXPECT_FALSE(load_widget_settings().clean);
}

// Even with nothing to change, the look setter writes a complete file of defaults.
TEST(WidgetSettings, LookWithNeitherValueWritesTheDefaults) {
    TempHome home;
    apply_widget_look(std::nullopt, std::nullopt);
    EXPECT_EQ(home.read("widget.json"), R"({"accent":"ciano","clean":false,"size":"l","visible":true})");
}

TEST(WidgetSettings, FailedWriteIsPrintedAndLeavesNoTemporaryFile) {
    TempHome home;
    // Creating the data home inside a regular file fails, so the write cannot happen.
    std::ofstream(home.root() / "plain-file") << "x";
    ::setenv("ZEFO_HOME", (home.root() / "plain-file").c_str(), 1);  // a file where the folder should be
    ::testing::internal::CaptureStderr();
    hide_widget_setting();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 checks that the message starts with the prefix and the full target
    // path.
    EXPECT_EQ(err.rfind("[widget] could not write " + (home.root() / "plain-file" / "widget.json").string() + ": ", 0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    // A successful rewrite leaves exactly the file, nothing beside it.
    ::setenv("ZEFO_HOME", home.home().c_str(), 1);
    // Three writes in a row must leave only widget.json in the folder, with no leftover beside it.
    for (int i = 0; i < 3; ++i) set_widget_clean(i % 2 == 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home.home()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"widget.json"});
}

// Each setter reads, changes and rewrites the whole file. A lost update would therefore undo
// another thread's change. The expected values are each thread's last one: position (40, -40), and
// with i = 39 clean true, size "m" and accent "ambar".
TEST(WidgetSettings, ConcurrentSettersLoseNoChange) {
    TempHome home;
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 1; i <= 40; ++i) set_widget_position(i, -i);
    });
    threads.emplace_back([] {
        for (int i = 0; i < 40; ++i) set_widget_clean(i % 2 == 1);
    });
    threads.emplace_back([] {
        for (int i = 0; i < 40; ++i) set_widget_text_setting(i % 2 == 1 ? "m" : "l");
    });
    threads.emplace_back([] {
        for (int i = 0; i < 40; ++i) apply_widget_look(std::string(i % 2 == 1 ? "ambar" : "violeta"), std::nullopt);
    });
    // Before the first write the file may be absent, and then it is skipped. Any text that was
    // read must be a complete file, which always contains "visible":true here.
    threads.emplace_back([&] {  // a reader never meets a half-written file
        for (int i = 0; i < 200; ++i) {
            auto text = home.read("widget.json");
            if (text) {
                ASSERT_NE(text->find("\"visible\":true"), std::string::npos) << *text;
            }
        }
    });
    for (auto& t : threads) t.join();
    const WidgetSettings s = load_widget_settings();
    EXPECT_EQ(s.x, 40.0);
    EXPECT_EQ(s.y, -40.0);
    EXPECT_TRUE(s.clean);
    EXPECT_EQ(s.size, "m");
    EXPECT_EQ(s.accent, "ambar");
}

}  // namespace
}  // namespace zefo::widget
