// The canvas's input mapping as a pure function over a frame's events and
// the canvas's memory, and the picture's rectangle arithmetic.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gui/canvas_input.hpp"
#include "viewer_test_support.hpp"

namespace norva {
namespace {

using namespace recorded;
using test::command_text;

// The picture at 100..300 x 100..200: (200, 150) is its centre.
constexpr CanvasRect IMAGE{100, 100, 300, 200};

Key key(ImGuiKey k, bool pressed, bool ctrl = false, bool alt = false, bool shift = false) {
    return Key{k, pressed, ctrl, alt, shift, false};
}
// Builds pointer button events at canvas coordinates, pressed or not; the default Primary button
// is the one the expected command text calls "Left".
PointerButton press(float x, float y, Button b = Button::Primary) { return PointerButton{x, y, b, true}; }
PointerButton release(float x, float y, Button b = Button::Primary) { return PointerButton{x, y, b, false}; }

// One frame: its events and what the window reported around them.
struct Frame {
    std::vector<RecordedEvent> events;
    bool hovered = true;
    bool focused = true;
    // True in the text-entry case, where keys, text and paste are held back but the pointer press
    // still goes.
    bool keyboard_taken = false;
    // Set alongside Copy, Cut and Paste in the shortcut cases; a Copy with this false is sent
    // wrapped in its own Ctrl down and up.
    bool ctrl_down = false;
    bool clipboard_sync = true;
};

// One table row: the frames fed in order to a single App, every command they produce as text, and
// the canvas memory the App starts from. The access mode defaults to full control.
struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::string> expected;  // every frame's commands, in order
    AccessMode mode = AccessMode::FullControl;
    bool sas_notice_open = false;
    // Where a focus-loss release is sent; without it the releases land at the picture's centre,
    // 0.5,0.5.
    std::optional<std::pair<float, float>> last_pointer{};
    // Indexed by button; the case that sets indices 0 and 3 expects releases named Left and X1.
    std::array<bool, MOUSE_BUTTON_COUNT> buttons_held{};
};

// Seeds the App's memory from the case, then runs every frame through viewer_canvas_commands
// against the fixed IMAGE rectangle. Memory such as held keys and buttons carries from frame to
// frame, which the multi-frame cases depend on.
std::vector<std::string> run(const Case& c, App& app) {
    app.sas_notice_open = c.sas_notice_open;
    app.last_pointer = c.last_pointer;
    app.buttons_held = c.buttons_held;
    std::vector<std::string> out;
    for (const Frame& f : c.frames) {
        // The case's access mode is the same for all its frames; only the window flags change per
        // frame.
        CanvasFrame frame{f.events, IMAGE, f.hovered, f.focused, f.keyboard_taken, f.ctrl_down, f.clipboard_sync,
                          c.mode};
        for (const auto& cmd : viewer_canvas_commands(app, frame)) out.push_back(command_text(cmd));
    }
    return out;
}

TEST(CanvasInput, FrameEventsBecomeSessionCommands) {
    // A NaN wheel axis counts as zero: Wheel{Lines, NaN, 1} gives "wheel 0,120".
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    // Left (index 0) and X1 (index 3) held, the rest not.
    const std::array<bool, MOUSE_BUTTON_COUNT> left_and_x1{true, false, false, true, false};
    const Case cases[] = {
        {"view-only sends nothing, also on focus loss",
         {{{press(200, 150), PointerMoved{150, 150}, Text{"a"}, key(ImGuiKey_Enter, true), Wheel{WheelUnit::Lines, 0, 1},
            Copy{}}},
          {{}, true, false}},
         {},
         AccessMode::ViewOnly,
         false,
         std::nullopt,
         left_and_x1},
        {"focus loss releases held buttons at the last position, then everything, once",
         {{{}, true, false}, {{}, true, false}, {{}, true, true}},
         {"release Left 0.25,0.75", "release X1 0.25,0.75", "release all"},
         AccessMode::FullControl,
         false,
         std::pair{0.25f, 0.75f},
         left_and_x1},
        {"focus loss without a position releases at the centre",
         {{{}, true, false}},
         {"release Left 0.5,0.5", "release X1 0.5,0.5", "release all"},
         AccessMode::FullControl,
         false,
         std::nullopt,
         left_and_x1},
        {"the notice closes the keyboard gate; pointer input still goes",
         {{{Text{"a"}, key(ImGuiKey_F5, true), Copy{}, key(ImGuiKey_C, true, true), PointerMoved{200, 150}}}},
         {"move 0.5,0.5"},
         AccessMode::FullControl,
         true,
         std::nullopt,
         {}},
        {"a focused text entry closes the keyboard gate",
         {{{Paste{"x"}, Text{"a"}, key(ImGuiKey_Enter, true), press(200, 150)}, true, true, true}},
         {"press Left 0.5,0.5"}},
        {"Ctrl+C with Ctrl held: the letter's own press and release are swallowed",
         {{{key(ImGuiKey_LeftCtrl, true, true)}},
          {{Copy{}, key(ImGuiKey_C, true, true)}, true, true, false, true},
          {{key(ImGuiKey_C, false, true)}, true, true, false, true},
          {{key(ImGuiKey_LeftCtrl, false)}}},
         {"down Ctrl", "down Raw{0x43,0}", "up Raw{0x43,0}", "up Ctrl"}},
        {"Ctrl let go before C: the later C release is still swallowed",
         {{{key(ImGuiKey_LeftCtrl, true, true)}},
          {{Copy{}, key(ImGuiKey_C, true, true)}, true, true, false, true},
          {{key(ImGuiKey_LeftCtrl, false)}},
          {{key(ImGuiKey_C, false)}},
          {{key(ImGuiKey_C, false)}}},
         {"down Ctrl", "down Raw{0x43,0}", "up Raw{0x43,0}", "up Ctrl"}},
        {"a copy reported without Ctrl held (a Copy key) is wrapped in Ctrl",
         {{{Copy{}}}},
         {"down Ctrl", "down Raw{0x43,0}", "up Raw{0x43,0}", "up Ctrl"}},
        {"cut",
         {{{Cut{}, key(ImGuiKey_X, true, true)}, true, true, false, true}},
         {"down Raw{0x58,0}", "up Raw{0x58,0}"}},
        {"paste with sync on sends the viewer's text first",
         {{{Paste{"hello"}, key(ImGuiKey_V, true, true)}, true, true, false, true}},
         {"clipboard hello", "down Raw{0x56,0}", "up Raw{0x56,0}"}},
        {"paste with sync off sends only the keys",
         {{{Paste{"hello"}, key(ImGuiKey_V, true, true)}, true, true, false, true, false}},
         {"down Raw{0x56,0}", "up Raw{0x56,0}"}},
        {"paste of an empty clipboard sends only the keys",
         {{{Paste{""}, key(ImGuiKey_V, true, true)}, true, true, false, true}},
         {"down Raw{0x56,0}", "up Raw{0x56,0}"}},
        {"Shift+Insert pastes once: the viewer's text, then the key itself",
         {{{key(ImGuiKey_LeftShift, true, false, false, true)}},
          {{Paste{"hello", true}, key(ImGuiKey_Insert, true, false, false, true)}},
          {{key(ImGuiKey_Insert, false, false, false, true)}},
          {{key(ImGuiKey_LeftShift, false)}}},
         {"down Shift", "clipboard hello", "down Raw{0x2d,0}", "up Raw{0x2d,0}", "up Shift"}},
        {"a V pressed with Ctrl+Shift right after Shift+Insert goes down and up",
         {{{Paste{"hello", true}, key(ImGuiKey_Insert, true, false, false, true),
            key(ImGuiKey_Insert, false, false, false, true), key(ImGuiKey_V, true, true, false, true)},
           true, true, false, true},
          {{key(ImGuiKey_V, false, true, false, true)}, true, true, false, true}},
         {"clipboard hello", "down Raw{0x2d,0}", "up Raw{0x2d,0}", "down Raw{0x56,0}", "up Raw{0x56,0}"}},
        {"typing a letter is text only",
         {{{key(ImGuiKey_A, true), Text{"a"}}}, {{key(ImGuiKey_A, false)}}},
         {"text a"}},
        {"Shift+A: the capital letter as text, Shift as keys",
         {{{key(ImGuiKey_LeftShift, true, false, false, true), key(ImGuiKey_A, true, false, false, true), Text{"A"},
            key(ImGuiKey_A, false, false, false, true), key(ImGuiKey_LeftShift, false)}}},
         {"down Shift", "text A", "up Shift"}},
        {"Ctrl+A goes as keys",
         {{{key(ImGuiKey_LeftCtrl, true, true)}},
          {{key(ImGuiKey_A, true, true)}},
          {{key(ImGuiKey_A, false, true)}},
          {{key(ImGuiKey_LeftCtrl, false)}}},
         {"down Ctrl", "down Raw{0x41,0}", "up Raw{0x41,0}", "up Ctrl"}},
        {"Ctrl let go before A or Space: their releases still go, a later plain A is text only",
         {{{key(ImGuiKey_LeftCtrl, true, true), key(ImGuiKey_A, true, true), key(ImGuiKey_Space, true, true)}},
          {{key(ImGuiKey_LeftCtrl, false)}},
          {{key(ImGuiKey_A, false), key(ImGuiKey_Space, false)}},
          {{key(ImGuiKey_A, true), Text{"a"}, key(ImGuiKey_A, false)}}},
         {"down Ctrl", "down Raw{0x41,0}", "down Raw{0x20,0}", "up Ctrl", "up Raw{0x41,0}", "up Raw{0x20,0}",
          "text a"}},
        {"after focus loss released everything, a plain A's release is not sent again",
         {{{key(ImGuiKey_LeftCtrl, true, true), key(ImGuiKey_A, true, true)}},
          {{}, true, false},
          {{key(ImGuiKey_A, true), Text{"a"}, key(ImGuiKey_A, false)}}},
         {"down Ctrl", "down Raw{0x41,0}", "release all", "text a"}},
        {"Space alone is text, Ctrl+Space a key; Ctrl with punctuation nothing",
         {{{key(ImGuiKey_Space, true), Text{" "}, key(ImGuiKey_Space, true, true), key(ImGuiKey_Comma, true, true)}}},
         {"text  ", "down Raw{0x20,0}"}},
        {"a repeating key goes down each time; F13 and unmapped keys send nothing",
         {{{key(ImGuiKey_Delete, true), key(ImGuiKey_Delete, true), key(ImGuiKey_F13, true),
            key(ImGuiKey_AppBack, true), key(ImGuiKey_F12, true), key(ImGuiKey_Menu, true)}}},
         {"down Delete", "down Delete", "down Raw{0x7b,0}", "down Raw{0x5d,0}"}},
        {"AltGr (Ctrl+Alt) text goes as the character only, never also as a key",
         {{{key(ImGuiKey_LeftCtrl, true, true, true), key(ImGuiKey_RightAlt, true, true, true),
            key(ImGuiKey_Q, true, true, true), Text{"@"}, key(ImGuiKey_E, true, true, true), Text{"\xE2\x82\xAC"}}},
          {{key(ImGuiKey_Q, true, true, true)}}},  // Ctrl+Alt+Q that types nothing is a shortcut
         {"down Ctrl", "down Alt", "text @", "text \xE2\x82\xAC", "down Raw{0x51,0}"}},
        {"moves: inside only, de-duplicated, the edges included",
         {{{PointerMoved{200, 150}, PointerMoved{200, 150}, PointerMoved{50, 150}, PointerMoved{300, 200},
            PointerMoved{301, 200}}}},
         {"move 0.5,0.5", "move 1,1"}},
        {"a move to the point of the last press sends nothing",
         {{{press(150, 125), PointerMoved{150, 125}, release(150, 125), PointerMoved{150, 125}}}},
         {"press Left 0.25,0.25", "release Left 0.25,0.25"}},
        {"presses outside the picture or over a widget on top are not sent",
         {{{press(99, 150), press(200, 150, Button::Secondary)}, false}, {{release(200, 150, Button::Middle)}, false}},
         {"release Middle 0.5,0.5"}},
        {"a release outside the picture after a press on it lands on the edge",
         {{{press(200, 150, Button::Extra2)}}, {{release(40, 500, Button::Extra2)}, false}},
         {"press X2 0.5,0.5", "release X2 0,1"}},
        {"wheel: units, rounding half away from zero, NaN and saturation",
         {{{Wheel{WheelUnit::Lines, 0, 1}, Wheel{WheelUnit::Points, 0.5f, -0.5f}, Wheel{WheelUnit::Pages, -1, 0},
            Wheel{WheelUnit::Lines, NaN, 1}, Wheel{WheelUnit::Lines, 1e30f, -1e30f}, Wheel{WheelUnit::Lines, 0, 0},
            Wheel{WheelUnit::Points, 0.1f, -0.1f}}}},
         {"wheel 0,120", "wheel 2,-2", "wheel -360,0", "wheel 0,120", "wheel 2147483647,-2147483648"}},
        {"the wheel over a widget on top is not sent",
         {{{Wheel{WheelUnit::Lines, 0, 1}}, false}},
         {}},
    };
    // A fresh App per case, so no held key, button or position leaks from one row into the next.
    for (const Case& c : cases) {
        App app;
        EXPECT_EQ(run(c, app), c.expected) << c.name;
    }
}

// In view-only mode the canvas neither sends anything nor updates its memory: the held Left stays
// held, no Right is recorded, and window_focused stays true even though the frame reports no
// focus.
TEST(CanvasInput, ViewOnlyChangesNoMemoryAndFocusIsTrackedOtherwise) {
    App app;
    app.buttons_held[0] = true;
    const std::vector<RecordedEvent> events{press(200, 150, Button::Secondary)};
    EXPECT_TRUE(viewer_canvas_commands(app, {events, IMAGE, true, false, false, false, true, AccessMode::ViewOnly})
                    .empty());
    EXPECT_TRUE(app.window_focused);
    EXPECT_TRUE(app.buttons_held[0]);
    EXPECT_FALSE(app.buttons_held[1]);
    // Full control: the focus state follows the window even when nothing is sent.
    app.buttons_held[0] = false;
    // In full control with nothing held, losing focus sends only the release-all command and
    // records the loss in window_focused.
    EXPECT_EQ(viewer_canvas_commands(app, {{}, IMAGE, true, false, false, false, true, AccessMode::FullControl}).size(),
              1u);  // ReleaseAll
    EXPECT_FALSE(app.window_focused);
}

// The recorder stands between the window system and the canvas, and take() hands over and clears
// what it gathered since the last frame.
TEST(CanvasInput, TheRecorderDropsTheWindowSystemsReleasesAfterFocusLoss) {
    // The window system reports releases of what was held when focus goes;
    // the recorder drops them, and the canvas sends its own, once.
    InputRecorder rec;
    // (150, 125) is a quarter of the way in on both axes, so the first frame's move and press are
    // at 0.25,0.25.
    rec.on_pointer(150, 125);
    rec.on_button(Button::Primary, true);
    rec.on_key(ImGuiKey_LeftCtrl, true, KeyMods{true});
    App app;
    // Each call is one frame over the events recorded since the previous call, with the same App,
    // so the focus and button memory of one frame affects the next.
    auto frame = [&](bool focused) {
        const std::vector<RecordedEvent> events = rec.take();
        std::vector<std::string> out;
        for (const auto& c : viewer_canvas_commands(
                 app, {events, IMAGE, true, focused, false, false, true, AccessMode::FullControl}))
            out.push_back(command_text(c));
        return out;
    };
    EXPECT_EQ(frame(true), (std::vector<std::string>{"move 0.25,0.25", "press Left 0.25,0.25", "down Ctrl"}));
    // Events recorded after the focus loss are the window system's own releases; the recorder
    // drops them, so the canvas's release of Left at the last position, followed by release all,
    // are the only releases sent.
    rec.on_focus(false);
    rec.on_button(Button::Primary, false);
    rec.on_key(ImGuiKey_LeftCtrl, false, KeyMods{});
    EXPECT_EQ(frame(false), (std::vector<std::string>{"release Left 0.25,0.25", "release all"}));
    // Getting focus back sends nothing, so nothing is pressed again.
    rec.on_focus(true);
    EXPECT_TRUE(frame(true).empty());
}

// The picture is scaled by the smaller of area width over picture width and area height over
// picture height, then centred. For 1920x1080 in 800x600 the scale is 800/1920, the height 450 and
// the bands (600-450)/2 = 75. For 100x400 in an 800x600 area at (10, 20) the scale is 1.5, the
// width 150, and the left edge 10 + (800-150)/2 = 335. A zero picture size or zero area width
// gives back the area unchanged.
TEST(CanvasGeometry, FitCentresTheScaledPictureAndDegenerateSizesTakeTheArea) {
    struct Case {
        CanvasRect area;
        float tw, th;
        CanvasRect expected;
    };
    const Case cases[] = {
        {{0, 0, 800, 600}, 1920, 1080, {0, 75, 800, 525}},         // wide: full width, bands above and below
        {{10, 20, 810, 620}, 100, 400, {335, 20, 485, 620}},      // tall: full height, bands beside
        {{0, 0, 640, 360}, 1280, 720, {0, 0, 640, 360}},          // same aspect: the whole area
        {{0, 0, 400, 300}, 100, 50, {0, 50, 400, 250}},           // small pictures are scaled up
        {{0, 0, 800, 600}, 0, 1080, {0, 0, 800, 600}},            // no picture size
        {{5, 5, 5, 600}, 1920, 1080, {5, 5, 5, 600}},             // no area width
    };
    for (const Case& c : cases) {
        const CanvasRect r = fit_image_rect(c.area, c.tw, c.th);
        // Compared within 1e-3 because the scaled edges come from float division.
        EXPECT_NEAR(r.left, c.expected.left, 1e-3) << c.tw << "x" << c.th;
        EXPECT_NEAR(r.top, c.expected.top, 1e-3) << c.tw << "x" << c.th;
        EXPECT_NEAR(r.right, c.expected.right, 1e-3) << c.tw << "x" << c.th;
        EXPECT_NEAR(r.bottom, c.expected.bottom, 1e-3) << c.tw << "x" << c.th;
    }
}

// Each coordinate is its offset from the left or top edge divided by the rectangle's size, clamped
// into 0..1, with the size taken as at least one point.
TEST(CanvasGeometry, NormalisingClampsAndNeverDividesByLessThanOnePoint) {
    EXPECT_EQ(normalise_in(IMAGE, 100, 100), (std::pair{0.0f, 0.0f}));
    EXPECT_EQ(normalise_in(IMAGE, 300, 200), (std::pair{1.0f, 1.0f}));
    EXPECT_EQ(normalise_in(IMAGE, 150, 175), (std::pair{0.25f, 0.75f}));
    // Points outside the picture clamp to its nearest edge: x = -50 gives 0 and y = 900 gives 1.
    EXPECT_EQ(normalise_in(IMAGE, -50, 900), (std::pair{0.0f, 1.0f}));
    // Width 0.5 and height 0: with the one-point floor, x gives (10.25-10)/1 = 0.25 and y gives 0,
    // not a division by zero.
    const CanvasRect thin{10, 10, 10.5f, 10};
    EXPECT_EQ(normalise_in(thin, 10.25f, 10), (std::pair{0.25f, 0.0f}));
}

}  // namespace
}  // namespace norva
