// Screen capture into BGRA frames.
//
// `capture_frame` prefers desktop duplication, keeps it open between calls in
// the caller's `ScreenCapturer`, and falls back to a blit from the screen when
// duplication is unavailable or has nothing new. After a duplication failure
// it rests for 2 s (blits only) before trying again. The OS work sits behind
// three small interfaces (monitor list, duplication source, blitter) and a
// clock, so that the state machine here can run over fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/monitors.hpp"
#include "runtime/result.hpp"
#include "proto/session_messages.hpp"

namespace norva {

// One picture: rows top-down, tightly packed, bytes B, G, R, A with A = 255.
struct CapturedFrame {
    std::vector<uint8_t> bgra;
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const CapturedFrame&) const = default;
};

// One open duplication of one monitor's output.
class Duplication {
public:
    enum class Acquired {
        NewImage,    // `out` holds the new desktop image
        NoChange,    // nothing new within the wait (or only the pointer moved)
        AccessLost,  // the duplication is dead; a new one may work
        Failed,      // any other failure
    };
    virtual ~Duplication() = default;
    // Waits at most 16 ms for a new desktop image and converts it into `out`,
    // reusing its buffer.
    virtual Acquired acquire(CapturedFrame& out) = 0;
};

class DuplicationSource {
public:
    virtual ~DuplicationSource() = default;
    // Opens a duplication of the output that shows `monitor`; null when that
    // is not possible now.
    virtual std::unique_ptr<Duplication> open(const MonitorInfo& monitor) = 0;
};

class Blitter {
public:
    virtual ~Blitter() = default;
    // Copies the monitor's rectangle of the screen into `out` (reusing its
    // buffer), alpha 255.
    virtual Result<void, PlatformError> blit(const MonitorInfo& monitor, CapturedFrame& out) = 0;
};

using MonitorLister = std::function<Result<std::vector<MonitorInfo>, PlatformError>()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What a capturer runs on. `duplication` may be null (no duplication on this
// system: every attempt counts as a failed set-up).
struct CaptureBackend {
    MonitorLister monitors;
    std::unique_ptr<DuplicationSource> duplication;
    std::unique_ptr<Blitter> blitter;
    MonotonicClock now;
};

// The backend of this OS: the system monitor list, desktop duplication where
// the OS has it, the screen blit and the steady clock.
CaptureBackend make_system_capture_backend();

// The capture state of one capturing loop; one owner, one thread at a time.
class ScreenCapturer {
public:
    // How the last successful capture was made.
    enum class Source { NotYet, Duplication, Blit };

    ScreenCapturer();  // on the system backend
    explicit ScreenCapturer(CaptureBackend backend);
    ~ScreenCapturer();
    ScreenCapturer(ScreenCapturer&&) noexcept;
    ScreenCapturer& operator=(ScreenCapturer&&) noexcept;

    Source last_source() const { return last_source_; }
    bool has_duplication() const { return session_.has_value(); }
    std::optional<std::chrono::steady_clock::time_point> retry_after() const { return retry_after_; }

private:
    struct Session {
        size_t monitor_index = 0;
        std::string device_name;
        uint32_t width = 0;
        uint32_t height = 0;
        std::unique_ptr<Duplication> duplication;
        std::optional<CapturedFrame> last_frame;
    };
    enum class Outcome { Frame, NoFrame, NeedsReinit, Disabled };

    Outcome duplication_capture(size_t index, const MonitorInfo& monitor, CapturedFrame& out);
    Result<void, PlatformError> blit(const MonitorInfo& monitor, CapturedFrame& out);
    Result<void, PlatformError> blit_and_remember(const MonitorInfo& monitor, CapturedFrame& out);
    Result<void, PlatformError> capture_into(size_t index, CapturedFrame& out);

    friend Result<CapturedFrame, PlatformError> capture_frame(ScreenCapturer&, size_t);
    friend Result<void, PlatformError> capture_frame_into(ScreenCapturer&, size_t, CapturedFrame&);

    CaptureBackend backend_;
    std::optional<Session> session_;
    std::optional<std::chrono::steady_clock::time_point> retry_after_;
    Source last_source_ = Source::NotYet;
};

// Takes one picture of the monitor at `monitor_index` of the current monitor
// list (enumerated afresh on each call).
Result<CapturedFrame, PlatformError> capture_frame(ScreenCapturer& capturer, size_t monitor_index);

// The same into a caller's frame whose buffer is reused: a loop that hands
// its previous frame back here allocates nothing per frame in steady state.
// On error `out` is unspecified.
Result<void, PlatformError> capture_frame_into(ScreenCapturer& capturer, size_t monitor_index, CapturedFrame& out);

// --- Pure conversions ----------------------------------------------------

// DXGI formats the duplication path understands.
inline constexpr uint32_t FORMAT_R16G16B16A16_FLOAT = 10;
inline constexpr uint32_t FORMAT_R10G10B10A2_UNORM = 24;
inline constexpr uint32_t FORMAT_B8G8R8A8_UNORM = 87;

// Converts a mapped surface (`row_pitch` bytes per source row) to tightly
// packed BGRA with alpha 255 into `out` (resized; capacity reused). False on
// a null pointer, width x height >= 2^62, an unknown format or a row pitch
// too small for the format.
bool convert_to_bgra(uint32_t width, uint32_t height, uint32_t format, const uint8_t* data, size_t row_pitch,
                     std::vector<uint8_t>& out);

// A half-precision value as an 8-bit channel: negatives (and -0, and NaNs
// with the sign bit) give 0, +Inf and NaN give 255, other values are clipped
// to 1.0 and scaled to 0..255 rounding half away from zero.
uint8_t half_to_u8(uint16_t half);

// Copies rows of 32-bit BGRX pixels (`src_pitch` bytes apart) into packed
// BGRA with alpha 255.
void copy_rows_opaque(uint32_t width, uint32_t height, const uint8_t* src, size_t src_pitch, uint8_t* dst);

// Whether a duplication output shows the monitor: it must be attached to the
// desktop, and either its device name equals the monitor's name ignoring ASCII
// case (an empty monitor name never matches by name) or its rectangle is the
// monitor's.
bool duplication_output_matches(std::string_view output_name, Rect rect, bool attached, const MonitorInfo& monitor);

// The size checks of a blit: "cannot capture zero-sized monitor", "monitor
// width exceeds i32", "monitor height exceeds i32".
Result<void, PlatformError> check_blit_size(const MonitorInfo& monitor);

}  // namespace norva
