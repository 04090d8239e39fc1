/*
 * Tests where a new widget window goes and what window settings it is built with.
 * widget_start_position is checked against saved positions, including values beyond 32 bits, and
 * against monitors of several scales and offsets. The config test checks every field and that a
 * page-load handler and crash reload are set.
 */
#include "widget/window.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace zefo::widget {
namespace {

using desktop::Monitor;
using desktop::PhysicalPosition;

// A monitor whose desktop scaling is `scale` (its DPI over 96); the device
// scale of X11 stays a whole 1.
Monitor monitor_at(int x, int y, double scale) {
    // The work area is 1920 × 1040 at the given origin.
    Monitor m;
    m.work_area = {x, y, 1920, 1040};
    m.dpi = 96.0 * scale;
    return m;
}

// Every other field keeps its default, so only the position differs.
WidgetSettings at(double x, double y) {
    WidgetSettings s;
    s.x = x;
    s.y = y;
    return s;
}

TEST(WidgetWindowPlace, SavedPositionElseWorkAreaCorner) {
    struct Case {
        const char* name;
        WidgetSettings settings;
        std::optional<Monitor> monitor;
        std::optional<PhysicalPosition> want;
    };
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    // The expected values follow round(20 × scale) added to the work-area origin. "panel on top"
    // gives y 40 + 20 = 60, and "second monitor" at scale 2 gives 1920 + 40 = 1960. When the
    // position is saved, the monitor is ignored; with neither known, the result is nullopt.
    const Case cases[] = {
        {"saved, halves away from zero", at(100.5, -20.5), monitor_at(0, 0, 1), PhysicalPosition{101, -21}},
        {"saved beyond 32 bits", at(1e12, -1e12), std::nullopt, PhysicalPosition{kMax, kMin}},
        {"scale 1", {}, monitor_at(0, 0, 1.0), PhysicalPosition{20, 20}},
        {"scale 1.25", {}, monitor_at(0, 0, 1.25), PhysicalPosition{25, 25}},
        {"scale 1.5", {}, monitor_at(0, 0, 1.5), PhysicalPosition{30, 30}},
        {"panel on top", {}, monitor_at(0, 40, 1.0), PhysicalPosition{20, 60}},
        {"second monitor", {}, monitor_at(1920, 0, 2.0), PhysicalPosition{1960, 40}},
        {"no monitor", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = widget_start_position(c.settings, c.monitor);
        // The presence check is an ASSERT, so the fields below are read only when both sides have
        // a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->x, c.want->x) << c.name;
            EXPECT_EQ(got->y, c.want->y) << c.name;
        }
    }
}

TEST(WidgetWindowPlace, WindowSettings) {
    WidgetSettings medium;
    medium.size = "m";
    auto c = widget_window_config(medium, "window.__ZEFO_WIDGET_BOOT__ = {};");
    EXPECT_EQ(c.label, "widget");
    EXPECT_EQ(std::get<desktop::AppPage>(c.content).path, "widget.html");
    EXPECT_EQ(c.title, "Widget do Zefo");
    ASSERT_TRUE(c.inner_size);
    EXPECT_EQ(c.inner_size->width, 368);
    EXPECT_EQ(c.inner_size->height, 184);
    EXPECT_FALSE(c.resizable);
    EXPECT_FALSE(c.decorations);
    EXPECT_TRUE(c.always_on_top);
    EXPECT_TRUE(c.skip_taskbar);
    EXPECT_FALSE(c.shadow);
    EXPECT_FALSE(c.visible);
    EXPECT_FALSE(c.focused);
    EXPECT_EQ(c.init_scripts, std::vector<std::string>{"window.__ZEFO_WIDGET_BOOT__ = {};"});
    EXPECT_TRUE(static_cast<bool>(c.on_page_load));
    EXPECT_TRUE(c.reload_after_crash.has_value());
    EXPECT_EQ(widget_inner_size("l").height, 368);
    // Size matching is case-sensitive, so "M" gives the large height.
    EXPECT_EQ(widget_inner_size("M").height, 368);
}

}  // namespace
}  // namespace zefo::widget
