/*
 * Checks two parts of the input recorder with tables of cases. recorded_key gets a GLFW key code
 * and a KeyNames callback built from a Layout map, and must return the toolkit key it stands for.
 * Each InputRecorder case builds a fresh recorder with a clipboard reader, feeds it calls to
 * on_key, on_char, on_pointer, on_button, on_wheel and on_focus, and drains it with take().
 * describe turns each RecordedEvent into a short string, so a whole sequence compares as one
 * vector.
 */
#include <map>

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/input_recorder.hpp"
#include "proto/overloaded.hpp"

namespace norva {
namespace {

// One lambda handles each alternative. Coordinates and wheel steps are cut to int, so a move to
// (10.7, 20.2) reads move:10,20.
std::string describe(const RecordedEvent& e) {
    return std::visit(
        Overloaded{
            [](const recorded::Copy&) { return std::string("copy"); },
            [](const recorded::Cut&) { return std::string("cut"); },
            [](const recorded::Paste& p) { return "paste:" + p.text + (p.own_key ? " by its key" : ""); },
            [](const recorded::Text& t) { return "text:" + t.text; },
            [](const recorded::Key& k) {
                // ImGui::GetKeyName reads the current context, which is why EventTable creates
                // one. A ctrl+C press reads down:C+ctrl, and only ctrl and shift ever appear as
                // suffixes.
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

// Keeps the recorder's order, one string per event.
std::vector<std::string> describe_all(std::vector<RecordedEvent> events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

// A keyboard layout: the key name of each key of the main block.
using Layout = std::map<int, std::string>;

// Relies on GLFW's codes for A to Z and 0 to 9 being consecutive: GLFW_KEY_C is two past
// GLFW_KEY_A, so it maps to the one-character name c.
Layout us_layout() {
    Layout l;
    for (int k = GLFW_KEY_A; k <= GLFW_KEY_Z; ++k) l[k] = std::string(1, char('a' + (k - GLFW_KEY_A)));
    for (int k = GLFW_KEY_0; k <= GLFW_KEY_9; ++k) l[k] = std::string(1, char('0' + (k - GLFW_KEY_0)));
    const std::pair<int, const char*> punctuation[] = {
        {GLFW_KEY_APOSTROPHE, "'"}, {GLFW_KEY_COMMA, ","},        {GLFW_KEY_MINUS, "-"},
        {GLFW_KEY_PERIOD, "."},     {GLFW_KEY_SLASH, "/"},        {GLFW_KEY_SEMICOLON, ";"},
        {GLFW_KEY_EQUAL, "="},      {GLFW_KEY_LEFT_BRACKET, "["}, {GLFW_KEY_BACKSLASH, "\\"},
        {GLFW_KEY_RIGHT_BRACKET, "]"}, {GLFW_KEY_GRAVE_ACCENT, "`"}};
    // Eleven punctuation keys get their US characters. Any other key, such as space or the
    // function keys, has no entry and so no name.
    for (const auto& [k, name] : punctuation) l[k] = name;
    return l;
}

// The US layout with some keys typing something else.
Layout us_but(std::initializer_list<std::pair<const int, std::string>> changes) {
    // Entries in changes overwrite the US names and unlisted keys keep theirs, so us_but({})
    // equals us_layout().
    Layout l = us_layout();
    for (const auto& [k, name] : changes) l[k] = name;
    return l;
}

TEST(RecordedKey, LettersAndDigitsFollowTheLayoutOtherKeysTheirPosition) {
    // no_names has no entries, so its callback returns nullptr for every key and only the key's
    // position can decide.
    const Layout us = us_layout(), no_names{};
    // Swaps Q with A and W with Z, puts m on the US semicolon key and non-digit characters on two
    // digit keys.
    const Layout azerty = us_but({{GLFW_KEY_Q, "a"},
                                  {GLFW_KEY_A, "q"},
                                  {GLFW_KEY_W, "z"},
                                  {GLFW_KEY_Z, "w"},
                                  {GLFW_KEY_M, ","},
                                  {GLFW_KEY_SEMICOLON, "m"},
                                  {GLFW_KEY_1, "&"},
                                  {GLFW_KEY_2, "\xC3\xA9"}});  // é
    const Layout qwertz = us_but({{GLFW_KEY_Y, "z"}, {GLFW_KEY_Z, "y"}});
    // Russian: Cyrillic letters on the letter keys (A to Z), none of them Latin.
    Layout russian = us_but({{GLFW_KEY_SEMICOLON, "\xD0\xB6"}, {GLFW_KEY_PERIOD, "\xD1\x8E"}});
    // Twenty-six names indexed by k - GLFW_KEY_A in the loop below, so the array must keep one
    // entry per letter key.
    const char* const cyrillic[] = {"ф", "и", "с", "в", "у", "а", "п", "р", "ш", "о", "л", "д", "ь",
                                    "т", "щ", "з", "й", "к", "ы", "е", "г", "м", "ц", "ч", "н", "я"};
    for (int k = GLFW_KEY_A; k <= GLFW_KEY_Z; ++k) russian[k] = cyrillic[k - GLFW_KEY_A];
    // Greek: the Q key types a semicolon and no key types q.
    const Layout greek = us_but({{GLFW_KEY_Q, ";"}, {GLFW_KEY_C, "\xCF\x88"}, {GLFW_KEY_W, "\xCF\x82"}});
    // layout is a reference; the Layout locals above outlive the loop that reads the cases.
    struct Case {
        const char* what;
        const Layout& layout;
        int glfw_key;
        ImGuiKey expected;
    };
    // A letter key takes the Latin letter its layout types, so AZERTY Q gives A. It falls back to
    // its position when it types a non-Latin letter (Russian C) or a symbol whose letter no other
    // key types (Greek Q). It gives ImGuiKey_None when it types a symbol while its own letter sits
    // on another key (AZERTY M). Digit and other keys go by position whatever they type.
    const Case cases[] = {
        {"AZERTY: the key at the US Q position types a", azerty, GLFW_KEY_Q, ImGuiKey_A},
        {"QWERTZ", qwertz, GLFW_KEY_Z, ImGuiKey_Y},
        {"US", us, GLFW_KEY_C, ImGuiKey_C},
        {"AZERTY's top row types punctuation: its digit by position", azerty, GLFW_KEY_1, ImGuiKey_1},
        {"AZERTY's top row types accented letters: its digit by position", azerty, GLFW_KEY_2, ImGuiKey_2},
        {"AZERTY: the comma at the US M position is no M, that is typed elsewhere", azerty, GLFW_KEY_M, ImGuiKey_None},
        {"AZERTY m", azerty, GLFW_KEY_SEMICOLON, ImGuiKey_M},
        {"Russian: C by position", russian, GLFW_KEY_C, ImGuiKey_C},
        {"Russian: V by position", russian, GLFW_KEY_V, ImGuiKey_V},
        {"Russian digits", russian, GLFW_KEY_1, ImGuiKey_1},
        {"Greek: C by position", greek, GLFW_KEY_C, ImGuiKey_C},
        {"Greek: Q types punctuation, no key types q", greek, GLFW_KEY_Q, ImGuiKey_Q},
        {"no layout name: by position", no_names, GLFW_KEY_A, ImGuiKey_A},
        {"no layout name: digit by position", no_names, GLFW_KEY_7, ImGuiKey_7},
        {"punctuation", us, GLFW_KEY_SEMICOLON, ImGuiKey_Semicolon},
        {"Russian: a letter on a punctuation key is that key", russian, GLFW_KEY_SEMICOLON, ImGuiKey_Semicolon},
        {"space", no_names, GLFW_KEY_SPACE, ImGuiKey_Space},
        {"F5", us, GLFW_KEY_F5, ImGuiKey_F5},
        {"F13", us, GLFW_KEY_F13, ImGuiKey_F13},
        {"Enter", us, GLFW_KEY_ENTER, ImGuiKey_Enter},
        {"right super", us, GLFW_KEY_RIGHT_SUPER, ImGuiKey_RightSuper},
        {"Print Screen", us, GLFW_KEY_PRINT_SCREEN, ImGuiKey_PrintScreen},
        {"the international key", us, GLFW_KEY_WORLD_1, ImGuiKey_None},
    };
    for (const auto& c : cases) {
        // Built per case so each call sees that case's layout. The returned pointer points into
        // the map's string and stays valid while the layout lives.
        const KeyNames names = [&](int k) -> const char* {
            auto it = c.layout.find(k);
            return it == c.layout.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(recorded_key(c.glfw_key, names), c.expected) << c.what;
    }
}

// Each case feeds a fresh recorder and lists, in order, the events take() must return.
TEST(InputRecorder, EventTable) {
    // The toolkit's key names need a context.
    ImGuiContext* ctx = ImGui::CreateContext();
    // Destroys the context when the test's scope ends, after every case has run.
    struct Destroy {
        ImGuiContext* c;
        ~Destroy() { ImGui::DestroyContext(c); }
    } destroy{ctx};
    using V = std::vector<std::string>;
    // KeyMods holds four flags. ctrl sets the first and shift the third, matching the +ctrl and
    // +shift suffixes that describe prints.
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
             // The expected list puts copy before down:C, so a consumer sees the shortcut ahead of
             // its key. The release adds only up:C.
             r.on_key(ImGuiKey_C, true, ctrl);
             r.on_key(ImGuiKey_C, false, ctrl);
         },
         {"down:LeftCtrl+ctrl", "copy", "down:C+ctrl", "up:C+ctrl"}},
        {"shift+insert pastes by its own key; shift+delete and ctrl+insert are only keys",
         [&](InputRecorder& r) {
             // The paste comes ahead of the Insert down event, carries the reader's clip text and
             // is marked as made by its own key.
             r.on_key(ImGuiKey_Insert, true, shift);
             r.on_key(ImGuiKey_Delete, true, shift);
             r.on_key(ImGuiKey_Insert, true, ctrl);
         },
         {"paste:clip by its key", "down:Insert+shift", "down:Delete+shift", "down:Insert+ctrl"}},
        {"ctrl+v pastes through the shortcut",
         [&](InputRecorder& r) { r.on_key(ImGuiKey_V, true, ctrl); },
         {"paste:clip", "down:V+ctrl"}},
        {"ctrl+shift+v is no paste", [&](InputRecorder& r) { r.on_key(ImGuiKey_V, true, KeyMods{true, false, true, false}); },
         {"down:V+ctrl+shift"}},
        {"characters of a frame form one text; control characters are dropped",
         [&](InputRecorder& r) {
             // Four characters in one frame give one text event; the tab is dropped and the rest
             // are joined as UTF-8.
             r.on_char(U'h');
             r.on_char(U'\u00e9');
             r.on_char(U'\t');
             r.on_char(U'\U0001F600');
         },
         {"text:h\xC3\xA9\xF0\x9F\x98\x80"}},
        {"buttons are at the last pointer position",
         [&](InputRecorder& r) {
             // Each press or release is stamped with the position of the latest on_pointer call.
             r.on_pointer(10, 20);
             r.on_button(recorded::Button::Secondary, true);
             r.on_pointer(30, 40);
             r.on_button(recorded::Button::Secondary, false);
         },
         {"move:10,20", "press:1@10,20", "move:30,40", "release:1@30,40"}},
        {"releases made up after focus loss are dropped until the next press",
         [&](InputRecorder& r) {
             // The second KeyMods flag is set here, but describe shows only ctrl and shift, so
             // this reads plain down:LeftAlt.
             r.on_key(ImGuiKey_LeftAlt, true, KeyMods{false, true, false, false});
             r.on_button(recorded::Button::Primary, true);
             // While focus is lost, the alt and button releases are dropped, and Tab passes again
             // once focus returns. The press sits at 0,0 because no pointer position was fed.
             r.on_focus(false);
             r.on_key(ImGuiKey_LeftAlt, false, none);
             r.on_button(recorded::Button::Primary, false);
             r.on_focus(true);
             r.on_key(ImGuiKey_Tab, true, none);
             r.on_key(ImGuiKey_Tab, false, none);
         },
         {"down:LeftAlt", "press:0@0,0", "down:Tab", "up:Tab"}},
        {"a wheel of zero is nothing", [&](InputRecorder& r) {
             // A step of zero on both axes gives no event; 0,1 does.
             r.on_wheel(0, 0);
             r.on_wheel(0, 1);
         },
         {"wheel:0,1"}},
    };
    for (const auto& c : cases) {
        // The reader always yields clip, the text every paste case expects.
        InputRecorder r([] { return std::optional<std::string>("clip"); });
        c.feed(r);
        EXPECT_EQ(describe_all(r.take()), c.expected) << c.what;
        // take() drains the recorder, so a second call right after returns nothing.
        EXPECT_TRUE(r.take().empty()) << c.what;
    }
}

}  // namespace
}  // namespace norva
