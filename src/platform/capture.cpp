/*
 * Converts mapped desktop surfaces in three pixel formats to packed BGRA with alpha 255, and runs
 * the capture state machine behind ScreenCapturer. Each capture_into call lists the monitors
 * afresh. During the rest period after a duplication failure it only blits. Otherwise it uses the
 * kept duplication session and reopens it once if access is lost. The session remembers its
 * monitor and its last frame, so an unchanged desktop replays that frame. A failure drops the
 * session, sets retry_after_ from the backend clock and blits instead.
 */
#include "platform/capture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace norva {

// Pixel words are read and written in memory order B, G, R, A.
static_assert(std::endian::native == std::endian::little);

namespace {

// Length of the blit-only rest after duplication is disabled, compared against backend_.now() in
// capture_into.
constexpr auto CAPTURE_RETRY_DELAY = std::chrono::seconds(2);

// half_to_u8 for every 16-bit pattern: a lookup without a branch on the sign.
const std::array<uint8_t, 0x10000>& half_table() {
    // Built once on first use, with 65,536 entries, so each converted channel costs one indexed
    // load.
    static const auto table = [] {
        std::array<uint8_t, 0x10000> t{};
        for (uint32_t h = 0; h < t.size(); ++h) t[h] = half_to_u8(static_cast<uint16_t>(h));
        return t;
    }();
    return table;
}

void convert_r10g10b10a2(uint32_t width, uint32_t height, const uint8_t* data, size_t row_pitch, uint8_t* dst) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = data + size_t{y} * row_pitch;
        uint8_t* d = dst + size_t{y} * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t w;
            // R sits in bits 0–9, G in 10–19 and B in 20–29. For example, a red of 0x200 becomes
            // 0x200 >> 2 = 0x80 in byte 2. The source alpha bits 30–31 are dropped.
            std::memcpy(&w, s + size_t{x} * 4, 4);
            // Each channel keeps its top 8 bits: B, G, R, A = 255 in memory order.
            const uint32_t o = ((w >> 22) & 0xFF) | ((w >> 12) & 0xFF) << 8 | ((w >> 2) & 0xFF) << 16 | 0xFF000000u;
            std::memcpy(d + size_t{x} * 4, &o, 4);
        }
    }
}

void convert_half_float(uint32_t width, uint32_t height, const uint8_t* data, size_t row_pitch, uint8_t* dst) {
    const auto& table = half_table();
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = data + size_t{y} * row_pitch;
        uint8_t* d = dst + size_t{y} * width * 4;
        // Each source pixel is four halves R, G, B, A in 8 bytes and becomes 4 output bytes. R and
        // B swap places, and the source alpha is ignored.
        for (uint32_t x = 0; x < width; ++x, s += 8, d += 4) {
            uint16_t rgba[4];
            std::memcpy(rgba, s, 8);
            d[0] = table[rgba[2]];
            d[1] = table[rgba[1]];
            d[2] = table[rgba[0]];
            d[3] = 255;
        }
    }
}

}  // namespace

