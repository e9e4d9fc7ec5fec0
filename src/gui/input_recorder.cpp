/*
 * Turns GLFW window input into recorded events: recorded_key maps a GLFW key code to a toolkit key
 * with the keyboard layout's help, and InputRecorder collects keys, text, pointer moves, buttons
 * and wheel steps in one queue that take empties. Ctrl+C, Ctrl+X and Ctrl+V or Shift+Insert add
 * Copy, Cut and Paste events ahead of the key itself, the paste carrying the local clipboard's
 * text. Once focus is lost, key and button releases are dropped until focus returns or a press or
 * a character arrives, and consecutive characters merge into one Text event.
 */
#include "gui/input_recorder.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include <GLFW/glfw3.h>

namespace norva {

namespace {

// Writes one code point as 1 to 4 UTF-8 bytes; U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and
// 0x80|(0xE9&0x3F) = 0xA9. on_char passes only scalar values, with surrogates and values above
// 0x10FFFF filtered out.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The letter (lower case) or digit that a key name of one ASCII character is.
std::optional<char> letter_or_digit(const char* name) {
    // Only a name of exactly one byte counts; null, empty and longer names, a non-ASCII letter
    // among them, give none.
    if (name == nullptr || name[0] == '\0' || name[1] != '\0') return std::nullopt;
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return c;
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') return c;
    return std::nullopt;
}

// The toolkit key of a letter (lower case) or digit.
ImGuiKey key_of(char c) {
    // Expects a lower-case letter or a digit, and relies on the toolkit's 0 to 9 and A to Z keys
    // being consecutive.
    if (c >= '0' && c <= '9') return static_cast<ImGuiKey>(ImGuiKey_0 + (c - '0'));
    return static_cast<ImGuiKey>(ImGuiKey_A + (c - 'a'));
}

// Whether some key of the main block types `c` (a letter or digit).
bool layout_types(const KeyNames& layout, char c) {
    // Punctuation keys are checked as well because a layout may put a letter or digit on one of
    // them.
    static constexpr int PUNCTUATION_KEYS[] = {
        GLFW_KEY_APOSTROPHE, GLFW_KEY_COMMA,        GLFW_KEY_MINUS,     GLFW_KEY_PERIOD,
        GLFW_KEY_SLASH,      GLFW_KEY_SEMICOLON,    GLFW_KEY_EQUAL,     GLFW_KEY_LEFT_BRACKET,
        GLFW_KEY_BACKSLASH,  GLFW_KEY_RIGHT_BRACKET, GLFW_KEY_GRAVE_ACCENT};
    // True only when the key's name is exactly that one character, lower-cased.
    auto types_c = [&](int k) { return letter_or_digit(layout(k)) == c; };
    for (int k = GLFW_KEY_0; k <= GLFW_KEY_9; ++k)
        if (types_c(k)) return true;
    for (int k = GLFW_KEY_A; k <= GLFW_KEY_Z; ++k)
        if (types_c(k)) return true;
    return std::any_of(std::begin(PUNCTUATION_KEYS), std::end(PUNCTUATION_KEYS), types_c);
}

}  // namespace

ImGuiKey recorded_key(int k, const KeyNames& layout) {
    // Without a layout function the name is null and every key maps by position.
    const char* name = layout ? layout(k) : nullptr;
    // Printable keys: the layout decides which letter or digit they are.
    if (auto c = letter_or_digit(name)) return key_of(*c);
    // Function and keypad digit keys map by offset, which relies on both ranges being consecutive
    // in both enums.
    if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F24) return static_cast<ImGuiKey>(ImGuiKey_F1 + (k - GLFW_KEY_F1));
    if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9) return static_cast<ImGuiKey>(ImGuiKey_Keypad0 + (k - GLFW_KEY_KP_0));
    // Letter and digit positions that type no letter or digit here (a
    // non-Latin letter, punctuation, a dead key): by position, so that
    // Ctrl+C or Ctrl+1 still work, unless another key types it.
    if ((k >= GLFW_KEY_A && k <= GLFW_KEY_Z) || (k >= GLFW_KEY_0 && k <= GLFW_KEY_9)) {
        const char c = static_cast<char>(k >= GLFW_KEY_A ? 'a' + (k - GLFW_KEY_A) : '0' + (k - GLFW_KEY_0));
        // A position named by a non-Latin letter maps to ImGuiKey_C if no key of the layout types
        // 'c'; if one does, this key gives None so that two keys never both become C.
        if (name == nullptr || !layout_types(layout, c)) return key_of(c);
        return ImGuiKey_None;
    }
    // The remaining keys have fixed meanings whatever the layout; any other key gives None.
    switch (k) {
    case GLFW_KEY_SPACE: return ImGuiKey_Space;
    case GLFW_KEY_APOSTROPHE: return ImGuiKey_Apostrophe;
    case GLFW_KEY_COMMA: return ImGuiKey_Comma;
    case GLFW_KEY_MINUS: return ImGuiKey_Minus;
    case GLFW_KEY_PERIOD: return ImGuiKey_Period;
    case GLFW_KEY_SLASH: return ImGuiKey_Slash;
    case GLFW_KEY_SEMICOLON: return ImGuiKey_Semicolon;
    case GLFW_KEY_EQUAL: return ImGuiKey_Equal;
    case GLFW_KEY_LEFT_BRACKET: return ImGuiKey_LeftBracket;
    case GLFW_KEY_BACKSLASH: return ImGuiKey_Backslash;
    case GLFW_KEY_RIGHT_BRACKET: return ImGuiKey_RightBracket;
    case GLFW_KEY_GRAVE_ACCENT: return ImGuiKey_GraveAccent;
    case GLFW_KEY_ESCAPE: return ImGuiKey_Escape;
    case GLFW_KEY_ENTER: return ImGuiKey_Enter;
    case GLFW_KEY_KP_ENTER: return ImGuiKey_KeypadEnter;
    case GLFW_KEY_TAB: return ImGuiKey_Tab;
    case GLFW_KEY_BACKSPACE: return ImGuiKey_Backspace;
    case GLFW_KEY_INSERT: return ImGuiKey_Insert;
    case GLFW_KEY_DELETE: return ImGuiKey_Delete;
    case GLFW_KEY_RIGHT: return ImGuiKey_RightArrow;
    case GLFW_KEY_LEFT: return ImGuiKey_LeftArrow;
    case GLFW_KEY_DOWN: return ImGuiKey_DownArrow;
    case GLFW_KEY_UP: return ImGuiKey_UpArrow;
    case GLFW_KEY_PAGE_UP: return ImGuiKey_PageUp;
    case GLFW_KEY_PAGE_DOWN: return ImGuiKey_PageDown;
    case GLFW_KEY_HOME: return ImGuiKey_Home;
    case GLFW_KEY_END: return ImGuiKey_End;
    case GLFW_KEY_CAPS_LOCK: return ImGuiKey_CapsLock;
    case GLFW_KEY_SCROLL_LOCK: return ImGuiKey_ScrollLock;
    case GLFW_KEY_NUM_LOCK: return ImGuiKey_NumLock;
    case GLFW_KEY_PRINT_SCREEN: return ImGuiKey_PrintScreen;
    case GLFW_KEY_PAUSE: return ImGuiKey_Pause;
    case GLFW_KEY_LEFT_SHIFT: return ImGuiKey_LeftShift;
    case GLFW_KEY_LEFT_CONTROL: return ImGuiKey_LeftCtrl;
    case GLFW_KEY_LEFT_ALT: return ImGuiKey_LeftAlt;
    case GLFW_KEY_LEFT_SUPER: return ImGuiKey_LeftSuper;
    case GLFW_KEY_RIGHT_SHIFT: return ImGuiKey_RightShift;
    case GLFW_KEY_RIGHT_CONTROL: return ImGuiKey_RightCtrl;
    case GLFW_KEY_RIGHT_ALT: return ImGuiKey_RightAlt;
    case GLFW_KEY_RIGHT_SUPER: return ImGuiKey_RightSuper;
    case GLFW_KEY_MENU: return ImGuiKey_Menu;
    default: return ImGuiKey_None;
    }
}

