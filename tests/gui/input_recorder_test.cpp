#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/input_recorder.hpp"
#include "proto/overloaded.hpp"

namespace norva {
namespace {

std::string describe(const RecordedEvent& e) {
    return std::visit(
        Overloaded{
            [](const recorded::Copy&) { return std::string("copy"); },
            [](const recorded::Cut&) { return std::string("cut"); },
            [](const recorded::Paste& p) { return "paste:" + p.text; },
            [](const recorded::Text& t) { return "text:" + t.text; },
            [](const recorded::Key& k) {
                return std::string(k.pressed ? "down:" : "up:") + ImGui::GetKeyName(k.key) + (k.ctrl ? "+ctrl" : "") +
                       (k.shift ? "+shift" : "");
            },
            [](const recorded::PointerMoved& m) { return "move:" + std::to_string(int(m.x)) + "," + std::to_string(int(m.y)); },
            [](const recorded::PointerButton& b) {
                return std::string(b.pressed ? "press:" : "release:") + std::to_string(int(b.button)) + "@" +
                       std::to_string(int(b.x)) + "," + std::to_string(int(b.y));
            },
            [](const recorded::Wheel& w) { return "wheel:" + std::to_string(int(w.dx)) + "," + std::to_string(int(w.dy)); },
        },
        e);
}

std::vector<std::string> describe_all(std::vector<RecordedEvent> events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

TEST(RecordedKey, LettersAndDigitsFollowTheLayoutOtherKeysTheirPosition) {
    struct Case {
        int glfw_key;
        const char* name;
        ImGuiKey expected;
    };
    const Case cases[] = {
        {GLFW_KEY_Q, "a", ImGuiKey_A},  // AZERTY: the key at the US Q position types a
        {GLFW_KEY_Z, "y", ImGuiKey_Y},  // QWERTZ
        {GLFW_KEY_C, "c", ImGuiKey_C},
        {GLFW_KEY_1, "&", ImGuiKey_None},  // AZERTY's top row types punctuation
        {GLFW_KEY_1, "1", ImGuiKey_1},
        {GLFW_KEY_A, nullptr, ImGuiKey_A},  // no layout name: by position
        {GLFW_KEY_SEMICOLON, ";", ImGuiKey_Semicolon},
        {GLFW_KEY_SPACE, nullptr, ImGuiKey_Space},
        {GLFW_KEY_F5, nullptr, ImGuiKey_F5},
        {GLFW_KEY_F13, nullptr, ImGuiKey_F13},
        {GLFW_KEY_ENTER, nullptr, ImGuiKey_Enter},
        {GLFW_KEY_RIGHT_SUPER, nullptr, ImGuiKey_RightSuper},
        {GLFW_KEY_PRINT_SCREEN, nullptr, ImGuiKey_PrintScreen},
        {GLFW_KEY_WORLD_1, nullptr, ImGuiKey_None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recorded_key(c.glfw_key, c.name), c.expected) << c.glfw_key << " " << (c.name ? c.name : "-");
}

TEST(InputRecorder, EventTable) {
    // The toolkit's key names need a context.
    ImGuiContext* ctx = ImGui::CreateContext();
    struct Destroy {
        ImGuiContext* c;
        ~Destroy() { ImGui::DestroyContext(c); }
    } destroy{ctx};
    using V = std::vector<std::string>;
    const KeyMods none{}, ctrl{true, false, false, false}, shift{false, false, true, false};
    struct Case {
        const char* what;
        std::function<void(InputRecorder&)> feed;
        V expected;
    };
    const Case cases[] = {
        {"ctrl+c gives the copy shortcut before its key",
         [&](InputRecorder& r) {
             r.on_key(ImGuiKey_LeftCtrl, true, ctrl);
             r.on_key(ImGuiKey_C, true, ctrl);
             r.on_key(ImGuiKey_C, false, ctrl);
         },
         {"down:LeftCtrl+ctrl", "copy", "down:C+ctrl", "up:C+ctrl"}},
        {"shift+insert pastes the clipboard, shift+delete cuts, ctrl+insert copies",
         [&](InputRecorder& r) {
             r.on_key(ImGuiKey_Insert, true, shift);
             r.on_key(ImGuiKey_Delete, true, shift);
             r.on_key(ImGuiKey_Insert, true, ctrl);
         },
         {"paste:clip", "down:Insert+shift", "cut", "down:Delete+shift", "copy", "down:Insert+ctrl"}},
        {"ctrl+shift+v is no paste", [&](InputRecorder& r) { r.on_key(ImGuiKey_V, true, KeyMods{true, false, true, false}); },
         {"down:V+ctrl+shift"}},
        {"characters of a frame form one text; control characters are dropped",
         [&](InputRecorder& r) {
             r.on_char(U'h');
             r.on_char(U'\u00e9');
             r.on_char(U'\t');
             r.on_char(U'\U0001F600');
         },
         {"text:h\xC3\xA9\xF0\x9F\x98\x80"}},
        {"buttons are at the last pointer position",
         [&](InputRecorder& r) {
             r.on_pointer(10, 20);
             r.on_button(recorded::Button::Secondary, true);
             r.on_pointer(30, 40);
             r.on_button(recorded::Button::Secondary, false);
         },
         {"move:10,20", "press:1@10,20", "move:30,40", "release:1@30,40"}},
        {"releases made up after focus loss are dropped until the next press",
         [&](InputRecorder& r) {
             r.on_key(ImGuiKey_LeftAlt, true, KeyMods{false, true, false, false});
             r.on_button(recorded::Button::Primary, true);
             r.on_focus(false);
             r.on_key(ImGuiKey_LeftAlt, false, none);
             r.on_button(recorded::Button::Primary, false);
             r.on_focus(true);
             r.on_key(ImGuiKey_Tab, true, none);
             r.on_key(ImGuiKey_Tab, false, none);
         },
         {"down:LeftAlt", "press:0@0,0", "down:Tab", "up:Tab"}},
        {"a wheel of zero is nothing", [&](InputRecorder& r) {
             r.on_wheel(0, 0);
             r.on_wheel(0, 1);
         },
         {"wheel:0,1"}},
    };
    for (const auto& c : cases) {
        InputRecorder r([] { return std::optional<std::string>("clip"); });
        c.feed(r);
        EXPECT_EQ(describe_all(r.take()), c.expected) << c.what;
        EXPECT_TRUE(r.take().empty()) << c.what;
    }
}

}  // namespace
}  // namespace norva
