/*
 * Draws text, framed boxes, buttons and layout groups over the immediate-mode toolkit, sharing one
 * KitContext kept in the toolkit IO's user data. A full-width FramedBox and a ScrollArea push a
 * right edge that content_right, and so full-width and wrapped items, read until their destructor
 * pops it, so they nest like scopes. RightAligned and CentredRow place a group from the size
 * recorded in an earlier frame, and record_size asks for another frame while a size still changes.
 */
#include "gui/widgets.hpp"

#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "gui/widget_registry.hpp"

namespace norva {

namespace {

// Without an attached font set, size and style are ignored and the toolkit's current font is used.
ImFont* font_for(float size, TextStyle style) {
    const KitContext& k = kit();
    return k.fonts ? k.fonts->get(style, size) : ImGui::GetFont();
}

// A screen x as the toolkit's wrap positions take it.
float local_x(float screen_x) { return screen_x - ImGui::GetWindowPos().x + ImGui::GetScrollX(); }

// Tells an attached registry where a text was drawn.
void note_last_item(std::string_view s) {
    if (WidgetRegistry* r = widget_registry()) r->note(std::string(s), ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

// Pushes font, colour and wrap position and pops them in reverse; the wrap position is
// content_right turned into window coordinates, and -1 turns wrapping off.
void draw_text(std::string_view s, float size, TextStyle style, Rgb colour, bool wrap) {
    ImGui::PushFont(font_for(size, style));
    ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
    // A plain label never wraps, whatever box it is in.
    ImGui::PushTextWrapPos(wrap ? local_x(content_right()) : -1.0f);
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    note_last_item(s);
}

// Disabled wins over held, and held over hovered: a pressed button under the mouse shows the
// active look.
const ButtonLook& look_for(const ButtonStyle& s, bool enabled, bool hovered, bool held) {
    if (!enabled) return s.disabled;
    if (held) return s.active;
    if (hovered) return s.hovered;
    return s.inactive;
}

}  // namespace

// Stores the pointer only; nullptr sends kit() back to a static fallback shared by every context.
void kit_attach(KitContext* k) { ImGui::GetIO().UserData = k; }

KitContext& kit() {
    static KitContext fallback;
    auto* k = static_cast<KitContext*>(ImGui::GetIO().UserData);
    return k ? *k : fallback;
}

// Call at the start of each frame: animate and relayout then tell, at its end, whether this
// frame's spinners or changing sizes need another frame.
void kit_begin_frame() {
    KitContext& k = kit();
    k.animate = false;
    k.relayout = false;
    k.right_edges.clear();
    k.caret_area.reset();
}

// Gives the size recorded by record_size in an earlier frame, or `fallback` while none is recorded
// for the id.
ImVec2 measured_size(ImGuiID id, ImVec2 fallback) {
    const auto& measures = kit().measures;
    const auto it = measures.find(id);
    return it == measures.end() ? fallback : it->second.value;
}

// Counts the frames in a row in which a size changed, and asks for a relayout only while the count
// is within MAX_SETTLE_FRAMES, so a flipping size stops forcing frames. Widths 100, 120 and 130 in
// frames 10, 11 and 12 count 1, 2 and 3; the same width in frame 13 resets the count to 0.
void record_size(ImGuiID id, ImVec2 size) {
    const int frame = ImGui::GetFrameCount();
    auto [it, first] = kit().measures.try_emplace(id);
    Measure& m = it->second;
    // In a row means the last record came from this frame or the one before; after a gap the count
    // restarts at 1.
    const bool in_row = !first && m.frame >= frame - 1;
    m.frame = frame;
    if (!first && m.value.x == size.x && m.value.y == size.y) {
        m.changes_in_row = 0;
        return;
    }
    m.value = size;
    m.changes_in_row = in_row ? m.changes_in_row + 1 : 1;
    if (m.changes_in_row <= MAX_SETTLE_FRAMES) kit().relayout = true;
}

void text(std::string_view s, float size, TextStyle style, Rgb colour) { draw_text(s, size, style, colour, false); }

void wrapped_text(std::string_view s, float size, TextStyle style, Rgb colour) {
    draw_text(s, size, style, colour, true);
}

// Measured at the chosen font's own size with no wrap width, so only explicit newlines break
// lines.
ImVec2 text_size(std::string_view s, float size, TextStyle style) {
    ImFont* f = font_for(size, style);
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

void space(float points) {
    // On top of the item spacing that already follows the previous item.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    w->DC.CursorPos.y += std::max(0.0f, points);
    w->DC.CursorMaxPos.y = std::max(w->DC.CursorMaxPos.y, w->DC.CursorPos.y);
}

void place_at(ImVec2 screen_pos) {
    ImGui::SetCursorScreenPos(screen_pos);
    ImGui::GetCurrentWindow()->DC.IsSameLine = false;  // the line starts here, not at the previous item's top
}

// The innermost right edge pushed by a full-width FramedBox or a ScrollArea, else the window's
// content-region right in screen coordinates.
float content_right() {
    const KitContext& k = kit();
    if (!k.right_edges.empty()) return k.right_edges.back();
    return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

// --- Framed box ---------------------------------------------------------

FramedBox::FramedBox(const FrameStyle& style, bool full_width) : style_(style), full_width_(full_width) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    start_ = ImGui::GetCursorScreenPos();
    if (full_width_) {
        // Available width minus both margins, never negative: content_right 500, start 100 and
        // margins of 8 and 8 give 384, so content inside ends at 492.
        inner_width_ = std::max(0.0f, content_right() - start_.x - style_.margins.left - style_.margins.right);
        kit().right_edges.push_back(start_.x + style_.margins.left + inner_width_);
    }
    // Content goes to channel 1 and the frame to channel 0 in the destructor, so the frame, whose
    // size is known only then, is drawn beneath the content.
    splitter_.Split(dl, 2);
    splitter_.SetCurrentChannel(dl, 1);
    ImGui::SetCursorScreenPos(ImVec2(start_.x + style_.margins.left, start_.y + style_.margins.top));
    ImGui::BeginGroup();
    if (full_width_) ImGui::PushTextWrapPos(local_x(start_.x + style_.margins.left + inner_width_));
}

// Undoes the constructor in reverse; the group's rectangle, widened to the inner width for a
// full-width box, plus the right and bottom margins gives the frame.
FramedBox::~FramedBox() {
    if (full_width_) {
        ImGui::PopTextWrapPos();
        kit().right_edges.pop_back();
    }
    ImGui::EndGroup();
    ImVec2 inner_max = ImGui::GetItemRectMax();
    if (full_width_) inner_max.x = start_.x + style_.margins.left + inner_width_;
    const ImVec2 outer_max(inner_max.x + style_.margins.right, inner_max.y + style_.margins.bottom);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    splitter_.SetCurrentChannel(dl, 0);
    if (!style_.transparent_fill) dl->AddRectFilled(start_, outer_max, style_.fill.u32(), style_.rounding);
    if (!style_.no_stroke && style_.stroke_width > 0)
        dl->AddRect(start_, outer_max, style_.stroke.u32(), style_.rounding, 0, style_.stroke_width);
    splitter_.Merge(dl);
    // One dummy from the start covering the whole outer rectangle moves layout past the box and
    // makes the box the last item.
    ImGui::SetCursorScreenPos(start_);
    ImGui::Dummy(ImVec2(outer_max.x - start_.x, outer_max.y - start_.y));
}

// --- Buttons ------------------------------------------------------------

ButtonStyle plain_button_style() {
    const Theme& t = dark_theme();
    auto look = [](const WidgetVisuals& v) { return ButtonLook{v.weak_fill, v.border, v.text, v.border_width}; };
    ButtonStyle s;
    s.inactive = look(t.inactive);
    s.hovered = look(t.hovered);
    s.active = look(t.active);
    s.disabled = look(t.noninteractive);
    s.rounding = t.inactive.rounding;
    return s;
}

ButtonStyle solid_button_style(Rgb fill, Rgb stroke, Rgb text_colour, float rounding) {
    const Theme& t = dark_theme();
    ButtonStyle s;
    s.inactive = ButtonLook{fill, stroke, text_colour, 1.0f};
    s.hovered = ButtonLook{fill, t.hovered.border, text_colour, 1.0f};
    s.active = ButtonLook{fill, t.active.border, text_colour, 1.0f};
    s.disabled = ButtonLook{fill, stroke, text_colour, 1.0f};
    s.rounding = rounding;
    return s;
}

void paint_button(ImVec2 min, ImVec2 max, const ButtonLook& look, std::string_view caption, const ButtonStyle& style) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (!look.no_fill) dl->AddRectFilled(min, max, look.fill.u32(), style.rounding);
    if (!look.no_stroke && look.stroke_width > 0)
        dl->AddRect(min, max, look.stroke.u32(), style.rounding, 0, look.stroke_width);
    ImFont* f = font_for(style.text_size, style.text_style);
    const ImVec2 caption_size = text_size(caption, style.text_size, style.text_style);
    // The caption is centred in the rectangle and clipped to it: a 60-wide caption in a 100-wide
    // button starts 20 in.
    const ImVec2 tpos(min.x + (max.x - min.x - caption_size.x) / 2, min.y + (max.y - min.y - caption_size.y) / 2);
    dl->PushClipRect(min, max, true);
    dl->AddText(f, f->FontSize, tpos, look.text.u32(), caption.data(), caption.data() + caption.size());
    dl->PopClipRect();
}

// The id comes from id_text and the drawn text from caption. Width is the caption plus padding, a
// fixed style.size.x when positive, or up to content_right (at least 1) when negative; an item
// clipped away is neither drawn nor pressed.
bool custom_button(std::string_view id_text, std::string_view caption, const ButtonStyle& style, bool enabled) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    ImGuiContext& g = *GImGui;
    const ImGuiID id = window->GetID(id_text.data(), id_text.data() + id_text.size());
    const ImVec2 caption_size = text_size(caption, style.text_size, style.text_style);
    const ImVec2 pad = g.Style.FramePadding;
    ImVec2 size(caption_size.x + pad.x * 2, caption_size.y + pad.y * 2);
    if (style.size.x < 0) size.x = std::max(1.0f, content_right() - window->DC.CursorPos.x);
    else if (style.size.x > 0) size.x = style.size.x;
    if (style.size.y > 0) size.y = style.size.y;
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(size, 0.0f);
    if (!ImGui::ItemAdd(bb, id, nullptr, enabled ? 0 : ImGuiItemFlags_Disabled)) return false;
    bool hovered = false, held = false;
    bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    if (!enabled) pressed = hovered = held = false;
    paint_button(bb.Min, bb.Max, look_for(style, enabled, hovered, held), caption, style);
    // Reported by hand under its caption, so WidgetRegistry::find matches the visible text.
    if (g.TestEngineHookItems) {
        const std::string label(caption);
        ImGuiTestEngineHook_ItemInfo(&g, id, label.c_str(), g.LastItemData.StatusFlags);
    }
    return pressed;
}

bool plain_button(std::string_view caption, bool enabled) {
    // Built once on first use, so later changes to the theme do not reach plain buttons; the
    // caption doubles as id, so equal captions in one id scope share an id.
    static const ButtonStyle style = plain_button_style();
    return custom_button(caption, caption, style, enabled);
}

// The selectable gets only the id and the text's size, and the text is drawn over it in the
// current text colour; `id` is meant to draw nothing (as "##monitor"), and `s` is never parsed as
// a label.
bool selectable_text(std::string_view id, std::string_view s, bool selected) {
    const std::string owned_id(id);
    const ImVec2 size = text_size(s, DEFAULT_TEXT_SIZE, TextStyle::Body);
    const bool clicked = ImGui::Selectable(owned_id.c_str(), selected, ImGuiSelectableFlags_SpanAvailWidth, size);
    ImFont* f = font_for(DEFAULT_TEXT_SIZE, TextStyle::Body);
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImGui::GetItemRectMin(), ImGui::GetColorU32(ImGuiCol_Text),
                                        s.data(), s.data() + s.size());
    note_last_item(s);
    return clicked;
}

// --- Layout -------------------------------------------------------------

// Groups start on whole points: the toolkit rounds the lines inside a group
// down to whole points, so a group placed at a fraction would measure
// another size there than where it was measured, and never settle.
RightAligned::RightAligned(std::string_view id, float row_top, float row_height) {
    id_ = ImGui::GetID(id.data(), id.data() + id.size());
    const ImVec2 size = measured_size(id_);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // Right edge minus the last measured width, rounded, but never left of the cursor:
    // content_right 800 and width 213.4 give 587.
    pos.x = std::max(pos.x, std::round(content_right() - size.x));
    if (row_height > 0) pos.y = std::round(row_top + (row_height - size.y) / 2);
    place_at(pos);
    ImGui::BeginGroup();
}

RightAligned::~RightAligned() {
    ImGui::EndGroup();
    // A changed size marks a relayout, so the next frame places the group again from it.
    record_size(id_, ImGui::GetItemRectSize());
}

CentredRow::CentredRow(std::string_view id) {
    id_ = ImGui::GetID(id.data(), id.data() + id.size());
    const float width = measured_size(id_).x;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    const float avail = content_right() - pos.x;
    // Half the spare width, rounded, or 0 when the row is wider than the space: 400 available and
    // 150 wide give 125.
    pos.x += std::round(std::max(0.0f, (avail - width) / 2));
    place_at(pos);
    ImGui::BeginGroup();
}

CentredRow::~CentredRow() {
    ImGui::EndGroup();
    // Height is recorded as 0, so only width changes ask for a relayout.
    record_size(id_, ImVec2(ImGui::GetItemRectSize().x, 0));
}

ScrollArea::ScrollArea(std::string_view id, float max_height) {
    const std::string name(id);
    const float width = std::max(1.0f, content_right() - ImGui::GetCursorScreenPos().x);
    // The child is as wide as the space left and grows with its contents up to max_height,
    // scrolling beyond that.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, max_height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild(name.c_str(), ImVec2(width, 0), ImGuiChildFlags_AutoResizeY);
    ImGui::PopStyleVar();
    kit().right_edges.push_back(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x);
}

ScrollArea::~ScrollArea() {
    kit().right_edges.pop_back();
    ImGui::EndChild();
}

void spinner(float size, Rgb colour) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // Leaves room for half of the 2-point stroke: size 16 gives radius 6.5, so the arc reaches 7.5
    // and stays inside the 16 x 16 box.
    const float r = size / 2 - 1.5f;
    const ImVec2 c(p.x + size / 2, p.y + size / 2);
    // A three-quarter arc turning at 6 radians a second; setting animate asks for further frames
    // while a spinner is drawn.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, r, start, start + 3.0f * IM_PI / 2.0f, 24);
    dl->PathStroke(colour.u32(), 0, 2.0f);
    kit().animate = true;
}

