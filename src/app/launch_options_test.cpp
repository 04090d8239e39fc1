/*
 * Checks parse_launch_args against a table of argument lists and their expected LaunchOptions,
 * then checks initial_widget_visible on parsed arguments together with a stored visibility. Each
 * case gets a program path put in front before parsing, as the process receives it, so the tables
 * hold only what follows it. Expected values are compared with the struct's defaulted ==, so a
 * field the case leaves empty must also come out empty. Each failure is labelled with the case's
 * name or first argument.
 */
#include "app/launch_options.hpp"

#include <gtest/gtest.h>

namespace zefo::app {
namespace {

using A = WidgetAction;
using S = WidgetScreen;
using C = WidgetAccent;

struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program path
    LaunchOptions want;
};

// The defaulted parameters leave the optionals empty; {} skips a field by position, as in
// opts(true, {}, S::Main).
LaunchOptions opts(bool any, std::optional<A> a = {}, std::optional<S> s = {},
                   std::optional<C> c = {}) {
    LaunchOptions o;
    o.any_option = any;
    o.widget_action = a;
    o.widget_screen = s;
    o.widget_accent = c;
    return o;
}

TEST(LaunchOptions, ParsesEveryRowOfTheOptionsTable) {
    // Rows pin the edge cases: "--widget" alone matches no prefix because the '=' is part of it,
    // an unknown screen leaves any_option false, and an unknown accent overwrites an earlier one
    // with Ciano.
    const Case cases[] = {
        {"nothing", {}, opts(false)},
        {"hidden alone", {"--hidden"}, opts(true)},
        {"widget show", {"--widget=show"}, opts(true, A::Show)},
        {"widget hide", {"--widget=hide"}, opts(true, A::Hide)},
        {"widget toggle", {"--widget=toggle"}, opts(true, A::Toggle)},
        {"last action wins", {"--widget=show", "--widget=hide"}, opts(true, A::Hide)},
        {"capital Show is no action", {"--widget=Show"}, opts(true)},
        {"empty action", {"--widget="}, opts(true)},
        {"unknown action keeps earlier", {"--widget=toggle", "--widget=up"}, opts(true, A::Toggle)},
        {"value as separate argument", {"--widget", "show"}, opts(false)},
        {"screen main", {"--widget-screen=main"}, opts(true, {}, S::Main)},
        {"screen secondary", {"--widget-screen=secondary"}, opts(true, {}, S::Secondary)},
        {"unknown screen ignored", {"--widget-screen=left"}, opts(false)},
        {"empty screen ignored", {"--widget-screen="}, opts(false)},
        {"unknown screen keeps earlier", {"--widget-screen=main", "--widget-screen=x"},
         opts(true, {}, S::Main)},
        {"accent violeta", {"--widget-accent=violeta"}, opts(true, {}, {}, C::Violeta)},
        {"accent ambar", {"--widget-accent=ambar"}, opts(true, {}, {}, C::Ambar)},
        {"accent ciano", {"--widget-accent=ciano"}, opts(true, {}, {}, C::Ciano)},
        {"unknown accent replaces with ciano",
         {"--widget-accent=esmeralda", "--widget-accent=pink"}, opts(true, {}, {}, C::Ciano)},
        {"empty accent", {"--widget-accent="}, opts(true, {}, {}, C::Ciano)},
        {"case-sensitive option name", {"--HIDDEN", "--Widget=show"}, opts(false)},
        {"trailing space is another argument", {"--hidden "}, opts(false)},
        {"all together",
         {"--widget-screen=secondary", "x", "--hidden", "--widget=hide", "--widget-accent=ambar"},
         opts(true, A::Hide, S::Secondary, C::Ambar)},
    };
    for (const Case& c : cases) {
        // This path does not start with "--", so it can never be read as an option and changes no
        // expected value.
        std::vector<std::string> argv{"/opt/zefo/zefo-desktop"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(parse_launch_args(argv), c.want) << c.name;
    }
}

TEST(LaunchOptions, InitialWidgetState) {
    struct Row {
        std::vector<std::string> args;
        bool stored;
        bool want;
    };
    // The action is checked before the screen, so screen then hide gives false; an accent alone or
    // "--hidden" leaves the stored value to decide.
    const Row rows[] = {
        {{"--widget=hide"}, true, false},
        {{"--widget=show"}, false, true},
        {{"--widget=toggle"}, false, true},
        {{"--widget-screen=secondary"}, false, true},
        {{"--widget-screen=secondary", "--widget=hide"}, true, false},
        {{"--widget-accent=violeta"}, false, false},
        {{"--widget-accent=violeta"}, true, true},
        {{"--hidden"}, false, false},
        {{}, true, true},
    };
    for (const Row& r : rows) {
        std::vector<std::string> argv{"zefo-desktop"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        // A row with no arguments is labelled with an empty string, since front() on it would be
        // undefined.
        EXPECT_EQ(initial_widget_visible(parse_launch_args(argv), r.stored), r.want)
            << (r.args.empty() ? "" : r.args.front()) << " stored=" << r.stored;
    }
}

}  // namespace
}  // namespace zefo::app
