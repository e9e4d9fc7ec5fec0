#include "gui/toolkit.hpp"

#include <chrono>
#include <cmath>

#include <imgui_internal.h>

#include "gui/theme.hpp"
#include "gui/widget_registry.hpp"

namespace norva {

void setup_toolkit(FontSet& fonts, KitContext& kit, const std::optional<std::filesystem::path>& fonts_dir,
                   float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the program keeps no files but its own
    io.LogFilename = nullptr;
    apply_dark_theme(ImGui::GetStyle(), 1.0f);  // sizes stay in points
    fonts.load(*io.Fonts, fonts_dir, scale);
    kit.fonts = &fonts;
    kit_attach(&kit);
}

void frame_prologue(WindowContext& ctx) {
    kit_begin_frame();
    kit().window = &ctx;
    if (WidgetRegistry* r = widget_registry()) r->begin_frame();
    ctx.animate = false;
    ctx.inner_size_request.reset();
    ctx.caret_area.reset();
}

void frame_epilogue(WindowContext& ctx) {
    kit().window = nullptr;
    if (WidgetRegistry* r = widget_registry()) r->end_frame();
    const KitContext& k = kit();
    if (k.animate) ctx.animate = true;
    if (!ctx.repaint) return;
    if (k.relayout) ctx.repaint->request_repaint();
    // Input taken in this frame may have changed what it drew (a click acts
    // after its widget was drawn), and input held back for a later frame
    // (a release right after its press) waits: either wants a frame at once.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!g.InputEventsTrail.empty() || !g.InputEventsQueue.empty()) ctx.repaint->request_repaint();
    // The caret of the text field being edited blinks: a frame when it next
    // shows or hides, and none in between.
    const ImGuiInputTextState& field = g.InputTextState;
    const bool editing = g.ActiveId != 0 && field.ID == g.ActiveId;
    ctx.caret_area = editing ? k.caret_area : std::nullopt;
    ctx.repaint->set_caret_blink(editing ? caret_blink_delay(field.CursorAnim, g.IO.ConfigInputTextCursorBlink)
                                         : std::nullopt);
}

void note_text_field() {
    if (ImGui::IsItemActive()) kit().caret_area = ScreenArea{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

std::optional<std::chrono::nanoseconds> caret_blink_delay(float blink_clock, bool blinks) {
    using namespace std::chrono;
    if (!blinks) return std::nullopt;
    // In the toolkit's own float arithmetic, so that the two agree on which
    // side of a change a clock is.
    constexpr float PERIOD = 1.20f, SHOWN = 0.80f;
    double until = 0;
    if (blink_clock <= 0.0f) {
        until = double{SHOWN} - blink_clock;
    } else {
        const float phase = std::fmod(blink_clock, PERIOD);
        until = phase <= SHOWN ? double{SHOWN} - phase : double{PERIOD} - phase;
    }
    // Past the change by a little, so that the frame drawn then sees it.
    return ceil<nanoseconds>(duration<double>(until)) + milliseconds(1);
}

WindowContext* frame_context() { return kit().window; }

}  // namespace norva