// --- Shared small widgets -------------------------------------------------

void draw_divider() {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = std::max(1.0f, content_right() - p.x);
    ImGui::Dummy(ImVec2(w, 1.0f));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 0.5f), ImVec2(p.x + w, p.y + 0.5f),
                                        palette::CARD_STROKE.u32(), 1.0f);
}

void draw_caption_label(std::string_view s, Rgb colour) { text(s, 11.0f, TextStyle::Strong, colour); }

void draw_pill(std::string_view s, Rgb fill, Rgb stroke, Rgb text_colour) {
    FramedBox box(FrameStyle{fill, stroke, 1.0f, Margins{9, 9, 3, 3}, 10.0f});
    draw_caption_label(s, text_colour);
}

void draw_error_label(std::string_view s) {
    wrapped_text(s, DEFAULT_TEXT_SIZE, TextStyle::Body, palette::ERROR_TEXT);
}

void draw_small_label(std::string_view s) {
    wrapped_text(s, SMALL_TEXT_SIZE, TextStyle::Body, dark_theme().noninteractive.text);
}

void draw_rtt_fps_label(std::string_view rtt_text, uint32_t fps, Rgb colour) {
    text(fmt::format("RTT: {} | {} FPS", rtt_text, fps), 11.5f, TextStyle::Mono, colour);
}

