// The window's input as one ordered list per frame, as the remote-screen
// canvas needs it: shortcuts, text, keys, pointer and wheel. Letters and
// digits follow the keyboard layout, not the US key positions, where the
// layout types them (a Cyrillic layout's keys go by position); the key and
// button releases that the window system makes up after focus loss are
// dropped (the canvas releases everything itself then).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <imgui.h>

namespace norva {

namespace recorded {
struct Copy {};
struct Cut {};
struct Paste {
    std::string text;  // the local clipboard's text
    // Made by a key that pastes by itself (Shift+Insert): that key goes on
    // to the host as it is, and the paste only brings the text ahead of it.
    bool own_key = false;
};
struct Text {
    std::string text;
};
struct Key {
    ImGuiKey key = ImGuiKey_None;
    bool pressed = false;
    bool ctrl = false, alt = false, shift = false, super = false;
};
struct PointerMoved {
    float x = 0, y = 0;  // window points
};
enum class Button { Primary, Secondary, Middle, Extra1, Extra2 };
struct PointerButton {
    float x = 0, y = 0;
    Button button = Button::Primary;
    bool pressed = false;
};
enum class WheelUnit { Points, Lines, Pages };
struct Wheel {
    WheelUnit unit = WheelUnit::Lines;
    float dx = 0, dy = 0;  // positive dy: away from the user
};
}  // namespace recorded

using RecordedEvent = std::variant<recorded::Copy, recorded::Cut, recorded::Paste, recorded::Text, recorded::Key,
                                   recorded::PointerMoved, recorded::PointerButton, recorded::Wheel>;

// Modifier keys held at an event.
struct KeyMods {
    bool ctrl = false, alt = false, shift = false, super = false;
};

// The keyboard layout's text for a native key (GLFW's key name), null when
// it has none.
using KeyNames = std::function<const char*(int glfw_key)>;

// The toolkit key of a native key (GLFW_KEY_*, a US key position). A key
// whose layout text is a letter or digit is that letter or digit. A letter
// or digit position whose text is something else (a Cyrillic letter, the
// punctuation of AZERTY's top row) or nothing is mapped by its position,
// unless the layout types that letter or digit on a key of its own.
// Other keys go by position; ImGuiKey_None for unknown keys.
ImGuiKey recorded_key(int glfw_key, const KeyNames& layout);

// Collects the events of one frame from the window system's callbacks.
class InputRecorder {
public:
    // Reads the local clipboard for a paste shortcut.
    explicit InputRecorder(std::function<std::optional<std::string>()> read_clipboard = {})
        : read_clipboard_(std::move(read_clipboard)) {}

    // `key` is already mapped (recorded_key). A press of Ctrl+C also records
    // Copy, Ctrl+X Cut, Ctrl+V Paste and Shift+Insert a Paste of its own key,
    // each before the key event; repeats count as presses. Ctrl+Insert and
    // Shift+Delete are only keys.
    void on_key(ImGuiKey key, bool pressed, KeyMods mods);
    void on_char(char32_t c);
    void on_pointer(float x, float y);
    void on_button(recorded::Button b, bool pressed);
    void on_wheel(float dx, float dy);
    // Focus lost: the releases that follow at once are the window system's
    // own and are dropped until the next press, character or focus gain.
    void on_focus(bool focused);

    // The events since the last call, in order.
    std::vector<RecordedEvent> take();

private:
    std::function<std::optional<std::string>()> read_clipboard_;
    std::vector<RecordedEvent> events_;
    float x_ = 0, y_ = 0;
    bool dropping_releases_ = false;
};

}  // namespace norva
