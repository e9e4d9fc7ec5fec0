/*
 * Checks how platform input events become raw input records and how `PressedKeys` tracks held
 * keys, using `RecordingInput`, an `InputSystem` whose probe answers and delivery counts each test
 * scripts. Events go through `inject`, `inject_key` or `release_pressed_keys`. Each `send_input`
 * call is stored as one batch, so the tests can check the records sent, how they are split into
 * calls and how often the block probe runs. `normalized_to_absolute` is tested on its own with
 * fixed monitors and virtual screens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/input.hpp"

namespace norva {
namespace {

// Records every SendInput call; scan codes are vk + 1000 so that the mapping
// shows in the records.
class RecordingInput : public InputSystem {
public:
    // Same origin and size as `FULL_HD`, so a normalized point on the monitor maps straight onto
    // the 0..65535 range.
    VirtualScreen screen{0, 0, 1920, 1080};
    std::vector<InputBlockProbe> probes;  // answers in turn; the last one repeats
    // Counts every probe call, including calls made while `probes` is empty, so tests can check
    // how often one event probes.
    size_t probe_calls = 0;
    // Records each call accepts; more than the call holds means all of them.
    std::vector<uint32_t> accept;
    // Reported only for a call that falls short; a call that delivers everything reports 0.
    uint32_t error = 0;
    // One entry per `send_input` call, in order, so chunk boundaries stay visible.
    std::vector<std::vector<InputRecord>> calls;

    VirtualScreen virtual_screen_rect() override { return screen; }
    uint16_t map_virtual_key(uint16_t vk) override { return static_cast<uint16_t>(vk + 1000); }
    // The index is taken before the empty check, so `probe_calls` counts even default answers. Per
    // the probe table, an empty list's default probe does not block.
    InputBlockProbe probe_input_block() override {
        const size_t i = probe_calls++;
        if (probes.empty()) return {};
        return probes[std::min(i, probes.size() - 1)];
    }
    SendInputOutcome send_input(std::span<const InputRecord> records) override {
        const size_t i = calls.size();
        calls.emplace_back(records.begin(), records.end());
        const uint32_t n = static_cast<uint32_t>(records.size());
        // Example: with accept {256, 10}, the second 256-record call delivers 10 and returns
        // `error`; a third call delivers all of its records.
        const uint32_t delivered = i < accept.size() ? std::min(accept[i], n) : n;
        return {delivered, delivered == n ? 0 : error};
    }
    // Flattens all calls for checks that care only about the records, not how they were split.
    std::vector<InputRecord> all() const {
        std::vector<InputRecord> out;
        for (const auto& c : calls) out.insert(out.end(), c.begin(), c.end());
        return out;
    }
};

MonitorInfo monitor(int32_t x, int32_t y, uint32_t width, uint32_t height) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = width;
    m.height = height;
    return m;
}

const MonitorInfo FULL_HD = monitor(0, 0, 1920, 1080);

InputRecord mouse(int32_t dx, int32_t dy, uint32_t flags, uint32_t data = 0) {
    return {.type = INPUT_TYPE_MOUSE, .dx = dx, .dy = dy, .mouse_data = data, .flags = flags};
}
InputRecord key(uint16_t vk, uint16_t scan, uint32_t flags) {
    return {.type = INPUT_TYPE_KEYBOARD, .flags = flags, .vk = vk, .scan = scan};
}

// With no `PressedKeys` given, a throwaway record is used, so key tracking does not carry from one
// call to the next.
Result<void, PlatformError> inject(RecordingInput& sys, const InputEvent& e, PressedKeys* keys = nullptr) {
    PressedKeys local;
    return inject_input_event(sys, keys ? *keys : local, e, FULL_HD);
}

TEST(InputRecords, PointerAndWheelEvents) {
    using namespace input;
    struct Case {
        const char* name;
        InputEvent event;
        std::vector<InputRecord> sent;  // in one call; empty: no call at all
    };
    // `mouse_data` is unsigned, so a negative wheel delta is expected as its two's-complement bit
    // pattern.
    const uint32_t minus_120 = static_cast<uint32_t>(-120);
    // Each button record is the move record's flags plus one bit (0xC003 = 0xC001 | 0x2), and it
    // carries the position: (0, 1) gives (0, 65535). X1 and X2 share flags and differ only in
    // `mouse_data` 1 or 2. MouseWheel{120, -120} sends -120 under 0x0800 first, then 120 under
    // 0x1000, so the first field goes with 0x1000.
    const std::vector<Case> cases = {
        {"move", MouseMove{0.5f, 0.5f}, {mouse(32768, 32768, 0xC001)}},
        {"left down", MouseDown{MouseButton::Left, 0, 1}, {mouse(0, 65535, 0xC003)}},
        {"left up", MouseUp{MouseButton::Left, 0, 0}, {mouse(0, 0, 0xC005)}},
        {"right down", MouseDown{MouseButton::Right, 0, 0}, {mouse(0, 0, 0xC009)}},
        {"right up", MouseUp{MouseButton::Right, 0, 0}, {mouse(0, 0, 0xC011)}},
        {"middle down", MouseDown{MouseButton::Middle, 0, 0}, {mouse(0, 0, 0xC021)}},
        {"middle up", MouseUp{MouseButton::Middle, 0, 0}, {mouse(0, 0, 0xC041)}},
        {"x1 down", MouseDown{MouseButton::X1, 0, 0}, {mouse(0, 0, 0xC081, 1)}},
        {"x1 up", MouseUp{MouseButton::X1, 0, 0}, {mouse(0, 0, 0xC101, 1)}},
        {"x2 down", MouseDown{MouseButton::X2, 0, 0}, {mouse(0, 0, 0xC081, 2)}},
        {"x2 up", MouseUp{MouseButton::X2, 0, 0}, {mouse(0, 0, 0xC101, 2)}},
        {"wheel both, vertical first", MouseWheel{120, -120}, {mouse(0, 0, 0x0800, minus_120), mouse(0, 0, 0x1000, 120)}},
        {"wheel horizontal", MouseWheel{-240, 0}, {mouse(0, 0, 0x1000, static_cast<uint32_t>(-240))}},
        {"wheel none", MouseWheel{0, 0}, {}},
        {"empty text", UnicodeText{""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInput sys;
        ASSERT_TRUE(inject(sys, c.event).has_value());
        // Events that yield no records neither send nor probe.
        if (c.sent.empty()) {
            EXPECT_TRUE(sys.calls.empty());
            EXPECT_EQ(sys.probe_calls, 0u);
        } else {
            ASSERT_EQ(sys.calls.size(), 1u);
            EXPECT_EQ(sys.calls[0], c.sent);
        }
    }
}

TEST(InputRecords, KeyRecords) {
    struct Case {
        KeyCode key;
        bool press;
        InputRecord sent;
    };
    // A scan code comes from `map_virtual_key` (vk + 1000) unless a nonzero raw scan is given.
    // Each release adds 2 to the press flags: Alt 0→2, Delete 1→3, raw(0, 30) 8→10. raw(0, 0)
    // sends flags 0.
    const std::vector<Case> cases = {
        {KeyCode::named(KeyKind::Ctrl), true, key(162, 1162, 0)},
        {KeyCode::named(KeyKind::Alt), false, key(164, 1164, 2)},
        {KeyCode::named(KeyKind::Shift), true, key(160, 1160, 0)},
        {KeyCode::named(KeyKind::Meta), true, key(91, 1091, 1)},
        {KeyCode::named(KeyKind::Enter), true, key(13, 1013, 0)},
        {KeyCode::named(KeyKind::Delete), false, key(46, 1046, 3)},
        {KeyCode::named(KeyKind::Right), true, key(39, 1039, 1)},
        {KeyCode::raw(65, 0), true, key(65, 1065, 0)},        // scan mapped, not extended
        {KeyCode::raw(65, 30), false, key(65, 30, 2)},        // given scan kept
        {KeyCode::raw(0, 30), true, key(0, 30, 8)},           // pure scan code
        {KeyCode::raw(0, 30), false, key(0, 30, 10)},
        {KeyCode::raw(0, 0), true, key(0, 0, 0)},
        {KeyCode::raw(163, 0), true, key(163, 1163, 1)},      // right Ctrl is extended
        {KeyCode::raw(45, 82), false, key(45, 82, 3)},        // Insert
        {KeyCode::raw(32, 57), true, key(32, 57, 0)},
    };
    for (const auto& c : cases) {
        // Prints the key's fields so a failing row can be found.
        SCOPED_TRACE(::testing::Message() << int(c.key.kind) << " vk " << c.key.vk << " scan " << c.key.scan);
        RecordingInput sys;
        ASSERT_TRUE(inject_key(sys, c.key, c.press).has_value());
        ASSERT_EQ(sys.calls.size(), 1u);
        EXPECT_EQ(sys.calls[0], std::vector<InputRecord>{c.sent});
    }
}

TEST(InputRecords, UnicodeTextSendsEachCodeUnitDownAndUp) {
    RecordingInput sys;
    // 'a' is one UTF-16 unit and the emoji is the surrogate pair 0xD83D 0xDE00. Each unit goes
    // down (flags 4) and then up (flags 6), with vk 0 and the unit in the scan field.
    ASSERT_TRUE(inject(sys, input::UnicodeText{"a\xF0\x9F\x98\x80"}).has_value());  // "a😀"
    const std::vector<InputRecord> expected = {
        key(0, 'a', 4), key(0, 'a', 6), key(0, 0xD83D, 4), key(0, 0xD83D, 6), key(0, 0xDE00, 4), key(0, 0xDE00, 6),
    };
    ASSERT_EQ(sys.calls.size(), 1u);
    EXPECT_EQ(sys.calls[0], expected);
}

TEST(InputRecords, LongTextIsSentInChunksOf256Records) {
    RecordingInput sys;
    // 200 characters give 400 records (one down and one up each), sent as 256 + 144.
    ASSERT_TRUE(inject(sys, input::UnicodeText{std::string(200, 'x')}).has_value());
    ASSERT_EQ(sys.calls.size(), 2u);
    EXPECT_EQ(sys.calls[0].size(), 256u);
    EXPECT_EQ(sys.calls[1].size(), 144u);
    EXPECT_EQ(sys.probe_calls, 1u);  // once per event, not per chunk
}

TEST(InputSend, ProbeDecidesWhetherInputIsBlocked) {
    struct Case {
        InputBlockProbe probe;
        bool blocked;
    };
    // An elevated process cancels an elevated foreground, but not an unreachable desktop. A
    // foreground that cannot be queried counts as blocked.
    const std::vector<Case> cases = {
        {{}, false},
        {{.desktop_unreachable = true}, true},
        {{.process_elevated = true, .desktop_unreachable = true}, true},
        {{.foreground_elevated = true}, true},
        {{.foreground_unqueryable = true}, true},
        {{.process_elevated = true, .foreground_elevated = true}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        RecordingInput sys;
        sys.probes = {cases[i].probe};
        const auto r = inject(sys, input::MouseMove{0.1f, 0.1f});
        if (cases[i].blocked) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), PlatformError::Kind::ElevatedTarget);
            // A blocked event sends nothing at all.
            EXPECT_TRUE(sys.calls.empty());
        } else {
            EXPECT_TRUE(r.has_value());
            EXPECT_EQ(sys.calls.size(), 1u);
        }
    }
}

TEST(InputSend, ShortDelivery) {
    struct Case {
        const char* name;
        uint32_t error;
        std::vector<InputBlockProbe> probes;
        std::string message;  // empty: ElevatedTarget
    };
    // A short delivery with error 87 surfaces in the message with its counts. Error 5 becomes
    // ElevatedTarget. So does error 0 when the second probe reports an elevated foreground, which
    // shows a short delivery probes again.
    const std::vector<Case> cases = {
        {"other error", 87, {}, "input injection error: SendInput delivered 10/256 events (win32 error 87)"},
        {"access denied", 5, {}, ""},
        {"blocked on the second probe", 0, {{}, {.foreground_elevated = true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInput sys;
        // 300 characters give 600 records, in chunks of 256, 256 and 88; the second call delivers
        // only 10 of its 256.
        sys.accept = {256, 10};  // the second chunk falls short
        sys.error = c.error;
        sys.probes = c.probes;
        const auto r = inject(sys, input::UnicodeText{std::string(300, 'x')});  // 600 records
        ASSERT_FALSE(r.has_value());
        if (c.message.empty()) {
            EXPECT_EQ(r.error().kind(), PlatformError::Kind::ElevatedTarget);
        } else {
            EXPECT_EQ(display(r.error()), c.message);
        }
        EXPECT_EQ(sys.calls.size(), 2u);  // the third chunk is not sent
        // In every row: one probe before the first chunk and one after the short delivery.
        EXPECT_EQ(sys.probe_calls, 2u);
    }
}

TEST(InputPointer, NormalizedToAbsolute) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const VirtualScreen one{0, 0, 1920, 1080};
    // Together the two monitors span x -1920..1920.
    const VirtualScreen two{-1920, 0, 3840, 1080};  // a monitor left of the primary
    const MonitorInfo left = monitor(-1920, 0, 1920, 1080);
    const MonitorInfo below = monitor(0, 1080, 1920, 1080);
    struct Case {
        const char* name;
        float nx, ny;
        MonitorInfo monitor;
        VirtualScreen screen;
        AbsolutePoint expected;
    };
    // Centre: 0.5 * 65535 = 32767.5 rounds to 32768. Left monitor, nx 1: x = 0, 1920 of 3840 →
    // 32768. Primary right edge: x = 1920, 3840 of 3840 → 65535. Below: y 1080 of 2160 → 32768.
    // Non-finite and out-of-range inputs clamp into 0..65535. A zero-width desktop gives the
    // origin.
    const std::vector<Case> cases = {
        {"centre rounds half up", 0.5f, 0.5f, FULL_HD, one, {32768, 32768}},
        {"corners", 0, 1, FULL_HD, one, {0, 65535}},
        {"left monitor, left edge", 0, 0, left, two, {0, 0}},
        {"left monitor, right edge", 1, 0, left, two, {32768, 0}},
        {"primary, right edge", 1, 0, FULL_HD, two, {65535, 0}},
        {"below the primary", 0.5f, 0, below, VirtualScreen{0, 0, 1920, 2160}, {32768, 32768}},
        {"NaN is 0", nan, nan, FULL_HD, one, {0, 0}},
        {"below 0", -0.5f, -7, FULL_HD, one, {0, 0}},
        {"above 1", 1.5f, 1e30f, FULL_HD, one, {65535, 65535}},
        {"infinity", std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), FULL_HD, one,
         {65535, 0}},
        {"no virtual desktop", 0.5f, 0.5f, FULL_HD, VirtualScreen{0, 0, 0, 1080}, {0, 0}},
        {"monitor outside the desktop", 1, 1, monitor(5000, 5000, 10, 10), one,
         {65535, 65535}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalized_to_absolute(c.nx, c.ny, c.monitor, c.screen), c.expected);
    }
}

// --- PressedKeys -------------------------------------------------------------

const KeyCode KEY_CTRL = KeyCode::named(KeyKind::Ctrl);
const KeyCode KEY_ALT = KeyCode::named(KeyKind::Alt);
const KeyCode KEY_SHIFT = KeyCode::named(KeyKind::Shift);

TEST(PressedKeys, TracksEachKeyOnceAndUntracksTheLastEqualEntry) {
    RecordingInput sys;
    PressedKeys keys;
    // Shift is pressed twice but tracked once. raw(65, 30) and raw(65, 0) differ in scan code, so
    // both are tracked.
    for (const InputEvent& e : std::vector<InputEvent>{input::KeyDown{KEY_SHIFT}, input::KeyDown{KEY_SHIFT},
                                                       input::KeyDown{KeyCode::raw(65, 30)},
                                                       input::KeyDown{KeyCode::raw(65, 0)}}) {
        ASSERT_TRUE(inject(sys, e, &keys).has_value());
    }
    EXPECT_EQ(sys.calls.size(), 4u);  // every press is sent, tracked or not
    EXPECT_EQ(keys.keys(), (std::vector<KeyCode>{KEY_SHIFT, KeyCode::raw(65, 30), KeyCode::raw(65, 0)}));

    ASSERT_TRUE(inject(sys, input::KeyUp{KEY_SHIFT}, &keys).has_value());
    ASSERT_TRUE(inject(sys, input::KeyUp{KeyCode::raw(65, 30)}, &keys).has_value());
    // Releasing raw(65, 30) leaves raw(65, 0) tracked, since the two are not equal.
    EXPECT_EQ(keys.keys(), std::vector<KeyCode>{KeyCode::raw(65, 0)});

    // A key-up of a key never pressed is still sent.
    ASSERT_TRUE(inject(sys, input::KeyUp{KEY_CTRL}, &keys).has_value());
    EXPECT_EQ(sys.calls.back(), std::vector<InputRecord>{key(162, 1162, 2)});
}

TEST(PressedKeys, FailedInjectionKeepsTheRecordConsistent) {
    RecordingInput sys;
    PressedKeys keys;
    ASSERT_TRUE(inject(sys, input::KeyDown{KEY_CTRL}, &keys).has_value());
    // The last probe answer repeats, so every later send is blocked.
    sys.probes = {{.desktop_unreachable = true}};
    EXPECT_FALSE(inject(sys, input::KeyDown{KEY_ALT}, &keys).has_value());  // not tracked
    EXPECT_FALSE(inject(sys, input::KeyUp{KEY_CTRL}, &keys).has_value());   // untracked all the same
    // Ctrl is gone from the record even though its key-up failed.
    EXPECT_TRUE(keys.keys().empty());
}

TEST(PressedKeys, ReleasesNewestFirst) {
    // Expected newest first (Shift, Alt, Ctrl), the reverse of the press order.
    const std::vector<InputRecord> ups = {key(160, 1160, 2), key(164, 1164, 2), key(162, 1162, 2)};
    auto press_ctrl_alt_shift = [](RecordingInput& sys, PressedKeys& keys) {
        for (const KeyCode& k : {KEY_CTRL, KEY_ALT, KEY_SHIFT}) ASSERT_TRUE(inject(sys, input::KeyDown{k}, &keys).has_value());
        // Clears the presses so that only the releases are compared.
        sys.calls.clear();
    };
    {
        SCOPED_TRACE("release_pressed_keys ignores failures");
        RecordingInput sys;
        PressedKeys keys;
        press_ctrl_alt_shift(sys, keys);
        // Every release call delivers nothing and reports 87, yet all three keys are still sent
        // and the record ends empty.
        sys.accept = {0, 0, 0};
        sys.error = 87;
        release_pressed_keys(sys, keys);
        EXPECT_EQ(sys.all(), ups);
        EXPECT_TRUE(keys.keys().empty());
    }
    {
        SCOPED_TRACE("ReleaseAll");
        RecordingInput sys;
        PressedKeys keys;
        press_ctrl_alt_shift(sys, keys);
        ASSERT_TRUE(inject(sys, input::ReleaseAll{}, &keys).has_value());
        EXPECT_EQ(sys.all(), ups);
        EXPECT_TRUE(keys.keys().empty());
    }
    {
        SCOPED_TRACE("dropping the record, once even after a move");
        RecordingInput sys;
        {
            // With `release_key_callback`, the record releases its keys when destroyed.
            PressedKeys keys(release_key_callback(sys));
            press_ctrl_alt_shift(sys, keys);
            // The records appear once, so the moved-from object releases nothing and the moved-to
            // one releases them all.
            PressedKeys moved = std::move(keys);
        }
        EXPECT_EQ(sys.all(), ups);
    }
    {
        SCOPED_TRACE("dropping without a callback releases nothing");
        RecordingInput sys;
        { PressedKeys keys; press_ctrl_alt_shift(sys, keys); }
        EXPECT_TRUE(sys.calls.empty());
    }
}

}  // namespace
}  // namespace norva
