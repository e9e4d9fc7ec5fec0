// Input and clipboard against the real desktop: an X server natively, Wine's
// desktop in the Windows build.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"

namespace norva {
namespace {

using namespace std::string_literals;

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::desktop_missing()) GTEST_SKIP() << *why;
    }
};

void note(const std::string& text) { std::cout << "[     NOTE ] " << text << std::endl; }

// --- Input -------------------------------------------------------------------

using InputDesktop = DesktopTest;

TEST_F(InputDesktop, PointerMoveMovesThePointer) {
    const testing::ScreenRect s = testing::screen_rect();
    MonitorInfo whole;
    whole.x = s.left;
    whole.y = s.top;
    whole.width = static_cast<uint32_t>(s.width);
    whole.height = static_cast<uint32_t>(s.height);
    PressedKeys keys;
    for (const auto& [nx, ny] : std::vector<std::pair<float, float>>{{0.25f, 0.75f}, {0.5f, 0.5f}, {0, 0}}) {
        SCOPED_TRACE(::testing::Message() << nx << ", " << ny);
        ASSERT_TRUE(inject_input_event(keys, input::MouseMove{nx, ny}, whole).has_value());
        const testing::Point p = testing::pointer_position();
        EXPECT_NEAR(p.x, s.left + nx * s.width, 1.0);
        EXPECT_NEAR(p.y, s.top + ny * s.height, 1.0);
    }
}

TEST_F(InputDesktop, TextAndKeysReachTheFocusedWindow) {
    testing::TextWindow window;
    ASSERT_TRUE(window.focus()) << "the test window did not get the keyboard focus";
    PressedKeys keys(release_key_callback());
    const MonitorInfo any;
    // ASCII, Latin-1, another BMP character, one outside the BMP, then a
    // Backspace that takes the last letter away again.
    ASSERT_TRUE(inject_input_event(keys, input::UnicodeText{"H\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "ab"}, any)
                    .has_value());
    ASSERT_TRUE(inject_input_event(keys, input::KeyDown{KeyCode::named(KeyKind::Backspace)}, any).has_value());
    ASSERT_TRUE(inject_input_event(keys, input::KeyUp{KeyCode::named(KeyKind::Backspace)}, any).has_value());
    const std::string expected = "H\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "a";
    EXPECT_EQ(window.text(expected), expected);
}

// Typed text ignores the modifiers the viewer holds, which stay held for the
// keys after it. (Windows' Unicode input does so by itself; the X stand-in
// has to see to it.)
#ifndef _WIN32
TEST_F(InputDesktop, TextArrivesAsSentWhateverModifiersAreHeld) {
    testing::TextWindow window;
    ASSERT_TRUE(window.focus()) << "the test window did not get the keyboard focus";
    PressedKeys keys(release_key_callback());
    const MonitorInfo any;
    const KeyCode shift = KeyCode::named(KeyKind::Shift);
    const KeyCode a = KeyCode::raw(0x41, 0x1E);
    ASSERT_TRUE(inject_input_event(keys, input::KeyDown{shift}, any).has_value());
    ASSERT_TRUE(inject_input_event(keys, input::UnicodeText{"h\xC3\xA9llo"}, any).has_value());
    ASSERT_TRUE(inject_input_event(keys, input::KeyDown{a}, any).has_value());
    ASSERT_TRUE(inject_input_event(keys, input::KeyUp{a}, any).has_value());
    ASSERT_TRUE(inject_input_event(keys, input::KeyUp{shift}, any).has_value());
    ASSERT_TRUE(inject_input_event(keys, input::KeyDown{a}, any).has_value());
    ASSERT_TRUE(inject_input_event(keys, input::KeyUp{a}, any).has_value());
    const std::string expected = "h\xC3\xA9lloAa";
    EXPECT_EQ(window.text(expected), expected);
}
#endif

TEST_F(InputDesktop, ProbeFindsThisDesktopOpen) {
    const InputBlockProbe probe = system_input().probe_input_block();
    EXPECT_FALSE(probe.blocked());
    EXPECT_EQ(probe.process_elevated, is_process_elevated());
#ifdef _WIN32
    note(std::string("the probe ran on an open input desktop; ") +
         (probe.process_elevated ? "this process counts as elevated, so the foreground process was not examined; "
                                 : "the foreground process was examined and is not elevated; ") +
         "a secure desktop (UAC prompt) and an elevated foreground window cannot be produced here, so blocked "
         "input is covered only by the recorded-probe tests");
#else
    note("the X11 stand-in has no integrity levels: its probe reports only the own elevation; blocked input is "
         "covered by the recorded-probe tests");
#endif
}

// --- Clipboard -----------------------------------------------------------------

using ClipboardDesktop = DesktopTest;

// What another program finds for the units of a text: on Windows the block
// with its terminator, on X the bytes as offered.
std::u16string as_seen_there(std::u16string units) {
#ifdef _WIN32
    units.push_back(u'\0');
#endif
    return units;
}

TEST_F(ClipboardDesktop, TextWrittenHereReachesAnotherProgram) {
    struct Case {
        const char* name;
        std::string text;
        std::u16string units;
        std::string read_back;
    };
    const std::vector<Case> cases = {
        {"empty text is a text", "", u"", ""},
        {"astral characters", "h\xC3\xA9 \xF0\x9F\x98\x80 \xF0\x90\x8D\x88", u"h\u00E9 \xD83D\xDE00 \xD800\xDF48",
         "h\xC3\xA9 \xF0\x9F\x98\x80 \xF0\x90\x8D\x88"},
        {"embedded NUL: written whole, read up to it", "a\0b"s, u"a\0b"s, "a"},
    };
    testing::OtherClipboardApp other;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(clipboard_set_text(c.text).has_value());
        EXPECT_EQ(other.read(), as_seen_there(c.units));
        const auto back = clipboard_get_text();
        ASSERT_TRUE(back.has_value()) << display(back.error());
        EXPECT_EQ(back.value(), std::optional<std::string>(c.read_back));
    }
}

// Another program takes the clipboard just before each write, as a second
// writer in this process would: each text is there for the next reader at
// once, and a take by another program after a write wins over it.
TEST_F(ClipboardDesktop, EachOfManyWritesInARowIsThereAtOnce) {
    testing::OtherClipboardApp other;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        other.offer(u"taken by another program");
        const std::string text = "copy " + std::to_string(i);
        ASSERT_TRUE(clipboard_set_text(text).has_value());
        EXPECT_EQ(other.read(), as_seen_there(std::u16string(text.begin(), text.end())));
    }
    other.offer(u"theirs\0"s);
    EXPECT_EQ(other.read(), u"theirs\0"s);
    const auto theirs = clipboard_get_text();
    ASSERT_TRUE(theirs.has_value()) << display(theirs.error());
    EXPECT_EQ(theirs.value(), std::optional<std::string>("theirs"));
}

