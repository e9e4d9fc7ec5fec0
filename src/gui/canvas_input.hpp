// The remote-screen canvas's arithmetic and input mapping, free of the
// toolkit's state: where the picture goes (fitted and centred, or 1:1),
// how a window position becomes a position on the remote monitor, and which
// session commands one frame's events make.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gui/app.hpp"
#include "gui/input_recorder.hpp"

namespace norva {

// A rectangle in window points.
struct CanvasRect {
    float left = 0, top = 0, right = 0, bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
    // Edges included.
    bool contains(float x, float y) const { return left <= x && x <= right && top <= y && y <= bottom; }
    bool operator==(const CanvasRect&) const = default;
};

// The picture of tw x th pixels scaled to fit `area` and centred in it;
// the whole area when either has no positive size.
CanvasRect fit_image_rect(CanvasRect area, float tw, float th);

// A window position as a position on the remote monitor, each axis clamped
// to 0..1; a rectangle under one point wide or high divides by 1.
std::pair<float, float> normalise_in(const CanvasRect& image, float x, float y);

// A wheel delta in the shell's unit as the host's wheel units: rounded half
// away from zero, NaN as 0, beyond the i32 range its limits.
int32_t wheel_units(float delta, recorded::WheelUnit unit);

// The host key of a toolkit key; none for keys the host is not sent.
std::optional<KeyCode> remote_key(ImGuiKey key);

// Appends Ctrl plus the letter `vk` as key events; only the letter when Ctrl
// is already held (and was forwarded).
void queue_shortcut_combo(std::vector<ViewerCommand>& out, uint16_t vk, bool ctrl_down);

// One frame of the canvas as the mapping sees it.
struct CanvasFrame {
    std::span<const RecordedEvent> events;
    CanvasRect image;                  // where the picture is drawn
    bool canvas_hovered = false;       // the pointer is over the canvas, no widget on top
    bool focused = true;               // the native window has keyboard focus now
    bool keyboard_taken = false;       // a widget of the window holds keyboard focus
    bool ctrl_down = false;            // Ctrl (or the command key) held now
    bool clipboard_sync = true;
    AccessMode access_mode = AccessMode::ViewOnly;
};

// The commands one frame's events make, in the order they are to be sent,
// updating the canvas's memory in `app` (window_focused, last_pointer,
// buttons_held, combo_keys_held, character_keys_down; sas_notice_open is
// read). A view-only session makes none and changes nothing.
std::vector<ViewerCommand> viewer_canvas_commands(App& app, const CanvasFrame& frame);

}  // namespace norva