uint8_t half_to_u8(uint16_t half) {
    // The sign bit alone decides here, so negatives, -0 and signed NaNs all give 0.
    if (half & 0x8000) return 0;
    const uint32_t e = (half >> 10) & 0x1F;
    const uint32_t m = half & 0x3FF;
    float v;
    // Exponent 31 is Inf or NaN, and both map to 1.0, so 255.
    if (e == 31) {
        v = 1.0f;
    } else if (e == 0) {
        // Subnormals are m·2^-24, at most about 6.1e-5, which always rounds to 0.
        v = std::ldexp(static_cast<float>(m), -24);
    } else {
        // Normal values: 0x3800 has e = 14 and m = 0, giving 0.5, and round(127.5) = 128.
        v = std::ldexp(1.0f + static_cast<float>(m) / 1024.0f, static_cast<int>(e) - 15);
    }
    const float scaled = std::round(std::min(v, 1.0f) * 255.0f);
    return static_cast<uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

bool convert_to_bgra(uint32_t width, uint32_t height, uint32_t format, const uint8_t* data, size_t row_pitch,
                     std::vector<uint8_t>& out) {
    if (!data) return false;
    const uint64_t pixels = uint64_t{width} * height;
    // The product is formed in 64 bits so width × height cannot wrap before this bound is checked.
    if (pixels >= (uint64_t{1} << 62)) return false;
    // Bytes in one packed output row; this is also the smallest source pitch the two 32-bit
    // formats accept.
    const size_t w4 = size_t{width} * 4;
    switch (format) {
        case FORMAT_B8G8R8A8_UNORM:
            if (row_pitch < w4) return false;
            // Resizing to the same or a smaller size keeps the vector's capacity, so repeated
            // frames of one size do not reallocate.
            out.resize(static_cast<size_t>(pixels) * 4);
            copy_rows_opaque(width, height, data, row_pitch, out.data());
            return true;
        case FORMAT_R10G10B10A2_UNORM:
            if (row_pitch < w4) return false;
            out.resize(static_cast<size_t>(pixels) * 4);
            convert_r10g10b10a2(width, height, data, row_pitch, out.data());
            return true;
        case FORMAT_R16G16B16A16_FLOAT:
            // Half-float pixels take 8 bytes, so the pitch check doubles.
            if (row_pitch < size_t{width} * 8) return false;
            out.resize(static_cast<size_t>(pixels) * 4);
            convert_half_float(width, height, data, row_pitch, out.data());
            return true;
        default:
            return false;
    }
}

// Requires dst to hold width × height × 4 bytes, and each src row to hold at least width × 4
// bytes.
void copy_rows_opaque(uint32_t width, uint32_t height, const uint8_t* src, size_t src_pitch, uint8_t* dst) {
    const size_t row_bytes = size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = src + size_t{y} * src_pitch;
        uint8_t* d = dst + size_t{y} * row_bytes;
        // One pass per row: copy each pixel word with its alpha byte set.
        for (size_t i = 0; i < row_bytes; i += 4) {
            uint32_t v;
            std::memcpy(&v, s + i, 4);
            v |= 0xFF000000u;
            std::memcpy(d + i, &v, 4);
        }
    }
}

Result<void, PlatformError> check_blit_size(const MonitorInfo& monitor) {
    if (monitor.width == 0 || monitor.height == 0) return Err{PlatformError::capture("cannot capture zero-sized monitor")};
    // Values above 2^31 − 1 are rejected with the i32 message.
    if (monitor.width > 2147483647u) return Err{PlatformError::capture("monitor width exceeds i32")};
    if (monitor.height > 2147483647u) return Err{PlatformError::capture("monitor height exceeds i32")};
    return Ok{};
}

bool duplication_output_matches(std::string_view output_name, Rect rect, bool attached, const MonitorInfo& monitor) {
    if (!attached) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // An empty monitor name never matches by name, even when the output name is also empty.
    const bool same_name = !monitor.name.empty() && output_name.size() == monitor.name.size() &&
                           std::equal(output_name.begin(), output_name.end(), monitor.name.begin(),
                                      [&](char a, char b) { return lower(a) == lower(b); });
    // Width and height are widened to int64 before the rectangles are compared.
    const bool same_rect =
        rect == Rect{monitor.x, monitor.y, int64_t{monitor.width}, int64_t{monitor.height}};
    return same_name || same_rect;
}

// --- ScreenCapturer --------------------------------------------------------

ScreenCapturer::ScreenCapturer() : ScreenCapturer(make_system_capture_backend()) {}
ScreenCapturer::ScreenCapturer(CaptureBackend backend) : backend_(std::move(backend)) {}
ScreenCapturer::~ScreenCapturer() = default;
ScreenCapturer::ScreenCapturer(ScreenCapturer&&) noexcept = default;
ScreenCapturer& ScreenCapturer::operator=(ScreenCapturer&&) noexcept = default;

