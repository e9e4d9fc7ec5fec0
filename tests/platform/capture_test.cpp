/*
 * Tests how the screen capturer chooses between a duplication session and a blit fallback, how it
 * backs off, when it reuses a session and how it passes errors on; then tests the pixel
 * conversions to packed BGRA, the blit size checks and the matching of duplication outputs to
 * monitors. Each Rig builds a ScreenCapturer whose backend lambdas, fake source, fake duplications
 * and fake blitter all hold a reference to the Rig's one World. A test scripts outcomes by filling
 * World's queues before capturing, then reads its counters afterwards. Frames carry tags, so the
 * first colour byte shows whether a duplication image (tags from 0x10 up) or a blit (tags from
 * 0xB0 up) produced a frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>

#include "platform/capture.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using Acquired = Duplication::Acquired;
using Source = ScreenCapturer::Source;
using Clock = std::chrono::steady_clock;

// Frames are 2x1 pixels whose colour bytes are all `tag`.
CapturedFrame tagged(uint8_t tag) {
    // Rig::capture reads only bgra[0], so the first byte alone identifies which fake produced the
    // frame.
    return CapturedFrame{{tag, tag, tag, 255, tag, tag, tag, 255}, 2, 1};
}

// Writes a tagged frame into `out` the way the real backends do: into the
// existing buffer.
void fill(CapturedFrame& out, uint8_t tag) {
    const CapturedFrame t = tagged(tag);
    // Copying into out.bgra keeps the caller's vector object rather than swapping in a new one,
    // which the buffer-reuse test checks by comparing data pointers.
    out.bgra.assign(t.bgra.begin(), t.bgra.end());
    out.width = t.width;
    out.height = t.height;
}

// What the fakes did and will do; shared by the fakes a capturer owns.
struct World {
    std::vector<MonitorInfo> monitors;
    std::optional<PlatformError> enumerate_error;
    std::deque<bool> opens_succeed;   // front used per open; empty: succeed
    std::deque<Acquired> acquires;    // front used per acquire; empty: NoChange
    std::optional<PlatformError> blit_error;
    Clock::time_point now = Clock::time_point{} + 1000s;
    // These counters let tests check how many opens, acquires, blits and enumerations one capture
    // caused.
    int opens = 0, acquire_calls = 0, blits = 0, enumerations = 0;
    uint8_t next_image = 0x10;  // tag of the next new duplication image
    uint8_t next_blit = 0xB0;   // tag of the next blit
};

// Each acquire pops the next scripted outcome. Only NewImage writes a frame and advances
// next_image, so NoChange, AccessLost and Failed leave out untouched, and the capturer must supply
// a stored or blitted frame instead.
class FakeDuplication final : public Duplication {
public:
    explicit FakeDuplication(World& w) : w_(w) {}
    Acquired acquire(CapturedFrame& out) override {
        ++w_.acquire_calls;
        Acquired a = Acquired::NoChange;
        if (!w_.acquires.empty()) {
            a = w_.acquires.front();
            w_.acquires.pop_front();
        }
        if (a == Acquired::NewImage) fill(out, w_.next_image++);
        return a;
    }

private:
    World& w_;
};

// Each open pops a scripted success. On false it returns nullptr, which the "set-up failure" case
// expects the capturer to answer with a blit and a back-off. Every duplication it opens shares the
// same World.
class FakeSource final : public DuplicationSource {
public:
    explicit FakeSource(World& w) : w_(w) {}
    std::unique_ptr<Duplication> open(const MonitorInfo&) override {
        ++w_.opens;
        bool ok = true;
        if (!w_.opens_succeed.empty()) {
            ok = w_.opens_succeed.front();
            w_.opens_succeed.pop_front();
        }
        return ok ? std::make_unique<FakeDuplication>(w_) : nullptr;
    }

private:
    World& w_;
};

// Every call is counted, failing ones included. With blit_error set it returns that error without
// writing out; otherwise it writes the next blit tag.
class FakeBlitter final : public Blitter {
public:
    explicit FakeBlitter(World& w) : w_(w) {}
    Result<void, PlatformError> blit(const MonitorInfo&, CapturedFrame& out) override {
        ++w_.blits;
        if (w_.blit_error) return Err{*w_.blit_error};
        fill(out, w_.next_blit++);
        return Ok{};
    }

private:
    World& w_;
};

MonitorInfo monitor(uint32_t id, std::string name, uint32_t width = 1920, uint32_t height = 1080) {
    MonitorInfo m;
    m.id = id;
    m.name = std::move(name);
    m.width = width;
    m.height = height;
    // Only the monitor with id 0 is marked primary.
    m.is_primary = id == 0;
    return m;
}

// Because w is declared before capturer, it is built first and destroyed last, so the references
// held inside the backend stay valid for the capturer's whole life.
struct Rig {
    World w;
    ScreenCapturer capturer;

    // Setting the monitors after the capturer is built still works, because the monitors lambda
    // reads w.monitors on each call.
    Rig() : capturer(backend(w)) { w.monitors = {monitor(0, "\\\\.\\DISPLAY1"), monitor(1, "\\\\.\\DISPLAY2")}; }

    static CaptureBackend backend(World& w) {
        CaptureBackend b;
        // Each call counts one enumeration and returns the scripted error if set, so a test can
        // change the monitor list between captures.
        b.monitors = [&w]() -> Result<std::vector<MonitorInfo>, PlatformError> {
            ++w.enumerations;
            if (w.enumerate_error) return Err{*w.enumerate_error};
            return w.monitors;
        };
        b.duplication = std::make_unique<FakeSource>(w);
        b.blitter = std::make_unique<FakeBlitter>(w);
        // Tests move time by assigning w.now instead of sleeping.
        b.now = [&w] { return w.now; };
        return b;
    }

    // Captures monitor `index` and returns the frame's tag.
    uint8_t capture(size_t index = 0) {
        // On failure the EXPECT prints the error and 0 is returned as the tag; 0 matches neither
        // tag sequence that these tests reach.
        auto r = capture_frame(capturer, index);
        EXPECT_TRUE(r.has_value()) << display(r.error());
        return r.has_value() ? r->bgra[0] : 0;
    }
};

// Each case runs one capture on a fresh Rig. backoff means retry_after is armed, and session_after
// means a duplication is still open afterwards. Example, "access lost twice": the first AccessLost
// causes one reopen (opens 2), the second gives up, so the frame comes from a blit (0xB0), the
// back-off is set to now+2s and the session is dropped.
TEST(CaptureStateMachine, EachDuplicationOutcome) {
    struct Case {
        const char* what;
        std::deque<bool> opens_succeed;
        std::deque<Acquired> acquires;
        Source source;
        bool backoff;
        bool session_after;
        int opens;
        int blits;
    };
    const std::vector<Case> cases = {
        {"new image", {}, {Acquired::NewImage}, Source::Duplication, false, true, 1, 0},
        {"no change and no last frame: blit", {}, {Acquired::NoChange}, Source::Blit, false, true, 1, 1},
        {"access lost, reopened, new image", {}, {Acquired::AccessLost, Acquired::NewImage}, Source::Duplication,
         false, true, 2, 0},
        {"access lost, reopened, no change: blit", {}, {Acquired::AccessLost, Acquired::NoChange}, Source::Blit,
         false, true, 2, 1},
        {"access lost twice", {}, {Acquired::AccessLost, Acquired::AccessLost}, Source::Blit, true, false, 2, 1},
        {"access lost, reopen fails", {true, false}, {Acquired::AccessLost}, Source::Blit, true, false, 2, 1},
        {"access lost, then failure", {}, {Acquired::AccessLost, Acquired::Failed}, Source::Blit, true, false, 2, 1},
        {"capture failure", {}, {Acquired::Failed}, Source::Blit, true, false, 1, 1},
        {"set-up failure", {false}, {}, Source::Blit, true, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.w.opens_succeed = c.opens_succeed;
        rig.w.acquires = c.acquires;
        const uint8_t tag = rig.capture();
        EXPECT_EQ(rig.capturer.last_source(), c.source);
        // In a fresh World the first image is 0x10 and the first blit is 0xB0, so the tag proves
        // which path produced the frame.
        EXPECT_EQ(tag, c.source == Source::Duplication ? 0x10 : 0xB0);
        EXPECT_EQ(rig.capturer.retry_after(), c.backoff ? std::optional(rig.w.now + 2s) : std::nullopt);
        EXPECT_EQ(rig.capturer.has_duplication(), c.session_after);
        EXPECT_EQ(rig.w.opens, c.opens);
        EXPECT_EQ(rig.w.blits, c.blits);
        // No scripted acquire outcome may be left unused.
        EXPECT_TRUE(rig.w.acquires.empty());
    }
}

// The first NoChange finds no last frame, so the capturer blits 0xB0 and stores that frame. The
// second NoChange repeats the stored frame from the session, so last_source is Duplication while
// blits stays at 1. Then NewImage gives 0x10, and the final NoChange repeats it.
TEST(CaptureStateMachine, LastFrameIsRepeatedWithoutBlitting) {
    Rig rig;
    // A blit made because nothing changed is remembered and repeated.
    rig.w.acquires = {Acquired::NoChange, Acquired::NoChange, Acquired::NewImage, Acquired::NoChange};
    EXPECT_EQ(rig.capture(), 0xB0);
    EXPECT_EQ(rig.capture(), 0xB0);
    EXPECT_EQ(rig.capturer.last_source(), Source::Duplication);
    EXPECT_EQ(rig.w.blits, 1);
    // A new image replaces it.
    EXPECT_EQ(rig.capture(), 0x10);
    EXPECT_EQ(rig.capture(), 0x10);
    EXPECT_EQ(rig.w.blits, 1);
    EXPECT_EQ(rig.w.opens, 1);
}

TEST(CaptureStateMachine, BackOffLastsTwoSecondsAtFrameRate) {
    Rig rig;
    rig.w.opens_succeed = {false, false};
    const auto start = rig.w.now;
    // Two failing opens are scripted. The first one fails here and sets retry_after to start+2s.
    rig.capture();
    ASSERT_EQ(rig.capturer.retry_after(), start + 2s);

    // Calls every 33 ms until just before the deadline: blits only.
    for (rig.w.now = start + 33ms; rig.w.now < start + 2s; rig.w.now += 33ms) {
        rig.capture();
        EXPECT_EQ(rig.capturer.last_source(), Source::Blit);
    }
    // One nanosecond before the deadline there is still no open and no acquire, and the deadline
    // has not moved, so blits made during the back-off do not extend it.
    rig.w.now = start + 2s - 1ns;
    rig.capture();
    EXPECT_EQ(rig.w.opens, 1);
    EXPECT_EQ(rig.w.acquire_calls, 0);
    EXPECT_EQ(rig.capturer.retry_after(), start + 2s);

    // At the deadline DXGI is tried again; failing again re-arms it.
    rig.w.now = start + 2s;
    // The second scripted failure happens at exactly start+2s and re-arms the back-off from that
    // moment, to start+4s.
    rig.capture();
    EXPECT_EQ(rig.w.opens, 2);
    EXPECT_EQ(rig.capturer.retry_after(), start + 4s);

    // The next attempt after that succeeds and the back-off is gone.
    rig.w.now = start + 4s + 33ms;
    rig.w.acquires = {Acquired::NewImage};
    EXPECT_EQ(rig.capture(), 0x10);
    EXPECT_EQ(rig.capturer.last_source(), Source::Duplication);
    EXPECT_EQ(rig.capturer.retry_after(), std::nullopt);
}

// A position change alone keeps the session: opens stays 1 and 0x10 is repeated. Another index,
// another width or height, or a name that differs only in letter case reopens the session. The new
// session has no last frame, so the default NoChange leads to a blit (0xB0). Name comparison for
// reuse is therefore case-sensitive.
TEST(CaptureStateMachine, SessionIsReusedOnlyForTheSameMonitorIndexNameAndSize) {
    struct Case {
        const char* what;
        std::function<void(World&)> change;
        size_t index;
        bool reopened;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](World&) {}, 0, false},
        {"position changed", [](World& w) { w.monitors[0].x = -1920; }, 0, false},
        {"other index", [](World&) {}, 1, true},
        {"resolution changed", [](World& w) { w.monitors[0].width = 2560; }, 0, true},
        {"height changed", [](World& w) { w.monitors[0].height = 1440; }, 0, true},
        {"name changed", [](World& w) { w.monitors[0].name = "\\\\.\\display1"; }, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.w.acquires = {Acquired::NewImage};
        EXPECT_EQ(rig.capture(0), 0x10);
        c.change(rig.w);
        // No change in the new call: a reused session repeats its last frame,
        // a new session has none and blits.
        EXPECT_EQ(rig.capture(c.index), c.reopened ? 0xB0 : 0x10);
        EXPECT_EQ(rig.w.opens, c.reopened ? 2 : 1);
        EXPECT_TRUE(rig.capturer.has_duplication());
    }
}

// Each failing capture enumerates exactly once and returns the expected error. World is then reset
// to a single monitor named "M", and a capture must succeed. With two monitors, index 2 is the
// first invalid index, and the largest size_t must give the same kind of error carrying its own
// value.
TEST(CaptureStateMachine, Errors) {
    struct Case {
        const char* what;
        std::function<void(World&)> setup;
        size_t index;
        PlatformError error;
    };
    const std::vector<Case> cases = {
        {"no monitor", [](World& w) { w.monitors.clear(); }, 0,
         PlatformError::unsupported("no active display monitors in current Windows session")},
        {"index equal to the count", [](World&) {}, 2, PlatformError::invalid_monitor(2)},
        {"index far out", [](World&) {}, std::numeric_limits<size_t>::max(),
         PlatformError::invalid_monitor(std::numeric_limits<size_t>::max())},
        {"enumeration error passed on", [](World& w) { w.enumerate_error = PlatformError::capture("enum"); }, 0,
         PlatformError::capture("enum")},
        {"blit error passed on",
         [](World& w) {
             // The failed open sends the capture to the blitter, and the blitter's error must come
             // back unchanged.
             w.opens_succeed = {false};
             w.blit_error = PlatformError::capture("GDI BitBlt failed: x");
         },
         0, PlatformError::capture("GDI BitBlt failed: x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.setup(rig.w);
        auto r = capture_frame(rig.capturer, c.index);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(rig.w.enumerations, 1);
        // The capturer stays usable.
        rig.w = World{};
        rig.w.monitors = {monitor(0, "M")};
        EXPECT_TRUE(capture_frame(rig.capturer, 0).has_value());
    }
    EXPECT_EQ(display(PlatformError::invalid_monitor(3)), "invalid monitor index: 3");
}

// reserve(64) gives more capacity than the 8 bytes a frame needs, so a frame written in place
// keeps data() the same. The second capture is NoChange, so the repeated last frame must also land
// in that same buffer and still read 0x10.
TEST(CaptureStateMachine, CaptureIntoReusesTheCallersBuffer) {
    Rig rig;
    rig.w.acquires = {Acquired::NewImage, Acquired::NoChange};
    CapturedFrame frame;
    frame.bgra.reserve(64);
    const uint8_t* buffer = frame.bgra.data();
    ASSERT_TRUE(capture_frame_into(rig.capturer, 0, frame).has_value());
    ASSERT_TRUE(capture_frame_into(rig.capturer, 0, frame).has_value());
    EXPECT_EQ(frame, tagged(0x10));
    EXPECT_EQ(frame.bgra.data(), buffer);
}

// --- Conversions ---------------------------------------------------------

std::vector<uint8_t> le32(std::initializer_list<uint32_t> words) {
    // Writes each word lowest byte first; for example, 0x3FF becomes {0xFF, 0x03, 0, 0}.
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

std::vector<uint8_t> halves(std::initializer_list<uint16_t> values) {
    // Writes each value low byte first; for example, 0x3C00 becomes {0x00, 0x3C}.
    std::vector<uint8_t> out;
    for (uint16_t v : values) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    return out;
}

// pitch is the number of bytes per source row and may include padding, while the output is packed
// at width*4 bytes per row in B, G, R, 255 order. The BGRA case skips 4 padding bytes per row and
// forces alphas 0, 7, 11 and 0x80 to 255. The 10-bit cases read red from the low 10 bits, then
// green, then blue, ignore the top 2 bits, and agree with keeping the upper 8 of 10 bits:
// 0x3FF→255, 0x200→128, 3→0. In the padded half-float case, row 1 is R 2.0→255, G 0, B +inf→255.
TEST(CaptureConvert, FormatsToPackedBgraWithOpaqueAlpha) {
    struct Case {
        const char* what;
        uint32_t width, height, format;
        size_t pitch;
        std::vector<uint8_t> src;
        std::vector<uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {"BGRA rows with padding, alpha forced", 2, 2, FORMAT_B8G8R8A8_UNORM, 12,
         {1, 2, 3, 0, 4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE, 8, 9, 10, 11, 12, 13, 14, 0x80, 0xEE, 0xEE, 0xEE, 0xEE},
         {1, 2, 3, 255, 4, 5, 6, 255, 8, 9, 10, 255, 12, 13, 14, 255}},
        {"10-bit: all red bits", 1, 1, FORMAT_R10G10B10A2_UNORM, 4, le32({0x3FF}), {0, 0, 255, 255}},
        {"10-bit: red 3 drops to 0", 1, 1, FORMAT_R10G10B10A2_UNORM, 4, le32({3}), {0, 0, 0, 255}},
        {"10-bit: green, blue, source alpha ignored", 2, 1, FORMAT_R10G10B10A2_UNORM, 8,
         le32({0x3FFu << 10, 0xC0000000u | (0x200u << 20)}), {0, 255, 0, 255, 128, 0, 0, 255}},
        {"half floats: red 1.0, green 0.5, blue -1, alpha 0", 1, 1, FORMAT_R16G16B16A16_FLOAT, 8,
         halves({0x3C00, 0x3800, 0xBC00, 0x0000}), {0, 128, 255, 255}},
        {"half floats with row padding", 1, 2, FORMAT_R16G16B16A16_FLOAT, 10,
         [] {
             auto v = halves({0x4000, 0x0000, 0x7C00, 0x3C00});
             v.insert(v.end(), {0xEE, 0xEE});
             auto row2 = halves({0x0001, 0x7E00, 0xFC00, 0x3C00});
             v.insert(v.end(), row2.begin(), row2.end());
             return v;
         }(),
         {255, 0, 255, 255, 0, 255, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // out starts with 3 stale bytes, so the converter must resize and overwrite it rather than
        // append.
        std::vector<uint8_t> out(3, 0x55);  // stale content is replaced
        ASSERT_TRUE(convert_to_bgra(c.width, c.height, c.format, c.src.data(), c.pitch, out));
        EXPECT_EQ(out, c.expected);
    }
}

// BGRA and 10-bit rows of 2 pixels need 8 bytes, and half-float rows need 16, so each short pitch
// is one byte too few. In the last case, 2^31×2^31 pixels at 4 bytes each is 2^64 bytes, while the
// pitch of 2^33 exactly fits one row, so only the total size can cause rejection, and it must come
// before reading the 64-byte buffer.
TEST(CaptureConvert, RejectsBadInput) {
    const std::vector<uint8_t> data(64, 0);
    struct Case {
        const char* what;
        uint32_t width, height, format;
        const uint8_t* src;
        size_t pitch;
    };
    const std::vector<Case> cases = {
        {"null data", 1, 1, FORMAT_B8G8R8A8_UNORM, nullptr, 4},
        {"unknown format", 1, 1, 28 /* R8G8B8A8 */, data.data(), 4},
        {"BGRA pitch short", 2, 1, FORMAT_B8G8R8A8_UNORM, data.data(), 7},
        {"10-bit pitch short", 2, 1, FORMAT_R10G10B10A2_UNORM, data.data(), 7},
        {"half pitch short", 2, 1, FORMAT_R16G16B16A16_FLOAT, data.data(), 15},
        {"2^62 pixels", 1u << 31, 1u << 31, FORMAT_B8G8R8A8_UNORM, data.data(), size_t{1} << 33},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_FALSE(convert_to_bgra(c.width, c.height, c.format, c.src, c.pitch, out)) << c.what;
    }
}

