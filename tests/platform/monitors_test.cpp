/*
 * Checks how monitor lists are built, ordered, numbered, truncated and given scale factors.
 * `append_monitor` adds entries and drops those with no area. `finish_monitor_list` sorts them,
 * caps them at `MAX_MONITORS` and numbers ids by position. `scale_factor_from_dpi` is checked
 * against a table. A last test enumerates the real monitors on Windows or X11 and checks that the
 * list is ordered, numbered and lies on the screen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

#include "platform/monitors.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/linux/x11_display.hpp"
#endif

namespace norva {
namespace {

// The height is always 100. The width varies only to tell apart entries whose sort keys are equal.
MonitorInfo mon(std::string name, int32_t x, int32_t y, bool primary = false, uint32_t width = 100) {
    MonitorInfo m;
    m.name = std::move(name);
    m.x = x;
    m.y = y;
    m.width = width;
    m.height = 100;
    m.is_primary = primary;
    return m;
}

TEST(MonitorOrder, SortsPrimaryFirstThenPositionThenNameBytes) {
    struct Case {
        const char* what;
        std::vector<MonitorInfo> enumerated;
        std::vector<std::string> expected_names;  // in id order
    };
    // Names compare as unsigned bytes: the first byte 0xC3 sorts above 'z' (0x7A), so "z" comes
    // first. A prefix sorts before its extensions, so "DISPLAY1" < "DISPLAY10" < "DISPLAY2".
    const std::vector<Case> cases = {
        {"primary at positive x beats secondary at negative x",
         {mon("LEFT", -1920, 0), mon("PRIMARY", 1920, 0, true)},
         {"PRIMARY", "LEFT"}},
        {"secondaries left of the primary before those right of it",
         {mon("RIGHT", 1920, 0), mon("PRIMARY", 0, 0, true), mon("LEFT", -1280, 0)},
         {"PRIMARY", "LEFT", "RIGHT"}},
        {"same x: smaller y first (signed)", {mon("LOW", 0, 1080), mon("HIGH", 0, -1080)}, {"HIGH", "LOW"}},
        {"same x and y: name byte by byte, a prefix first",
         {mon("DISPLAY2", 5, 5), mon("DISPLAY10", 5, 5), mon("DISPLAY1", 5, 5)},
         {"DISPLAY1", "DISPLAY10", "DISPLAY2"}},
        {"names compare as unsigned bytes", {mon("\xC3\xA9", 5, 5), mon("z", 5, 5)}, {"z", "\xC3\xA9"}},
        {"equal keys keep enumeration order",
         {mon("SAME", 0, 0, false, 300), mon("SAME", 0, 0, false, 100), mon("SAME", 0, 0, false, 200)},
         {"SAME", "SAME", "SAME"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = c.enumerated;
        finish_monitor_list(list);
        ASSERT_EQ(list.size(), c.expected_names.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].name, c.expected_names[i]) << "position " << i;
            // The ids are the sorted positions.
            EXPECT_EQ(list[i].id, i);
        }
    }
    // Stability: the widths tell the three equal monitors apart.
    auto list = cases.back().enumerated;
    // Widths 300, 100 and 200 stay in enumeration order, so the sort is stable.
    finish_monitor_list(list);
    EXPECT_EQ(list[0].width, 300u);
    EXPECT_EQ(list[1].width, 100u);
    EXPECT_EQ(list[2].width, 200u);
}

TEST(MonitorDpi, ScaleFactorTable) {
    struct Case {
        std::optional<uint32_t> dpi;
        uint32_t percent;
    };
    // The percent is dpi * 100 / 96, rounded half away from zero: 120 → 125, 100 → 104.17 → 104, 1
    // → 1.04 → 1. No value and 0 both fall back to 100. The maximum is clamped rather than allowed
    // to overflow.
    const std::vector<Case> cases = {
        {std::nullopt, 100},  // query failed
        {0, 100},
        {96, 100},
        {120, 125},
        {144, 150},
        {192, 200},
        {100, 104},
        {168, 175},
        {110, 115},  // 114.583... rounds up
        {108, 113},  // 112.5 rounds away from zero
        {1, 1},
        {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()},  // clamped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scale_factor_from_dpi(c.dpi), c.percent) << "dpi " << (c.dpi ? std::to_string(*c.dpi) : "none");
    }
}

TEST(MonitorList, NoLongerThanAViewerAccepts) {
    std::vector<MonitorInfo> list;
    for (int i = 0; i < 70; ++i) {
        // 70 monitors, of which only the last, M69, is primary.
        append_monitor(list, "M" + std::to_string(i), Rect{i * 100, 0, 100, 100}, 96, i == 69);
    }
    finish_monitor_list(list);
    ASSERT_EQ(list.size(), MAX_MONITORS);
    // M69 was appended last yet survives the cut, so the list is sorted before it is truncated.
    EXPECT_EQ(list[0].name, "M69");
    EXPECT_EQ(list.back().id, MAX_MONITORS - 1);
}

TEST(MonitorList, RectanglesWithoutAreaAreLeftOut) {
    std::vector<MonitorInfo> list;
    append_monitor(list, "ZERO_W", Rect::from_edges(10, 10, 10, 20), 96, false);
    append_monitor(list, "NEG_H", Rect::from_edges(0, 50, 100, 40), 96, true);
    // A zero width and a negative height are both rejected at append time.
    EXPECT_TRUE(list.empty());
    finish_monitor_list(list);
    EXPECT_TRUE(list.empty());

    constexpr int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    // The edges span the full int32 range, so the width is 2^32 - 1, the uint32 maximum; no DPI
    // gives 100%.
    append_monitor(list, "HUGE", Rect::from_edges(lo, lo, hi, hi), std::nullopt, false);
    // The width is 0 - (-1920) = 1920 and the height is 1072 - (-8) = 1080; 144 DPI gives 150%.
    append_monitor(list, "NORMAL", Rect::from_edges(-1920, -8, 0, 1072), 144, true);
    finish_monitor_list(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "NORMAL");
    EXPECT_EQ(list[0].x, -1920);
    EXPECT_EQ(list[0].y, -8);
    EXPECT_EQ(list[0].width, 1920u);
    EXPECT_EQ(list[0].height, 1080u);
    EXPECT_EQ(list[0].scale_factor_percent, 150u);
    EXPECT_EQ(list[1].width, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(list[1].scale_factor_percent, 100u);
}

// The monitors of the machine (Xvfb or Wine in the test runs): a consistent,
// ordered list whose rectangles lie on the screen.
TEST(MonitorsOnSystem, ListIsOrderedAndNumbered) {
#ifdef _WIN32
    // The thread's own DPI awareness must survive the call.
    const DPI_AWARENESS_CONTEXT before = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
    auto result = enumerate_monitors();
    // Enumeration must leave the thread's DPI awareness as it found it.
    EXPECT_TRUE(AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_SYSTEM_AWARE));
    // Puts the thread back to its awareness before the test.
    if (before) SetThreadDpiAwarenessContext(before);
#else
    // Without an X server there is nothing to enumerate.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: monitor enumeration needs an X server";
    auto result = enumerate_monitors();
#endif
    ASSERT_TRUE(result.has_value()) << display(result.error());
    const auto& list = *result;
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(list[0].is_primary);
    // Exactly one primary monitor, and it is first.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const MonitorInfo& m) { return m.is_primary; }), 1);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), monitor_order_less));
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& m = list[i];
        EXPECT_EQ(m.id, i);
        EXPECT_FALSE(m.name.empty());
        EXPECT_GT(m.width, 0u);
        EXPECT_GT(m.height, 0u);
        EXPECT_GT(m.scale_factor_percent, 0u);
        // Logs the machine's monitors for the test output.
        std::cout << "monitor " << m.id << ": \"" << m.name << "\" " << m.width << "x" << m.height << " at " << m.x
                  << "," << m.y << " scale " << m.scale_factor_percent << "%" << (m.is_primary ? " primary" : "")
                  << "\n";
    }
#ifdef _WIN32
    // The primary monitor is the one at the origin with the screen's size.
    EXPECT_EQ(list[0].x, 0);
    // On Windows the primary monitor sits at the origin.
    EXPECT_EQ(list[0].y, 0);
#else
    auto display = x11::open_display();
    ASSERT_TRUE(display.has_value());
    Display* d = display->get();
    // The root window's size as int64, to compare against monitor edges.
    const int64_t root_w = DisplayWidth(d, DefaultScreen(d)), root_h = DisplayHeight(d, DefaultScreen(d));
    for (const auto& m : list) {
        EXPECT_GE(m.x, 0);
        EXPECT_GE(m.y, 0);
        // The sums use int64, so x + width cannot overflow.
        EXPECT_LE(m.x + int64_t{m.width}, root_w);
        EXPECT_LE(m.y + int64_t{m.height}, root_h);
    }
#endif
}

}  // namespace
}  // namespace norva