ScreenCapturer::Outcome ScreenCapturer::duplication_capture(size_t index, const MonitorInfo& monitor,
                                                            CapturedFrame& out) {
    // A session opened for another index, device name or size is dropped here, so a resolution
    // change or a reordered monitor list makes the code reopen the duplication.
    if (session_ && !(session_->monitor_index == index && session_->device_name == monitor.name &&
                      session_->width == monitor.width && session_->height == monitor.height)) {
        session_.reset();
    }
    if (!session_) {
        // A null duplication source is treated like a failed open and returns Disabled, which
        // starts the rest period.
        std::unique_ptr<Duplication> dup = backend_.duplication ? backend_.duplication->open(monitor) : nullptr;
        if (!dup) return Outcome::Disabled;
        session_.emplace();
        session_->monitor_index = index;
        session_->device_name = monitor.name;
        session_->width = monitor.width;
        session_->height = monitor.height;
        session_->duplication = std::move(dup);
    }
    switch (session_->duplication->acquire(out)) {
        case Duplication::Acquired::NewImage:
            // Copy-assigning into the engaged optional reuses last_frame's buffer.
            if (session_->last_frame) {
                *session_->last_frame = out;  // copy-assign keeps the buffer
            } else {
                session_->last_frame = out;
            }
            return Outcome::Frame;
        case Duplication::Acquired::NoChange:
            // No image has arrived since the session opened, so the caller must blit.
            if (!session_->last_frame) return Outcome::NoFrame;
            out = *session_->last_frame;
            return Outcome::Frame;
        case Duplication::Acquired::AccessLost:
            // The session is dropped so the retry in capture_into opens a fresh duplication.
            session_.reset();
            return Outcome::NeedsReinit;
        case Duplication::Acquired::Failed:
            break;
    }
    // Failed reaches this point and disables duplication, just as a failed open does.
    session_.reset();
    return Outcome::Disabled;
}

Result<void, PlatformError> ScreenCapturer::blit(const MonitorInfo& monitor, CapturedFrame& out) {
    NORVA_TRY(backend_.blitter->blit(monitor, out));
    last_source_ = Source::Blit;
    return Ok{};
}

Result<void, PlatformError> ScreenCapturer::blit_and_remember(const MonitorInfo& monitor, CapturedFrame& out) {
    // blit sets last_source_ to Blit. The frame is then stored so a later NoChange can replay it.
    NORVA_TRY(blit(monitor, out));
    if (session_) {
        if (session_->last_frame) {
            *session_->last_frame = out;
        } else {
            session_->last_frame = out;
        }
    }
    return Ok{};
}

Result<void, PlatformError> ScreenCapturer::capture_into(size_t index, CapturedFrame& out) {
    const std::vector<MonitorInfo> monitors = NORVA_TRY(backend_.monitors());
    if (monitors.empty()) {
        return Err{PlatformError::unsupported("no active display monitors in current Windows session")};
    }
    if (index >= monitors.size()) return Err{PlatformError::invalid_monitor(index)};
    const MonitorInfo& monitor = monitors[index];

    if (retry_after_) {
        // During the rest period duplication is not attempted; session_ was already reset when the
        // rest began.
        if (backend_.now() < *retry_after_) return blit(monitor, out);
        retry_after_.reset();
    }

    Outcome outcome = duplication_capture(index, monitor, out);
    if (outcome == Outcome::NeedsReinit) {
        // Only one reopen is allowed; a second AccessLost in a row counts as Disabled.
        outcome = duplication_capture(index, monitor, out);
        if (outcome == Outcome::NeedsReinit) outcome = Outcome::Disabled;
    }
    switch (outcome) {
        case Outcome::Frame:
            last_source_ = Source::Duplication;
            return Ok{};
        case Outcome::NoFrame:
            // NoFrame only happens before the session's first image, so the blit is stored as
            // last_frame.
            return blit_and_remember(monitor, out);
        case Outcome::NeedsReinit:
        case Outcome::Disabled:
            break;
    }
    // The rest period starts from this failure; the next duplication attempt comes 2 s later.
    retry_after_ = backend_.now() + CAPTURE_RETRY_DELAY;
    return blit(monitor, out);
}

Result<void, PlatformError> capture_frame_into(ScreenCapturer& capturer, size_t monitor_index, CapturedFrame& out) {
    return capturer.capture_into(monitor_index, out);
}

Result<CapturedFrame, PlatformError> capture_frame(ScreenCapturer& capturer, size_t monitor_index) {
    // A fresh frame is used on each call, so every call allocates its own buffer.
    CapturedFrame frame;
    NORVA_TRY(capturer.capture_into(monitor_index, frame));
    return frame;
}

}  // namespace norva