// The cases agree with clamping to 0..1, with the sign deciding NaNs (0x7E00→255, 0xFE00→0), then
// scaling by 255 and rounding halves up.
TEST(CaptureConvert, HalfToByteTable) {
    const std::vector<std::pair<uint16_t, uint8_t>> cases = {
        {0x3C00, 255},  // 1.0
        {0x3800, 128},  // 0.5: 127.5 rounds up
        {0x4000, 255},  // 2.0 clipped
        {0x7BFF, 255},  // largest finite
        {0x7C00, 255},  // +inf
        {0x7E00, 255},  // NaN
        {0xFC00, 0},    // -inf
        {0xFE00, 0},    // NaN with the sign bit
        {0x8000, 0},    // -0
        {0xBC00, 0},    // -1
        {0x0000, 0},
        {0x0001, 0},    // smallest subnormal
        {0x1C00, 1},    // 2^-8: 0.996 rounds to 1
        {0x3BFF, 255},  // just below 1.0: 254.88
        {0x2C00, 16},   // 0.0625: 15.94
    };
    for (auto [half, byte] : cases) EXPECT_EQ(half_to_u8(half), byte) << std::hex << "half 0x" << half;
}

// The fast path of the half-float conversion agrees with half_to_u8 for every
// 16-bit pattern, in each colour channel.
TEST(CaptureConvert, HalfSurfaceMatchesScalarForEveryValue) {
    // Red takes every pattern i, green the same pattern with its sign flipped, and blue its
    // bitwise complement, while alpha is 1.0. Each channel therefore sees all 65536 patterns. With
    // one row of n pixels, the pitch is the whole buffer.
    constexpr uint32_t n = 65536;
    std::vector<uint8_t> src(size_t{n} * 8);
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t channels[4] = {static_cast<uint16_t>(i), static_cast<uint16_t>(i ^ 0x8000),
                                      static_cast<uint16_t>(~i), 0x3C00};
        std::memcpy(&src[size_t{i} * 8], channels, 8);
    }
    std::vector<uint8_t> out;
    ASSERT_TRUE(convert_to_bgra(n, 1, FORMAT_R16G16B16A16_FLOAT, src.data(), src.size(), out));
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = &out[size_t{i} * 4];
        // The output is in B, G, R, A order, so p[2] holds red.
        ASSERT_EQ(p[2], half_to_u8(static_cast<uint16_t>(i))) << i;
        ASSERT_EQ(p[1], half_to_u8(static_cast<uint16_t>(i ^ 0x8000))) << i;
        ASSERT_EQ(p[0], half_to_u8(static_cast<uint16_t>(~i))) << i;
        ASSERT_EQ(p[3], 255);
    }
}

