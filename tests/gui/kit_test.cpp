// The widget kit in the headless rig: clicks, state looks, texts that are
// never ids or formats, and the measured layouts.
#include <gtest/gtest.h>

#include "gui/harness.hpp"
#include "gui/widgets.hpp"

namespace norva {
namespace {

using test::Harness;

// Draws `body` into one window covering the display.
Harness::Draw in_window(std::function<void()> body) {
    return [body = std::move(body)](WindowContext&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("kit", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        body();
        ImGui::End();
    };
}

TEST(Kit, ButtonClicksCountOnceAndDisabledButtonsNever) {
    Harness h;
    int plain = 0, disabled = 0;
    auto draw = in_window([&] {
        if (plain_button("Save Password")) ++plain;
        if (plain_button("Service Active", false)) ++disabled;
    });
    h.click("Save Password", draw);
    h.click("Service Active", draw);
    h.frames(3, draw);
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(disabled, 0);
}

TEST(Kit, PlainButtonPaintsEachStateInTheThemeColours) {
    Harness h;
    auto draw = in_window([] { plain_button("New"); });
    h.frames(2, draw);
    const WidgetRecord b = h.find("New");
    const Theme& t = dark_theme();
    EXPECT_TRUE(h.painted(b.min, b.max, t.inactive.weak_fill.u32()));
    EXPECT_TRUE(h.painted(b.min, b.max, t.inactive.border.u32()));
    EXPECT_FALSE(h.painted(b.min, b.max, t.hovered.weak_fill.u32()));

    h.hover(b.centre(), draw);
    h.frame(draw);
    EXPECT_TRUE(h.painted(b.min, b.max, t.hovered.weak_fill.u32()));
    EXPECT_TRUE(h.painted(b.min, b.max, t.hovered.border.u32()));
    EXPECT_TRUE(h.painted(b.min, b.max, WHITE.u32()));  // hovered text

    ImGui::GetIO().AddMouseButtonEvent(0, true);
    h.frame(draw);
    EXPECT_TRUE(h.painted(b.min, b.max, t.active.weak_fill.u32()));
    EXPECT_TRUE(h.painted(b.min, b.max, t.active.border.u32()));
    ImGui::GetIO().AddMouseButtonEvent(0, false);
    h.frame(draw);
}

TEST(Kit, TextsFromOutsideAreNeitherIdsNorFormats) {
    Harness h;
    // Two rows whose captions carry the toolkit's id separator and a format
    // directive, as an alias or a file name from the other end could.
    const std::string caption = "Select##x %s %n";
    int first = 0, second = 0;
    auto draw = in_window([&] {
        text("alias ##hidden %s", 13, TextStyle::Body, palette::BRIGHT_TEXT);
        if (custom_button("row-1", caption, plain_button_style())) ++first;
        if (custom_button("row-2", caption, plain_button_style())) ++second;
    });
    h.frames(2, draw);
    // Both texts are drawn whole: the registry sees them as they are.
    const auto& widgets = h.registry().widgets();
    int captions = 0;
    bool alias_whole = false;
    for (const auto& w : widgets) {
        if (w.label == caption) ++captions;
        if (w.label == "alias ##hidden %s") alias_whole = true;
    }
    EXPECT_EQ(captions, 2);
    EXPECT_TRUE(alias_whole);
    const WidgetRecord* second_row = nullptr;
    for (const auto& w : widgets)
        if (w.label == caption) second_row = &w;
    ASSERT_NE(second_row, nullptr);
    const ImVec2 at = second_row->centre();
    h.hover(at, draw);
    ImGui::GetIO().AddMouseButtonEvent(0, true);
    h.frame(draw);
    ImGui::GetIO().AddMouseButtonEvent(0, false);
    h.frame(draw);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(Kit, RightAlignedGroupEndsAtTheRightEdgeAndCentredRowIsCentred) {
    Harness h(ImVec2(600, 400));
    float right = 0, left = 0;
    auto draw = in_window([&] {
        right = content_right();
        left = ImGui::GetCursorScreenPos().x;
        text("Unattended Access", 13, TextStyle::Strong, palette::SECTION_TEXT);
        ImGui::SameLine();
        {
            RightAligned r("pill");
            draw_pill("Not Set", palette::WARNING_FILL, palette::WARNING_STROKE, palette::WARNING_TEXT);
        }
        CentredRow c("centred");
        plain_button("Received Files");
    });
    h.frames(3, draw);
    const WidgetRecord pill = h.find("Not Set");
    // The pill's text ends its right margin (9 points) before the edge.
    EXPECT_NEAR(pill.max.x + 9.0f, right, 1.0f);
    const WidgetRecord b = h.find("Received Files");
    EXPECT_NEAR((b.min.x - left) - (right - b.max.x), 0.0f, 1.0f);
    EXPECT_FALSE(h.ctx().animate);
}

TEST(Kit, FramedBoxPaintsFillAndStrokeAroundItsContentsWithItsMargins) {
    Harness h;
    auto draw = in_window([] {
        FramedBox box(FrameStyle{palette::ID_BOX_FILL, palette::DARK_TEAL_STROKE, 1.0f, Margins{14, 14, 14, 14}, 10},
                      true);
        text("123 456 789", 28, TextStyle::Mono, palette::ACCENT_TEXT);
    });
    h.frames(2, draw);
    const WidgetRecord id = h.find("123 456 789");
    const ImVec2 outer_min(id.min.x - 14, id.min.y - 14);
    EXPECT_TRUE(h.painted(ImVec2(outer_min.x - 1, outer_min.y - 1), ImVec2(outer_min.x + 2, outer_min.y + 2),
                          palette::DARK_TEAL_STROKE.u32()) ||
                h.painted(outer_min, ImVec2(id.max.x + 900, id.max.y + 15), palette::DARK_TEAL_STROKE.u32()));
    EXPECT_TRUE(h.painted(outer_min, ImVec2(940, id.max.y + 15), palette::ID_BOX_FILL.u32()));
    // Full width: the box reaches the window's right edge.
    EXPECT_TRUE(h.painted(ImVec2(900, outer_min.y), ImVec2(940, id.max.y + 15), palette::ID_BOX_FILL.u32()));
}

TEST(Kit, SpinnerKeepsTheWindowAnimatingOnlyWhileShown) {
    Harness h;
    bool show = true;
    auto draw = in_window([&] {
        if (show) spinner();
    });
    h.frame(draw);
    EXPECT_TRUE(h.ctx().animate);
    show = false;
    h.frame(draw);
    EXPECT_FALSE(h.ctx().animate);
}

TEST(Kit, MeasuredSizesSettleAndOneThatAlternatesStopsAskingForFrames) {
    Harness h(ImVec2(600, 400));
    float height = 10;
    bool alternate = false;
    int drawn = 0;
    auto draw = in_window([&] {
        ++drawn;
        text("Row", 13, TextStyle::Strong, palette::SECTION_TEXT);
        const float top = ImGui::GetItemRectMin().y;
        ImGui::SameLine();
        // A row of a height that would place the group between two points.
        RightAligned r("group", top, 23.5f);
        if (alternate) height = height == 10 ? 11 : 10;
        ImGui::Dummy(ImVec2(40, height));
    });
    // The frames the window draws by itself after one frame.
    const auto frames_until_idle = [&] {
        drawn = 0;
        do h.frame(draw);
        while (h.repaint().take_due(std::chrono::steady_clock::now()) && drawn < 50);
        return drawn;
    };
    EXPECT_EQ(frames_until_idle(), 2);  // measured, then placed
    height = 30;
    EXPECT_EQ(frames_until_idle(), 2);
    // A size that changes on every frame asks a few times, then no more,
    // also on frames drawn for other reasons.
    alternate = true;
    EXPECT_EQ(frames_until_idle(), 1 + MAX_SETTLE_FRAMES);
    EXPECT_EQ(frames_until_idle(), 1);
    // Once it holds still, a change asks again.
    alternate = false;
    EXPECT_EQ(frames_until_idle(), 1);
    height = 50;
    EXPECT_EQ(frames_until_idle(), 2);
}

}  // namespace
}  // namespace norva
