// A frame drawn only for a text caret's blink redraws the caret's field
// alone over the picture kept from the frame before, and shows there
// exactly what a whole redraw would.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <misc/cpp/imgui_stdlib.h>

#include "gui/partial_frame.hpp"
#include "gui/toolkit.hpp"
#include "screenshot.hpp"

namespace norva {
namespace {

struct PlanCase {
    const char* what;
    FrameFacts facts;
    bool kept;           // drawn into the kept picture, not straight to the window
    bool redrawn_alone;  // the field alone over it
};

TEST(PartialFrame, OnlyAFrameThatNothingButTheBlinkChangedRedrawsTheFieldAlone) {
    const ScreenArea field{ImVec2(10, 20), ImVec2(200, 50)};
    const ScreenArea moved{ImVec2(10, 30), ImVec2(200, 60)};
    FrameFacts blink{true, true, false, field, field};
    auto with = [&](auto change) {
        FrameFacts f = blink;
        change(f);
        return f;
    };
    const std::vector<PlanCase> cases{
        {"the blink alone", blink, true, true},
        {"other reasons for the frame", with([](FrameFacts& f) { f.blink_only = false; }), true, false},
        {"no kept picture", with([](FrameFacts& f) { f.last_frame_kept = false; }), true, false},
        {"a size request", with([](FrameFacts& f) { f.size_request = true; }), true, false},
        {"a field that was not edited before", with([](FrameFacts& f) { f.last_caret_area.reset(); }), true, false},
        {"the field moved", with([&](FrameFacts& f) { f.caret_area = moved; }), true, false},
        // Nothing reads the picture back: straight to the window.
        {"no field being edited", with([](FrameFacts& f) { f.caret_area.reset(); }), false, false},
        {"a minimised window", with([](FrameFacts& f) { f.no_pixels = true; }), false, false},
    };
    for (const PlanCase& c : cases) {
        const FramePlan plan = plan_frame(c.facts);
        EXPECT_EQ(plan.keep, c.kept) << c.what;
        EXPECT_EQ(plan.alone.has_value(), c.redrawn_alone) << c.what;
        if (plan.alone) {
            EXPECT_EQ(*plan.alone, field) << c.what;
        }
    }
}

// How many commands, narrowed to `field` at `scale`, the renderer would not
// scissor to exactly the part of their own box inside the field's box: clip
// rectangles of every kind around it (the whole window, one far from it, one
// that ends just short of it, and ones that cross its edges at fractional
// points).
int commands_off_the_field(float scale, ScreenArea field) {
    std::vector<ImVec4> clips{{0, 0, 940, 600}, {0, 0, 30, 10}, {600, 10, 620, field.min.y - 0.1f}};
    for (float d = -3.0f; d <= 3.0f; d += 0.37f)
        clips.push_back({field.min.x + d, field.min.y - d / 2, field.max.x - d, field.max.y + d / 3});
    ImDrawList list(nullptr);
    for (const ImVec4& c : clips) {
        ImDrawCmd cmd;
        cmd.ClipRect = c;
        list.CmdBuffer.push_back(cmd);
    }
    ImDrawData data;
    data.Valid = true;
    data.DisplaySize = ImVec2(940, 600);
    data.FramebufferScale = ImVec2(scale, scale);
    data.CmdLists.push_back(&list);
    data.CmdListsCount = 1;

    std::vector<std::optional<PixelBox>> before;
    for (const ImDrawCmd& cmd : list.CmdBuffer) before.push_back(scissor_box(cmd.ClipRect, data));
    const std::optional<PixelBox> area = clip_draw_data(data, field);
    data.CmdLists.clear();
    if (!area || area != scissor_box(ImVec4(field.min.x, field.min.y, field.max.x, field.max.y), data)) return -1;
    int off = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        std::optional<PixelBox> shared;
        if (before[i]) {
            const int x0 = std::max(before[i]->x, area->x), y0 = std::max(before[i]->y, area->y);
            const int x1 = std::min(before[i]->x + before[i]->w, area->x + area->w);
            const int y1 = std::min(before[i]->y + before[i]->h, area->y + area->h);
            if (x1 > x0 && y1 > y0) shared = PixelBox{x0, y0, x1 - x0, y1 - y0};
        }
        off += scissor_box(list.CmdBuffer[i].ClipRect, data) != shared;
    }
    return off;
}

// The renderer scissors each narrowed command to exactly its own box within
// the area's, at any scale and place, so that the pixels cleared are the
// pixels drawn.
TEST(PartialFrame, NarrowedCommandsKeepToTheAreasPixelsAtEveryScale) {
    for (const float scale : {1.0f, 1.1f, 1.25f, 1.3f, 1.5f, 1.75f, 2.0f, 2.25f, 3.0f}) {
        for (float at = 0; at < 80; at += 1.3f) {
            const ScreenArea field{ImVec2(40 + at, 20 + at), ImVec2(460 + at, 58 + at)};
            EXPECT_EQ(commands_off_the_field(scale, field), 0) << "scale " << scale << ", field at " << at;
        }
    }
}

// The real window: a field being edited and a square beside it. The last
// frame hides the caret and turns the square green; drawn only for the
// blink, it changes the field alone, to exactly the pixels of a whole frame,
// also after a frame drawn minimised. Right after such a frame there is no
// picture of the last frame to keep, and the blink redraws all of it.
TEST(PartialFrame, TheBlinkRedrawsTheFieldAsAWholeFrameWould) {
    constexpr int FRAMES = 6;
    auto shoot = [](const std::string& name, bool last_for_the_blink, int minimised) {
        WindowSettings settings;
        settings.app_name = "norvale-partial-frame";
        settings.title = "Norvale";
        settings.inner_width = 400;
        settings.inner_height = 200;
        if (last_for_the_blink) settings.blink_frame = [](int frame) { return frame == FRAMES; };
        settings.minimised_frame = [minimised](int frame) { return frame == minimised; };
        int frame = 0;
        std::string value = "12345";
        return test::take_screenshot(name, settings, FRAMES, [&, frame](WindowContext&) mutable {
            ++frame;
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("partial", nullptr, ImGuiWindowFlags_NoDecoration);
            const ImU32 square = frame == FRAMES ? IM_COL32(0, 200, 0, 255) : IM_COL32(200, 0, 0, 255);
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(300, 120), ImVec2(340, 160), square);
            ImGui::SetCursorScreenPos(ImVec2(20, 40));
            ImGui::SetNextItemWidth(200);
            if (frame == 1) ImGui::SetKeyboardFocusHere();
            const ImGuiID id = ImGui::GetID("##field");
            if (ImGuiInputTextState* state = ImGui::GetInputTextState(id); state && frame == FRAMES)
                state->CursorAnim = 0.9f;  // in the hidden part of the blink
            ImGui::InputText("##field", &value);
            note_text_field();
            ImGui::End();
        });
    };
    const test::Shot whole = shoot("partial_frame_whole", false, 0);
    SKIP_WITHOUT_WINDOW(whole);
    const Rgb redrawn = whole.image.at(320, 140);
    EXPECT_TRUE(test::close_to(redrawn, Rgb{0, 200, 0}, 8)) << test::to_string(redrawn);
    const struct {
        const char* name;
        int minimised;  // the frame drawn minimised, if any
        bool field_alone;
    } cases[] = {
        {"partial_frame_blink", 0, true},
        {"partial_frame_blink_after_minimised", 3, true},
        {"partial_frame_blink_right_after_minimised", FRAMES - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::Shot blink = shoot(c.name, true, c.minimised);
        ASSERT_TRUE(blink.ran);
        ASSERT_EQ(blink.image.width, whole.image.width);
        ASSERT_EQ(blink.image.height, whole.image.height);

        // Beside the field the kept picture stays (the square is still red)
        // where the field alone was redrawn.
        const Rgb square = blink.image.at(320, 140);
        EXPECT_TRUE(test::close_to(square, c.field_alone ? Rgb{200, 0, 0} : Rgb{0, 200, 0}, 8))
            << test::to_string(square);
        // Everywhere else, the field included, the pictures are the same.
        int differ = 0;
        for (int y = 0; y < whole.image.height; ++y) {
            for (int x = 0; x < whole.image.width; ++x) {
                const float px = x / whole.image.scale, py = y / whole.image.scale;
                if (px >= 299 && px <= 341 && py >= 119 && py <= 161) continue;
                differ += !test::close_to(blink.image.at(px, py), whole.image.at(px, py), 0);
            }
        }
        EXPECT_EQ(differ, 0);
    }
}

}  // namespace
}  // namespace norva
