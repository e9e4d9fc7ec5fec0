// The picture of a running viewer session: the shared frame buffer the
// window draws, and the receive side's work buffer that VideoFrames are
// applied to before they are published.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "proto/session_messages.hpp"
#include "runtime/result.hpp"
#include "runtime/shared_mutex.hpp"
#include "session/codec.hpp"

namespace norva {

// Written by the viewer's receive task, read by the window, under `mu`.
struct FrameBuffer {
    mutable rt::SharedMutex mu;
    Bytes pixels;  // RGBA, rows top-down, width x height x 4 once a frame arrived
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t frame_counter = 0;  // applied VideoFrames, saturating
    // Set when a repaint was asked for because of a new frame; the window
    // clears it (frame_seen) when it takes the picture, so a burst of frames
    // leaves at most one request pending.
    std::atomic<bool> repaint_pending{false};

    // For the window: the picture has been taken; the next frame asks again.
    void frame_seen() noexcept { repaint_pending.store(false); }
};

// The receive task's side: decodes each frame into its own buffer, then
// publishes it under the write lock, copying only the tiles that changed
// when the size stayed the same.
class FrameApplier {
public:
    // `threads` for the tile decoder (0: the machine's, at most 8).
    explicit FrameApplier(unsigned threads = 0) : decoder_(threads) {}

    // Applies `frame` (its tiles in list order, stopping at the first bad
    // one) to the work buffer; on success publishes it to `screen` and
    // counts it. On failure `screen` is left as it was. Frames beyond
    // `bound` (the largest monitor the host announced) are refused.
    Result<void, CodecError> apply(const msg::VideoFrame& frame, FrameBound bound, FrameBuffer& screen);

private:
    TileDecoder decoder_;
    Bytes work_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

}  // namespace norva
