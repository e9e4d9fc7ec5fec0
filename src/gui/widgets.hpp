// The widget kit every screen is drawn with: text in a given size, style and
// colour, framed boxes, the custom button with per-state fill, border and
// text, right-aligned and centred groups, the spinner, and the shared small
// widgets (pill, badges, labels, divider, round-trip readout).
//
// Texts are never format strings and never widget ids: anything that came
// from the other end or from a file (aliases, file names, monitor names,
// error texts) is drawn as it is, "##" and "%" included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "gui/fonts.hpp"
#include "gui/partial_frame.hpp"
#include "gui/palette.hpp"
#include "gui/theme.hpp"

namespace norva {

struct WindowContext;

// A size that layout measured on one frame to place things on the next.
struct Measure {
    ImVec2 value;
    int frame = 0;           // the frame it was last measured on
    int changes_in_row = 0;  // frames in a row on which it came out different
};

// Per-frame state of the kit, kept in the toolkit context's user data.
struct KitContext {
    const FontSet* fonts = nullptr;
    // Something animates (a spinner): keep drawing at the display rate.
    bool animate = false;
    // A measured size changed: draw once more so the layout settles.
    bool relayout = false;
    // Every measured size by its id, kept across frames.
    std::unordered_map<ImGuiID, Measure> measures;
    // Right edges of the enclosing full-width boxes, innermost last.
    std::vector<float> right_edges;
    // The frame's window context (input events, focus) while a frame is drawn.
    WindowContext* window = nullptr;
    // The text field being edited in this frame (note_text_field).
    std::optional<ScreenArea> caret_area;
};
// Installs `kit` into the current toolkit context (io.UserData).
void kit_attach(KitContext* kit);
// The kit of the current context; a default one when none is attached.
KitContext& kit();
// Resets the per-frame flags; the shell and the harness call it before a frame.
void kit_begin_frame();

// --- Text ---------------------------------------------------------------

// A label: `text` drawn as it is, in `style` at `size` points and `colour`.
void text(std::string_view s, float size, TextStyle style, Rgb colour);
// The same, wrapping at the available width.
void wrapped_text(std::string_view s, float size, TextStyle style, Rgb colour);
// Size of `s` in that font, without drawing.
ImVec2 text_size(std::string_view s, float size, TextStyle style);
// Vertical space in points, on top of the spacing after the previous item.
void space(float points);
// Moves the cursor to `screen_pos`, starting a new line there (also after
// SameLine), so rows can be laid out item by item.
void place_at(ImVec2 screen_pos);
// The right edge of the current content (the enclosing box, or the window's).
float content_right();

// --- Framed box ---------------------------------------------------------

struct Margins {
    float left = 0, right = 0, top = 0, bottom = 0;
};
struct FrameStyle {
    Rgb fill;
    Rgb stroke;
    float stroke_width = 1.0f;
    Margins margins;
    float rounding = 0;
    bool transparent_fill = false;
    bool no_stroke = false;
};

// A box with a fill, a 1-point stroke and inner margins around what is drawn
// while it lives. `full_width`: the box takes the whole available width;
// otherwise it fits its contents.
class FramedBox {
public:
    FramedBox(const FrameStyle& style, bool full_width = false);
    ~FramedBox();
    FramedBox(const FramedBox&) = delete;
    FramedBox& operator=(const FramedBox&) = delete;
    // The outer rectangle, known once the box has ended.
    ImVec2 outer_min() const { return start_; }

private:
    FrameStyle style_;
    bool full_width_;
    ImVec2 start_;
    float inner_width_ = 0;
    ImDrawListSplitter splitter_;
};

// --- Buttons ------------------------------------------------------------

struct ButtonLook {
    Rgb fill;
    Rgb stroke;
    Rgb text;
    float stroke_width = 1.0f;
    bool no_fill = false;
    bool no_stroke = false;
};
struct ButtonStyle {
    ButtonLook inactive, hovered, active, disabled;
    float rounding = 8.0f;
    float text_size = DEFAULT_TEXT_SIZE;
    TextStyle text_style = TextStyle::Body;
    ImVec2 size{0, 0};  // 0: fit the caption (with the theme's button padding); < 0: full available width
};

// The theme's plain button: weak fills, the state borders and texts.
ButtonStyle plain_button_style();
// One look in every enabled state, with the theme's hover and press borders.
ButtonStyle solid_button_style(Rgb fill, Rgb stroke, Rgb text_colour, float rounding);

// A button showing `caption` as it is; `id` makes it unique in its window
// (it may repeat the caption). True on the frame it was clicked.
bool custom_button(std::string_view id, std::string_view caption, const ButtonStyle& style, bool enabled = true);
// Paints a button's look into a rectangle (what custom_button draws for
// each state).
void paint_button(ImVec2 min, ImVec2 max, const ButtonLook& look, std::string_view caption, const ButtonStyle& style);
// The theme's plain button, its caption doubling as its id.
bool plain_button(std::string_view caption, bool enabled = true);

// A selectable row (a list or combo item) showing `text` as it is, at the
// default size; `id` names it. True on the frame it was clicked.
bool selectable_text(std::string_view id, std::string_view text, bool selected);

// --- Layout -------------------------------------------------------------

// How many frames in a row one measured size may ask for another frame.
inline constexpr int MAX_SETTLE_FRAMES = 3;

// The size measured under `id` on an earlier frame; `fallback` before the first.
ImVec2 measured_size(ImGuiID id, ImVec2 fallback = ImVec2(0, 0));
// Records this frame's measurement of `id`. A size that differs from the one
// before asks for one more frame so that what was placed with it settles,
// but only for MAX_SETTLE_FRAMES frames in a row: a size that keeps changing
// (it alternates, or depends on where it was placed) stops asking, and the
// window sleeps until something else draws it.
void record_size(ImGuiID id, ImVec2 size);

// Places what is drawn while it lives at the right end of the current line
// (after SameLine) or row, from the width it had on the previous frame;
// `row_height` > 0 centres it vertically in a row of that height starting
// at `row_top`.
class RightAligned {
public:
    explicit RightAligned(std::string_view id, float row_top = 0, float row_height = 0);
    ~RightAligned();
    RightAligned(const RightAligned&) = delete;
    RightAligned& operator=(const RightAligned&) = delete;

private:
    ImGuiID id_;
};

// Centres what is drawn while it lives horizontally in the available width.
class CentredRow {
public:
    explicit CentredRow(std::string_view id);
    ~CentredRow();
    CentredRow(const CentredRow&) = delete;
    CentredRow& operator=(const CentredRow&) = delete;

private:
    ImGuiID id_;
};

// A vertical scroll area `id` as wide as the available width whose height
// fits its contents up to `max_height` points; full-width items inside end
// at its own right edge.
class ScrollArea {
public:
    ScrollArea(std::string_view id, float max_height);
    ~ScrollArea();
    ScrollArea(const ScrollArea&) = delete;
    ScrollArea& operator=(const ScrollArea&) = delete;
};

// The busy indicator: a rotating arc of `size` points; keeps the window animating.
void spinner(float size = 16.0f, Rgb colour = palette::TEAL_STROKE);

// --- Shared small widgets -------------------------------------------------

// The horizontal separator: a 1-point line in the card stroke colour across
// the available width.
void draw_divider();
// The small badge: a framed box (margins 9/9/3/3, radius 10) with its caption.
void draw_pill(std::string_view text, Rgb fill, Rgb stroke, Rgb text_colour);
// The badge's text: size 11, strong.
void draw_caption_label(std::string_view text, Rgb colour);
// A label in the error text colour at the default size.
void draw_error_label(std::string_view text);
// A label in the small text style, default colour.
void draw_small_label(std::string_view text);
// "RTT: {} | {} FPS": size 11.5, monospace.
void draw_rtt_fps_label(std::string_view rtt_text, uint32_t fps, Rgb colour);
// Size 11, strong.
void draw_toolbar_caption(std::string_view text, Rgb colour);
// An owned text in `colour` at the default size.
void draw_colored_text(std::string text, Rgb colour);
// Size 12.5 in `colour`, full available width, wrapping.
void draw_colored_label(std::string_view text, Rgb colour);
// A dot with a faint halo and the text (size 12, strong), in `colour`.
void draw_status_badge(std::string_view text, Rgb colour);
// The status badge in a row of its own, 6 points between its items.
void draw_badge_row(std::string_view text, Rgb colour);

}  // namespace norva
