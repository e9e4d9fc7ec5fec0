#include "session/frame_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace norva {

namespace {

// Copies the rectangles of `tiles` from `src` to `dst` (same size, stride
// `stride` bytes). Tiles have been checked against the frame by the decoder.
void copy_tiles(const Bytes& src, Bytes& dst, size_t stride, const std::vector<TileUpdate>& tiles) {
    for (const TileUpdate& t : tiles) {
        const size_t offset = size_t{t.y} * stride + size_t{t.x} * 4;
        const size_t row = size_t{t.width} * 4;
        for (uint32_t r = 0; r < t.height; ++r) {
            std::memcpy(dst.data() + offset + r * stride, src.data() + offset + r * stride, row);
        }
    }
}

}  // namespace

Result<void, CodecError> FrameApplier::apply(const msg::VideoFrame& frame, FrameBound bound, FrameBuffer& screen) {
    if (frame.width != width_ || frame.height != height_) {
        work_.clear();
        width_ = frame.width;
        height_ = frame.height;
    }
    NORVA_TRY(decoder_.decode(work_, frame.width, frame.height, frame.tiles, bound));

    // Below this share of the picture the changed tiles are copied one by
    // one; above it one copy of the whole buffer is faster.
    const size_t stride = size_t{frame.width} * 4;
    uint64_t changed = 0;
    for (const TileUpdate& t : frame.tiles) changed += uint64_t{t.width} * t.height * 4;

    std::unique_lock lk(screen.mu);
    const bool same_picture =
        screen.width == frame.width && screen.height == frame.height && screen.pixels.size() == work_.size();
    if (same_picture && changed * 2 < work_.size()) {
        copy_tiles(work_, screen.pixels, stride, frame.tiles);
    } else {
        screen.pixels.resize(work_.size());
        std::memcpy(screen.pixels.data(), work_.data(), work_.size());
    }
    screen.width = frame.width;
    screen.height = frame.height;
    if (screen.frame_counter != std::numeric_limits<uint64_t>::max()) ++screen.frame_counter;
    return Ok{};
}

}  // namespace norva