void InputRecorder::on_key(ImGuiKey key, bool pressed, KeyMods m) {
    // A release while dropping is not recorded at all, not even as a key.
    if (!pressed && dropping_releases_) return;
    if (pressed) {
        dropping_releases_ = false;
        // Alt and Shift must be up for the Ctrl shortcuts; Super is not checked.
        const bool ctrl_only = m.ctrl && !m.alt && !m.shift;
        const bool shift_only = m.shift && !m.ctrl && !m.alt;
        const bool shift_insert = shift_only && key == ImGuiKey_Insert;
        if (ctrl_only && key == ImGuiKey_C) {
            events_.emplace_back(recorded::Copy{});
        } else if (ctrl_only && key == ImGuiKey_X) {
            events_.emplace_back(recorded::Cut{});
        } else if ((ctrl_only && key == ImGuiKey_V) || shift_insert) {
            // Without a clipboard reader, or when it yields nothing, the paste carries empty text.
            std::string text;
            if (read_clipboard_)
                if (auto t = read_clipboard_()) text = std::move(*t);
            events_.emplace_back(recorded::Paste{std::move(text), shift_insert});
        }
    }
    // A key without a toolkit name is not recorded, though its press has already ended the
    // dropping of releases and may have added nothing else.
    if (key == ImGuiKey_None) return;
    events_.emplace_back(recorded::Key{key, pressed, m.ctrl, m.alt, m.shift, m.super});
}

void InputRecorder::on_char(char32_t c) {
    dropping_releases_ = false;
    // Control characters, DEL, values beyond Unicode and surrogates are dropped, after the
    // dropping of releases has ended.
    if (c < 0x20 || c == 0x7F || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
    // Characters of one frame go out as one text, as typed.
    if (!events_.empty())
        if (auto* t = std::get_if<recorded::Text>(&events_.back())) {
            append_utf8(t->text, c);
            return;
        }
    recorded::Text t;
    append_utf8(t.text, c);
    events_.emplace_back(std::move(t));
}

void InputRecorder::on_pointer(float x, float y) {
    // Kept so that later button events carry the last pointer position.
    x_ = x;
    y_ = y;
    events_.emplace_back(recorded::PointerMoved{x, y});
}

void InputRecorder::on_button(recorded::Button b, bool pressed) {
    if (!pressed && dropping_releases_) return;
    if (pressed) dropping_releases_ = false;
    events_.emplace_back(recorded::PointerButton{x_, y_, b, pressed});
}

void InputRecorder::on_wheel(float dx, float dy) {
    // A zero step is dropped; every wheel event is in lines.
    if (dx == 0 && dy == 0) return;
    events_.emplace_back(recorded::Wheel{recorded::WheelUnit::Lines, dx, dy});
}

// Losing focus starts dropping releases, regaining it stops.
void InputRecorder::on_focus(bool focused) { dropping_releases_ = !focused; }

std::vector<RecordedEvent> InputRecorder::take() {
    std::vector<RecordedEvent> out;
    // The swap leaves the queue empty and hands over its contents without copying them.
    out.swap(events_);
    return out;
}

}  // namespace norva
