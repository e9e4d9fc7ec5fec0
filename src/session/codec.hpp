// The tile codec: screen frames cut into tiles of at most 64x64 pixels, only
// the changed tiles encoded (WebP, Zstandard-compressed BGRA or raw BGRA), and
// the viewer side that applies received tiles to an RGBA frame buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/error.hpp"
#include "runtime/result.hpp"
#include "proto/session_messages.hpp"

struct ZSTD_CCtx_s;

namespace norva {

// What one encoded VideoFrame message may take at most. The sealed payload adds
// the 16-byte tag and the relay envelope adds a few bytes more; the rest of the
// 16 MiB frame limit is margin.
inline constexpr uint64_t VIDEO_FRAME_MESSAGE_BUDGET = MAX_FRAME_LEN - 1024 * 1024;

class CodecError {
public:
    enum class Kind : uint8_t { InvalidDimensions, BufferSizeMismatch, TileOutOfBounds, TileEncode, TileDecode };

    static CodecError invalid_dimensions(uint32_t width, uint32_t height) {
        CodecError e(Kind::InvalidDimensions);
        e.width = width;
        e.height = height;
        return e;
    }
    static CodecError buffer_size_mismatch(uint64_t expected, uint64_t actual) {
        CodecError e(Kind::BufferSizeMismatch);
        e.expected = expected;
        e.actual = actual;
        return e;
    }
    static CodecError tile_out_of_bounds(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                         uint32_t frame_width, uint32_t frame_height) {
        CodecError e(Kind::TileOutOfBounds);
        e.x = x;
        e.y = y;
        e.width = width;
        e.height = height;
        e.frame_width = frame_width;
        e.frame_height = frame_height;
        return e;
    }
    static CodecError tile_encode(std::string message) {
        CodecError e(Kind::TileEncode);
        e.message = std::move(message);
        return e;
    }
    static CodecError tile_decode(std::string message) {
        CodecError e(Kind::TileDecode);
        e.message = std::move(message);
        return e;
    }

    Kind kind;
    // InvalidDimensions: width and height. TileOutOfBounds: all six.
    uint32_t x = 0, y = 0, width = 0, height = 0, frame_width = 0, frame_height = 0;
    // BufferSizeMismatch: byte counts.
    uint64_t expected = 0, actual = 0;
    // TileEncode and TileDecode.
    std::string message;

    bool operator==(const CodecError&) const = default;

private:
    explicit CodecError(Kind k) : kind(k) {}
};

std::string display(const CodecError& e);

// The encoder's reusable buffers: one per encoding thread, kept across calls
// so that a steady stream of frames allocates no staging memory per tile.
struct TileScratch {
    struct ZstdFree {
        void operator()(ZSTD_CCtx_s* c) const;
    };
    // The WebP file of a recent single-colour tile. Screens are full of them
    // and the encoder gives the same bytes for the same colour and size.
    struct FlatWebp {
        uint32_t rgb = 0, width = 0, height = 0;
        int quality = 0;
        Bytes data;
    };
    Bytes bgra;    // a Sharp tile's rows, packed
    Bytes packed;  // the compressor's output before it is cut to size
    std::unique_ptr<ZSTD_CCtx_s, ZstdFree> zstd;
    std::vector<FlatWebp> flat_webp;
    size_t flat_webp_next = 0;
};

using EncodeResult = Result<std::vector<TileUpdate>, CodecError>;

// Encodes the tiles of `current` (BGRA, tightly packed, width x height x 4
// bytes) that differ from `previous`, in row-major tile order. Every tile is
// encoded when `previous` is absent or of another length. The previous frame
// is compared where it lies: the caller keeps the last encoded frame by moving
// (or swapping) buffers, never by copying. Runs on the calling thread.
EncodeResult encode_frame(TileScratch& scratch, std::optional<std::span<const uint8_t>> previous,
                          std::span<const uint8_t> current, uint32_t width, uint32_t height, QualityPreset quality);

// encode_frame spread over a small fixed pool of threads that lives as long as
// the encoder; the calling thread works too. Same input, same output as
// encode_frame. One encoder serves one capture thread: `encode` is not to be
// called from two threads at once.
class TileEncoder {
public:
    // `threads` counts the calling thread; 0 takes one per CPU the process
    // may use, at most 8.
    explicit TileEncoder(unsigned threads = 0);
    ~TileEncoder();
    TileEncoder(const TileEncoder&) = delete;
    TileEncoder& operator=(const TileEncoder&) = delete;

    unsigned threads() const;

    EncodeResult encode(std::optional<std::span<const uint8_t>> previous, std::span<const uint8_t> current,
                        uint32_t width, uint32_t height, QualityPreset quality);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The largest frame a viewer accepts: no wider and no taller than this.
struct FrameBound {
    uint32_t width = MAX_DECODED_FRAME_SIDE;
    uint32_t height = MAX_DECODED_FRAME_SIDE;
};

// The bound a host's monitor list sets: the largest width and the largest
// height among them (nothing at all for an empty list).
FrameBound largest_monitor(std::span<const MonitorInfo> monitors);

// Applies the tiles of one VideoFrame, in order, to `frame_buffer` (RGBA,
// width x height x 4 bytes after the call; a longer buffer is cut, a shorter
// one grows with zero bytes). Stops at the first bad tile; the tiles before it
// stay applied. A frame wider or taller than `bound` (or than
// MAX_DECODED_FRAME_SIDE, whatever the bound) is refused as InvalidDimensions
// before the buffer is touched; the viewer passes the largest monitor the host
// has announced.
Result<void, CodecError> decode_tiles(Bytes& frame_buffer, uint32_t width, uint32_t height,
                                      std::span<const TileUpdate> tiles, FrameBound bound);

// decode_tiles spread over a small fixed pool of threads that lives as long
// as the decoder; the calling thread works too. The tiles of a frame are
// decoded side by side and then applied in list order, stopping at the first
// bad one: same input, same buffer and same error as decode_tiles. One
// decoder serves one receiving task: not to be called from two threads at
// once.
class TileDecoder {
public:
    // `threads` counts the calling thread; 0 takes one per CPU the process
    // may use, at most 8.
    explicit TileDecoder(unsigned threads = 0);
    ~TileDecoder();
    TileDecoder(const TileDecoder&) = delete;
    TileDecoder& operator=(const TileDecoder&) = delete;

    unsigned threads() const;

    Result<void, CodecError> decode(Bytes& frame_buffer, uint32_t width, uint32_t height,
                                    std::span<const TileUpdate> tiles, FrameBound bound);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Copies `height` rows of `width` BGRA pixels from the tightly packed `src`
// into `dst` at byte column `x_bytes` of row `y` (stride `dst_stride` bytes),
// as RGBA. Both ranges must lie inside their buffers.
void blit_bgra_to_rgba(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t dst_stride, size_t x_bytes,
                       size_t y, size_t width, size_t height);

// The exact length of `frame` encoded as a SessionMessage.
uint64_t video_frame_encoded_len(const msg::VideoFrame& frame);

// Splits a frame whose encoding would exceed `budget` bytes into frames of the
// same monitor, size and seq whose tile lists, taken in order, hold every tile
// exactly once; applied in turn they give the same picture. Each part encodes
// within `budget`, except that a single tile larger than the budget travels
// alone. A frame within the budget comes back as the only element. Tiles are
// moved, never copied.
std::vector<msg::VideoFrame> split_video_frame(msg::VideoFrame frame,
                                               uint64_t budget = VIDEO_FRAME_MESSAGE_BUDGET);

}  // namespace norva