TEST_F(ClipboardDesktop, TextOfAnotherProgramIsReadHere) {
    struct Case {
        const char* name;
        std::u16string offered;
        std::string text;
    };
    // (A block without terminator cannot be offered on Windows: SetClipboardData
    // turns the last unit into one. The block tests cover reading one.)
    const std::vector<Case> cases = {
        {"astral", u"x \xD83D\xDE00\0"s, "x \xF0\x9F\x98\x80"},
        {"embedded NUL", u"a\0b\0"s, "a"},
    };
    testing::OtherClipboardApp other;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        other.offer(c.offered);
        const auto text = clipboard_get_text();
        ASSERT_TRUE(text.has_value()) << display(text.error());
        EXPECT_EQ(text.value(), std::optional<std::string>(c.text));
    }
#ifdef _WIN32
    note("a block without a terminating NUL cannot be offered (SetClipboardData terminates it); reading one is "
         "covered by the ClipboardBlock tests");
#endif
    other.offer_non_text();
    const auto none = clipboard_get_text();
    ASSERT_TRUE(none.has_value()) << display(none.error());
    EXPECT_EQ(none.value(), std::nullopt);
}

TEST_F(ClipboardDesktop, BusyClipboardIsAnErrorAndLeavesNothingOpen) {
    ASSERT_TRUE(clipboard_set_text("before").has_value());
    {
        testing::ClipboardBlocker busy;
        const auto r = clipboard_get_text();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PlatformError::Kind::Clipboard);
#ifdef _WIN32
        EXPECT_TRUE(r.error().text().starts_with("OpenClipboard failed after retries: ")) << r.error().text();
        const auto w = clipboard_set_text("while busy");
        ASSERT_FALSE(w.has_value());
        EXPECT_TRUE(w.error().text().starts_with("OpenClipboard failed after retries: ")) << w.error().text();
#else
        EXPECT_EQ(r.error().text(), "the clipboard owner did not answer within 500 ms");
#endif
    }
    ASSERT_TRUE(clipboard_set_text("after").has_value());
    const auto after = clipboard_get_text();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after.value(), std::optional<std::string>("after"));
}

}  // namespace
}  // namespace norva
