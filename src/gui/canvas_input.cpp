/*
 * Turns one frame of recorded toolkit events into the session commands sent to the remote host,
 * and places the picture and maps positions onto it. viewer_canvas_commands is the entry point: it
 * returns at once unless the session has full control, handles focus loss first, then walks the
 * events in order through a visitor that uses remote_key, normalise_in, wheel_units and
 * queue_shortcut_combo. What must survive between frames lives in App and is read and updated on
 * every call: focus, the last pointer position, held buttons, synthesized shortcuts and character
 * keys that went down as keys. Calls must therefore come once per frame, in frame order.
 */
#include "gui/canvas_input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "proto/overloaded.hpp"

namespace norva {

namespace {

// The letter codes used for the synthesized Ctrl shortcuts; they match what remote_key gives for
// the same letters, e.g. ImGuiKey_C gives 0x41 + 2 = 0x43.
constexpr uint16_t VK_C = 0x43, VK_X = 0x58, VK_V = 0x56;
// Indexes the three-slot arrays in_frame and App::combo_keys_held, so the values must stay 0..2.
enum Combo : std::size_t { COPY = 0, CUT = 1, PASTE = 2 };

ViewerCommand as_command(InputEvent e) { return viewer_cmd::Input{std::move(e)}; }

MouseButton remote_button(recorded::Button b) {
    switch (b) {
    case recorded::Button::Primary: return MouseButton::Left;
    case recorded::Button::Secondary: return MouseButton::Right;
    case recorded::Button::Middle: return MouseButton::Middle;
    case recorded::Button::Extra1: return MouseButton::X1;
    case recorded::Button::Extra2: return MouseButton::X2;
    }
    // Reached only for a value outside the listed buttons, which falls back to Left.
    return MouseButton::Left;
}

bool is_letter(ImGuiKey k) { return k >= ImGuiKey_A && k <= ImGuiKey_Z; }
bool is_digit(ImGuiKey k) { return k >= ImGuiKey_0 && k <= ImGuiKey_9; }
bool is_punctuation(ImGuiKey k) {
    switch (k) {
    case ImGuiKey_Apostrophe: case ImGuiKey_Comma: case ImGuiKey_Minus: case ImGuiKey_Period:
    case ImGuiKey_Slash: case ImGuiKey_Semicolon: case ImGuiKey_Equal: case ImGuiKey_LeftBracket:
    case ImGuiKey_Backslash: case ImGuiKey_RightBracket: case ImGuiKey_GraveAccent:
        return true;
    default: return false;
    }
}
// Keys that type a character by themselves.
bool is_character_key(ImGuiKey k) { return is_letter(k) || is_digit(k) || is_punctuation(k) || k == ImGuiKey_Space; }

// The shortcut whose letter `k` is, if any.
std::optional<Combo> shortcut_of(ImGuiKey k) {
    if (k == ImGuiKey_C) return COPY;
    if (k == ImGuiKey_X) return CUT;
    if (k == ImGuiKey_V) return PASTE;
    return std::nullopt;
}

}  // namespace

CanvasRect fit_image_rect(CanvasRect a, float tw, float th) {
    // The negated check also sends NaN sizes to the fallback, since every comparison with NaN is
    // false.
    if (!(tw > 0 && th > 0 && a.width() > 0 && a.height() > 0)) return a;
    // Uniform scale by the smaller ratio so the whole picture fits; e.g. an area 0..800 x 0..600
    // with a 1920x1080 picture gives s = 0.4167, an 800x450 rect from y 75 to 525.
    const float s = std::min(a.width() / tw, a.height() / th);
    const float cx = (a.left + a.right) / 2, cy = (a.top + a.bottom) / 2;
    const float w = tw * s, h = th * s;
    return CanvasRect{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

std::pair<float, float> normalise_in(const CanvasRect& r, float x, float y) {
    // Dividing by at least 1 avoids dividing by zero for an empty rect; e.g. left 100, width 200
    // and x 150 give 0.25, while x 350 clamps to 1.
    const float nx = std::clamp((x - r.left) / std::max(r.width(), 1.0f), 0.0f, 1.0f);
    const float ny = std::clamp((y - r.top) / std::max(r.height(), 1.0f), 0.0f, 1.0f);
    return {nx, ny};
}

int32_t wheel_units(float delta, recorded::WheelUnit unit) {
    // Points are multiplied by 3, lines by 120 and any other unit by 360; e.g. 1.5 lines gives
    // 180, and 0.5 points gives 1.5, rounded to 2.
    const double factor = unit == recorded::WheelUnit::Points ? 3.0 : unit == recorded::WheelUnit::Lines ? 120.0 : 360.0;
    const double v = std::round(static_cast<double>(delta) * factor);  // half away from zero
    // NaN survives the multiply and the round, so it is caught here; both range checks below would
    // be false for it.
    if (std::isnan(v)) return 0;
    // Saturates instead of casting an out-of-range value, which would be undefined behaviour;
    // infinities end up here or on the next line too.
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

std::optional<KeyCode> remote_key(ImGuiKey k) {
    auto raw = [](int vk) { return KeyCode::raw(static_cast<uint16_t>(vk), 0); };
    // Letters and digits map onto consecutive codes, A from 0x41 and 0 from 0x30, which relies on
    // those ImGuiKey ranges being contiguous; F1..F12 likewise from 0x70.
    if (is_letter(k)) return raw(0x41 + (k - ImGuiKey_A));
    if (is_digit(k)) return raw(0x30 + (k - ImGuiKey_0));
    if (k >= ImGuiKey_F1 && k <= ImGuiKey_F12) return raw(0x70 + (k - ImGuiKey_F1));
    switch (k) {
    case ImGuiKey_DownArrow: return KeyCode::named(KeyKind::Down);
    case ImGuiKey_LeftArrow: return KeyCode::named(KeyKind::Left);
    case ImGuiKey_RightArrow: return KeyCode::named(KeyKind::Right);
    case ImGuiKey_UpArrow: return KeyCode::named(KeyKind::Up);
    case ImGuiKey_Escape: return KeyCode::named(KeyKind::Escape);
    case ImGuiKey_Tab: return KeyCode::named(KeyKind::Tab);
    case ImGuiKey_Backspace: return KeyCode::named(KeyKind::Backspace);
    case ImGuiKey_Enter: case ImGuiKey_KeypadEnter: return KeyCode::named(KeyKind::Enter);
    case ImGuiKey_Delete: return KeyCode::named(KeyKind::Delete);
    case ImGuiKey_LeftShift: case ImGuiKey_RightShift: return KeyCode::named(KeyKind::Shift);
    case ImGuiKey_LeftCtrl: case ImGuiKey_RightCtrl: return KeyCode::named(KeyKind::Ctrl);
    case ImGuiKey_LeftAlt: case ImGuiKey_RightAlt: return KeyCode::named(KeyKind::Alt);
    case ImGuiKey_LeftSuper: case ImGuiKey_RightSuper: return KeyCode::named(KeyKind::Meta);
    // Space gets a code, but viewer_canvas_commands counts it as a character key, so it is sent as
    // a key only with Ctrl or Alt held.
    case ImGuiKey_Space: return raw(0x20);
    case ImGuiKey_Insert: return raw(0x2D);
    case ImGuiKey_Home: return raw(0x24);
    case ImGuiKey_End: return raw(0x23);
    case ImGuiKey_PageUp: return raw(0x21);
    case ImGuiKey_PageDown: return raw(0x22);
    case ImGuiKey_CapsLock: return raw(0x14);
    case ImGuiKey_NumLock: return raw(0x90);
    case ImGuiKey_ScrollLock: return raw(0x91);
    case ImGuiKey_PrintScreen: return raw(0x2C);
    case ImGuiKey_Pause: return raw(0x13);
    case ImGuiKey_Menu: return raw(0x5D);
    // Any other key, punctuation included, yields nothing and on_key drops it, so punctuation
    // reaches the host only as text.
    default: return std::nullopt;
    }
}

// With Ctrl up this queues KeyDown Ctrl, KeyDown letter, KeyUp letter, KeyUp Ctrl; with Ctrl
// already down only the letter pair, leaving the forwarded Ctrl as it was.
void queue_shortcut_combo(std::vector<ViewerCommand>& out, uint16_t vk, bool ctrl_down) {
    const KeyCode ctrl = KeyCode::named(KeyKind::Ctrl), letter = KeyCode::raw(vk, 0);
    if (!ctrl_down) out.push_back(as_command(input::KeyDown{ctrl}));
    out.push_back(as_command(input::KeyDown{letter}));
    out.push_back(as_command(input::KeyUp{letter}));
    if (!ctrl_down) out.push_back(as_command(input::KeyUp{ctrl}));
}

std::vector<ViewerCommand> viewer_canvas_commands(App& app, const CanvasFrame& f) {
    std::vector<ViewerCommand> out;
    // Returns before touching App, so a view-only frame leaves even the focus and pointer memory
    // as they were.
    if (f.access_mode != AccessMode::FullControl) return out;

    // Focus loss: release what the host still holds, before this frame's events.
    if (!f.focused && app.window_focused) {
        // Buttons are released at the last pointer position sent, or at the centre when none was
        // ever recorded.
        const auto [px, py] = app.last_pointer.value_or(std::pair{0.5f, 0.5f});
        for (std::size_t i = 0; i < MOUSE_BUTTON_COUNT; ++i) {
            if (!app.buttons_held[i]) continue;
            app.buttons_held[i] = false;
            out.push_back(as_command(input::MouseUp{static_cast<MouseButton>(i), px, py}));
        }
        // ReleaseAll follows the per-button releases; clearing the character-key record means a
        // later unmodified release of those keys is dropped like any text key.
        out.push_back(as_command(input::ReleaseAll{}));
        app.character_keys_down.reset();
    }
    // Stored each frame so the release block above runs once, on the frame where focus goes from
    // true to false.
    app.window_focused = f.focused;

    // With the SAS notice open or a window widget holding keyboard focus, every keyboard event is
    // ignored, while pointer and wheel events still pass.
    const bool keyboard = !app.sas_notice_open && !f.keyboard_taken;
    // First pass: mark which shortcuts arrived as clipboard events this frame, so on_key can
    // swallow the raw key events of the same press; a Paste with own_key is not marked because its
    // key events do the pasting.
    std::array<bool, 3> in_frame{};
    if (keyboard)
        for (const auto& e : f.events) {
            if (std::holds_alternative<recorded::Copy>(e)) in_frame[COPY] = true;
            if (std::holds_alternative<recorded::Cut>(e)) in_frame[CUT] = true;
            if (auto* p = std::get_if<recorded::Paste>(&e); p && !p->own_key) in_frame[PASTE] = true;
        }

    auto on_key = [&](const recorded::Key& k, bool types_text) {
        const bool modified = k.ctrl || k.alt;  // Shift alone, or the Windows key, does not count
        if (auto combo = shortcut_of(k.key)) {
            // The shortcut was already sent as a combo from its Copy, Cut or Paste event, so the
            // raw key is swallowed and its release clears the held mark.
            if (in_frame[*combo] && modified) {
                if (!k.pressed) app.combo_keys_held[*combo] = false;
                return;
            }
            // Release of a letter whose combo was synthesized in an earlier frame: the host
            // already got its KeyUp, so this one is dropped and the mark cleared.
            if (!k.pressed && app.combo_keys_held[*combo]) {
                app.combo_keys_held[*combo] = false;
                return;
            }
        }
        auto code = remote_key(k.key);
        if (!code) return;
        if (is_character_key(k.key)) {
            // Its character arrives as text; but a key that went down as a key
            // (with Ctrl or Alt) goes up as one, also after Ctrl or Alt was let go.
            if (!modified && (k.pressed || !app.character_keys_down[code->vk])) return;
            // AltGr reports Ctrl+Alt: a key whose press typed a character is
            // sent as that character only.
            if (k.pressed && types_text) return;
            // Records that the key went down as a key, so its release is forwarded later even when
            // no modifier is still held.
            app.character_keys_down[code->vk] = k.pressed;
        }
        if (k.pressed) out.push_back(as_command(input::KeyDown{*code}));
        else out.push_back(as_command(input::KeyUp{*code}));
    };

    // Indexed loop so a Key event can look at the event after it.
    for (std::size_t i = 0; i < f.events.size(); ++i) {
        const RecordedEvent& ev = f.events[i];
        std::visit(Overloaded{
                       [&](const recorded::Copy&) {
                           if (!keyboard) return;
                           queue_shortcut_combo(out, VK_C, f.ctrl_down);
                           app.combo_keys_held[COPY] = true;
                       },
                       [&](const recorded::Cut&) {
                           if (!keyboard) return;
                           queue_shortcut_combo(out, VK_X, f.ctrl_down);
                           app.combo_keys_held[CUT] = true;
                       },
                       [&](const recorded::Paste& p) {
                           if (!keyboard) return;
                           // The clipboard text is queued before the Ctrl+V keys, so it precedes
                           // them on the host.
                           if (f.clipboard_sync && !p.text.empty()) out.push_back(viewer_cmd::ClipboardText{p.text});
                           if (p.own_key) return;  // the key that follows pastes
                           queue_shortcut_combo(out, VK_V, f.ctrl_down);
                           app.combo_keys_held[PASTE] = true;
                       },
                       [&](const recorded::Text& t) {
                           if (keyboard && !t.text.empty()) out.push_back(as_command(input::UnicodeText{t.text}));
                       },
                       [&](const recorded::Key& k) {
                           if (!keyboard) return;
                           // A key counts as having typed text only when the very next event is
                           // Text.
                           const bool types_text =
                               i + 1 < f.events.size() && std::holds_alternative<recorded::Text>(f.events[i + 1]);
                           on_key(k, types_text);
                       },
                       [&](const recorded::PointerMoved& m) {
                           // Moves outside the picture are dropped, and a move to the same
                           // normalised point as the last one sent is not repeated.
                           if (!f.image.contains(m.x, m.y)) return;
                           const auto p = normalise_in(f.image, m.x, m.y);
                           if (app.last_pointer == p) return;
                           app.last_pointer = p;
                           out.push_back(as_command(input::MouseMove{p.first, p.second}));
                       },
                       [&](const recorded::PointerButton& b) {
                           // The MouseButton value indexes buttons_held, so each value
                           // remote_button returns must be below MOUSE_BUTTON_COUNT.
                           const auto idx = static_cast<std::size_t>(remote_button(b.button));
                           const auto p = normalise_in(f.image, b.x, b.y);
                           if (b.pressed) {
                               // Only a press on the picture itself: not one on a
                               // menu, list or dialog that lies over it.
                               if (!f.canvas_hovered || !f.image.contains(b.x, b.y)) return;
                               app.buttons_held[idx] = true;
                               app.last_pointer = p;
                               out.push_back(as_command(input::MouseDown{remote_button(b.button), p.first, p.second}));
                           } else {
                               // A release is still sent outside the picture when its press was
                               // forwarded, with normalise_in clamping it to the nearest edge; an
                               // outside release of a button not held is dropped.
                               if (!app.buttons_held[idx] && !f.image.contains(b.x, b.y)) return;
                               app.buttons_held[idx] = false;
                               app.last_pointer = p;
                               out.push_back(as_command(input::MouseUp{remote_button(b.button), p.first, p.second}));
                           }
                       },
                       [&](const recorded::Wheel& w) {
                           // The wheel needs the canvas hovered; deltas that round to zero on both
                           // axes send nothing, e.g. 0.1 points gives 0.3, rounded to 0.
                           if (!f.canvas_hovered) return;
                           const int32_t dx = wheel_units(w.dx, w.unit), dy = wheel_units(w.dy, w.unit);
                           if (dx == 0 && dy == 0) return;
                           out.push_back(as_command(input::MouseWheel{dx, dy}));
                       },
                   },
                   ev);
    }
    return out;
}

}  // namespace norva