// Either dimension at 0 is rejected. 2147483647, the largest i32, is accepted, and 2^31 is
// rejected separately for width and for height.
TEST(CaptureBlit, SizeChecks) {
    struct Case {
        uint32_t width, height;
        const char* error;  // null: accepted
    };
    const std::vector<Case> cases = {
        {0, 10, "cannot capture zero-sized monitor"},
        {10, 0, "cannot capture zero-sized monitor"},
        {2147483648u, 10, "monitor width exceeds i32"},
        {10, 2147483648u, "monitor height exceeds i32"},
        {2147483647u, 2147483647u, nullptr},
    };
    for (const auto& c : cases) {
        MonitorInfo m;
        m.width = c.width;
        m.height = c.height;
        auto r = check_blit_size(m);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), PlatformError::capture(c.error));
        } else {
            EXPECT_TRUE(r.has_value());
        }
    }
}

// An output must be attached. It then matches by whole name ignoring ASCII case, so DISPLAY10 does
// not match DISPLAY1, or by a rectangle equal to the monitor's. Here that rectangle has edges
// -1920, 0, 0, 1080, and a right edge of -1 makes it one pixel narrower. An empty monitor name
// never matches by name, even against an empty output name.
TEST(CaptureDuplicationOutput, MatchesByNameIgnoringAsciiCaseOrByRectangle) {
    MonitorInfo m;
    m.name = "\\\\.\\DISPLAY1";
    m.x = -1920;
    m.y = 0;
    m.width = 1920;
    m.height = 1080;
    MonitorInfo unnamed = m;
    unnamed.name.clear();
    struct Case {
        const char* what;
        std::string output;
        int32_t l, t, r, b;
        bool attached;
        const MonitorInfo* monitor;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"same name, other rectangle", "\\\\.\\display1", 0, 0, 10, 10, true, &m, true},
        {"other name, same rectangle", "\\\\.\\DISPLAY9", -1920, 0, 0, 1080, true, &m, true},
        {"same name but detached", "\\\\.\\DISPLAY1", -1920, 0, 0, 1080, false, &m, false},
        {"name prefix only", "\\\\.\\DISPLAY10", 0, 0, 10, 10, true, &m, false},
        {"rectangle one pixel narrower", "X", -1920, 0, -1, 1080, true, &m, false},
        {"empty names never match by name", "", 0, 0, 10, 10, true, &unnamed, false},
        {"empty name, same rectangle", "", -1920, 0, 0, 1080, true, &unnamed, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(duplication_output_matches(c.output, Rect::from_edges(c.l, c.t, c.r, c.b), c.attached, *c.monitor), c.matches)
            << c.what;
    }
}

}  // namespace
}  // namespace norva