void draw_toolbar_caption(std::string_view s, Rgb colour) { text(s, 11.0f, TextStyle::Strong, colour); }

void draw_colored_text(std::string s, Rgb colour) { text(s, DEFAULT_TEXT_SIZE, TextStyle::Body, colour); }

void draw_colored_label(std::string_view s, Rgb colour) { wrapped_text(s, 12.5f, TextStyle::Body, colour); }

void draw_status_badge(std::string_view s, Rgb colour) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float row_h = text_size(s, 12.0f, TextStyle::Strong).y;
    // The dot's 10 x 10 area, centred on the text line.
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + (row_h - 10.0f) / 2));
    ImGui::Dummy(ImVec2(10.0f, 10.0f));
    // The dot is centred halfway down the text line: a 16-high line puts the dot's box at p.y + 3
    // and its centre at p.y + 8.
    const ImVec2 c(p.x + 5.0f, p.y + row_h / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircleFilled(c, 5.0f, IM_COL32(colour.r, colour.g, colour.b, 66));  // a faint halo: the colour at 26 %
    dl->AddCircleFilled(c, 3.0f, colour.u32());
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, p.y));
    text(s, 12.0f, TextStyle::Strong, colour);
}

void draw_badge_row(std::string_view s, Rgb colour) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, ImGui::GetStyle().ItemSpacing.y));
    ImGui::BeginGroup();
    draw_status_badge(s, colour);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

}  // namespace norva
