/*
 * Turns tightly packed BGRA screen frames into 64x64 tile updates and applies such updates back
 * onto an RGBA frame buffer. Encoding walks a row-major tile grid, skips tiles unchanged from the
 * previous frame, and encodes each remaining tile as lossy WebP or as Zstandard/raw BGRA,
 * depending on the quality preset. TileEncoder does the same on a WorkerPool, with per-thread
 * scratch and one result slot per tile. Decoding checks each tile's bounds, decodes it to RGBA and
 * copies its rows into the frame in list order, serially in decode_tiles or in parallel in
 * TileDecoder. split_video_frame cuts a frame's tiles into messages whose estimated encoded length
 * fits a byte budget.
 */
#include "session/codec.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <webp/decode.h>
#include <webp/encode.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "runtime/cpus.hpp"

namespace norva {

namespace {

// The Fast and Balanced presets map to these WebP quality values; Sharp uses Zstandard instead.
constexpr int WEBP_QUALITY_FAST = 60;
constexpr int WEBP_QUALITY_BALANCED = 85;
// WebP encoder effort (0 fastest .. 6 smallest). On 64x64 screen tiles the
// slower methods are slower without being smaller, and a full-screen change
// has to be encoded within one frame interval.
constexpr int WEBP_METHOD = 0;
constexpr int ZSTD_LEVEL = 1;
// A Zstandard tile needs no window beyond its own 64x64x4 bytes (windowLog 14):
// a frame that has to be streamed and asks for more is refused before the
// decoder allocates it. (A whole frame with its content size is decoded
// straight into the tile's buffer and needs no window.)
constexpr int ZSTD_WINDOW_LOG_MAX = 14;
// Ties the window limit to the tile size: 2^14 = 16384 = 64 x 64 x 4, so a TILE_SIZE that does not
// match the window log fails to compile.
static_assert((size_t{1} << ZSTD_WINDOW_LOG_MAX) == size_t{TILE_SIZE} * TILE_SIZE * 4);
// Cap on the thread count chosen automatically when a caller asks for zero threads.
constexpr unsigned MAX_DEFAULT_THREADS = 8;

// Any status outside the listed ones falls through to its numeric code.
std::string webp_status_text(VP8StatusCode s) {
    switch (s) {
        case VP8_STATUS_OK: return "WebP: ok";
        case VP8_STATUS_OUT_OF_MEMORY: return "WebP: out of memory";
        case VP8_STATUS_INVALID_PARAM: return "WebP: invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "WebP: bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
        case VP8_STATUS_SUSPENDED: return "WebP: suspended";
        case VP8_STATUS_USER_ABORT: return "WebP: user abort";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: not enough data";
    }
    return fmt::format("WebP: status {}", static_cast<int>(s));
}

std::string webp_encode_error_text(WebPEncodingError e) {
    switch (e) {
        case VP8_ENC_OK: return "WebP: ok";
        case VP8_ENC_ERROR_OUT_OF_MEMORY: return "WebP: out of memory";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "WebP: out of memory while flushing bits";
        case VP8_ENC_ERROR_NULL_PARAMETER: return "WebP: null parameter";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "WebP: invalid configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "WebP: bad picture dimension";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "WebP: partition 0 overflow";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "WebP: partition overflow";
        case VP8_ENC_ERROR_BAD_WRITE: return "WebP: picture write failed";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "WebP: file too big";
        case VP8_ENC_ERROR_USER_ABORT: return "WebP: user abort";
        case VP8_ENC_ERROR_LAST: break;
    }
    return fmt::format("WebP: encoding error {}", static_cast<int>(e));
}

// width x height x 4 must fit in 64 bits: width x height below 2^62.
bool dimensions_valid(uint32_t width, uint32_t height) {
    // Zero sides are rejected. The product bound keeps width x height x 4 below 2^64, so the
    // byte-size computations that follow cannot overflow uint64.
    return width != 0 && height != 0 && uint64_t{width} * height < (uint64_t{1} << 62);
}

// The frame-level checks of the encoder, before any work.
Result<void, CodecError> check_encoder_input(std::span<const uint8_t> current, uint32_t width, uint32_t height) {
    if (!dimensions_valid(width, height)) return Err{CodecError::invalid_dimensions(width, height)};
    const uint64_t expected = uint64_t{width} * height * 4;
    // The frame must be BGRA at 4 bytes per pixel with no row padding; for example, 1920x1080
    // needs exactly 8294400 bytes.
    if (current.size() != expected) return Err{CodecError::buffer_size_mismatch(expected, current.size())};
    return Ok{};
}

struct TileGrid {
    uint32_t width, height, cols, rows;

    TileGrid(uint32_t w, uint32_t h)
        : width(w), height(h), cols((w - 1) / TILE_SIZE + 1), rows((h - 1) / TILE_SIZE + 1) {}
    size_t count() const { return size_t{cols} * rows; }
    // Tile i in row-major order.
    TileUpdate tile(size_t i) const {
        TileUpdate t;
        t.x = static_cast<uint32_t>(i % cols) * TILE_SIZE;
        t.y = static_cast<uint32_t>(i / cols) * TILE_SIZE;
        // Edge tiles are clipped: in a 1000-pixel-wide frame the last column starts at x = 960 and
        // is 40 pixels wide.
        t.width = std::min(TILE_SIZE, width - t.x);
        t.height = std::min(TILE_SIZE, height - t.y);
        return t;
    }
};

// Compares the tile's rows in place, stopping at the first that differs.
bool tile_changed(const uint8_t* previous, const uint8_t* current, uint32_t frame_width, const TileUpdate& t) {
    // Offsets index the full frame by its stride, so both buffers must share one layout;
    // previous_for_compare only passes a previous frame of equal size.
    const size_t stride = size_t{frame_width} * 4;
    const size_t row_bytes = size_t{t.width} * 4;
    size_t offset = size_t{t.y} * stride + size_t{t.x} * 4;
    for (uint32_t r = 0; r < t.height; ++r, offset += stride) {
        if (std::memcmp(previous + offset, current + offset, row_bytes) != 0) return true;
    }
    return false;
}

// Writer callback of the WebP encoder. It appends each chunk to the Bytes passed through
// custom_ptr, and returning 1 lets encoding continue.
int webp_write(const uint8_t* data, size_t size, const WebPPicture* picture) {
    auto* out = static_cast<Bytes*>(picture->custom_ptr);
    out->insert(out->end(), data, data + size);
    return 1;
}

// The tile's colour (its blue, green and red bytes) when all its pixels have
// it; alpha is not looked at.
std::optional<uint32_t> flat_colour(const uint8_t* frame, uint32_t frame_width, const TileUpdate& t) {
    // The mask is built from bytes, so after bit_cast it keeps the first three bytes of a pixel in
    // memory order on either endianness.
    static constexpr uint8_t mask_bytes[4] = {0xFF, 0xFF, 0xFF, 0x00};
    const uint32_t mask = std::bit_cast<uint32_t>(mask_bytes);
    const size_t stride = size_t{frame_width} * 4;
    const uint8_t* row = frame + size_t{t.y} * stride + size_t{t.x} * 4;
    uint32_t first;
    std::memcpy(&first, row, 4);
    first &= mask;
    for (uint32_t r = 0; r < t.height; ++r, row += stride) {
        for (uint32_t i = 0; i < t.width; ++i) {
            uint32_t v;
            std::memcpy(&v, row + size_t{i} * 4, 4);
            if ((v & mask) != first) return std::nullopt;
        }
    }
    return first;
}

// Capacity of each scratch's cache of encoded flat tiles; once the cache is full, entries are
// replaced in round-robin order.
constexpr size_t FLAT_WEBP_CACHE = 32;

// Lossy WebP of the tile's RGB pixels (alpha dropped), read straight from the
// frame rows.
Result<void, CodecError> encode_webp_pixels(const uint8_t* frame, uint32_t frame_width, TileUpdate& t,
                                            int quality) {
    WebPConfig config;
    // The init functions return false when the headers and the linked library disagree on ABI
    // version.
    if (!WebPConfigInit(&config)) return Err{CodecError::tile_encode("WebP: library version mismatch")};
    config.quality = static_cast<float>(quality);
    config.method = WEBP_METHOD;
    config.lossless = 0;

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return Err{CodecError::tile_encode("WebP: library version mismatch")};
    picture.use_argb = 0;
    picture.width = static_cast<int>(t.width);
    picture.height = static_cast<int>(t.height);
    const size_t stride = size_t{frame_width} * 4;
    // WebP takes the stride as an int, so a frame row longer than INT_MAX bytes is refused rather
    // than truncated.
    if (stride > static_cast<size_t>(std::numeric_limits<int>::max()))
        return Err{CodecError::tile_encode("WebP: frame row too long")};
    const uint8_t* origin = frame + size_t{t.y} * stride + size_t{t.x} * 4;
    // BGRX: the fourth byte is ignored, so the image has no alpha.
    if (!WebPPictureImportBGRX(&picture, origin, static_cast<int>(stride))) {
        auto text = webp_encode_error_text(picture.error_code);
        // The picture is freed on this path too, since the import may already have allocated its
        // buffers.
        WebPPictureFree(&picture);
        return Err{CodecError::tile_encode(std::move(text))};
    }
    // t.data may still hold earlier bytes, and the writer only appends, so it is emptied first.
    t.data.clear();
    t.data.reserve(1024);
    picture.writer = webp_write;
    picture.custom_ptr = &t.data;
    const int ok = WebPEncode(&config, &picture);
    // The error code is taken while the picture is still intact, before it is freed.
    const WebPEncodingError error = picture.error_code;
    WebPPictureFree(&picture);
    if (!ok) return Err{CodecError::tile_encode(webp_encode_error_text(error))};
    t.encoding = TileEncoding::Webp;
    return Ok{};
}

Result<void, CodecError> encode_webp(TileScratch& s, const uint8_t* frame, uint32_t frame_width, TileUpdate& t,
                                     int quality) {
    // A single-colour tile's WebP depends only on its colour, size and quality, so such tiles are
    // looked up in the scratch's cache first. A blank region thus costs one encode and then
    // copies.
    const auto colour = flat_colour(frame, frame_width, t);
    if (!colour) return encode_webp_pixels(frame, frame_width, t, quality);
    for (const auto& e : s.flat_webp) {
        if (e.rgb == *colour && e.width == t.width && e.height == t.height && e.quality == quality) {
            t.encoding = TileEncoding::Webp;
            t.data = e.data;
            return Ok{};
        }
    }
    NORVA_TRY(encode_webp_pixels(frame, frame_width, t, quality));
    // Only flat tiles are cached; a miss is encoded and then stored.
    TileScratch::FlatWebp entry{*colour, t.width, t.height, quality, t.data};
    if (s.flat_webp.size() < FLAT_WEBP_CACHE) {
        s.flat_webp.push_back(std::move(entry));
    } else {
        // Once the cache is full, flat_webp_next points at the oldest entry, which is the one
        // replaced.
        s.flat_webp[s.flat_webp_next] = std::move(entry);
        s.flat_webp_next = (s.flat_webp_next + 1) % FLAT_WEBP_CACHE;
    }
    return Ok{};
}

// One Zstandard frame of the tile's BGRA rows, or the raw rows when that is
// not smaller.
Result<void, CodecError> encode_zstd(TileScratch& s, const uint8_t* frame, uint32_t frame_width, TileUpdate& t) {
    const size_t stride = size_t{frame_width} * 4;
    const size_t row_bytes = size_t{t.width} * 4;
    s.bgra.clear();
    s.bgra.reserve(row_bytes * t.height);
    const uint8_t* row = frame + size_t{t.y} * stride + size_t{t.x} * 4;
    // The tile's rows are not contiguous within the frame, so they are gathered into one packed
    // buffer of row_bytes x height bytes.
    for (uint32_t r = 0; r < t.height; ++r, row += stride) s.bgra.insert(s.bgra.end(), row, row + row_bytes);

    // The compression context is created on first use and kept in the scratch for later tiles.
    if (!s.zstd) {
        s.zstd.reset(ZSTD_createCCtx());
        if (!s.zstd) return Err{CodecError::tile_encode("zstd: cannot create a compression context")};
    }
    // Sizing the output with compressBound means compression cannot run out of room.
    s.packed.resize(ZSTD_compressBound(s.bgra.size()));
    const size_t n =
        ZSTD_compressCCtx(s.zstd.get(), s.packed.data(), s.packed.size(), s.bgra.data(), s.bgra.size(), ZSTD_LEVEL);
    if (ZSTD_isError(n)) return Err{CodecError::tile_encode(ZSTD_getErrorName(n))};
    // Falls back to raw when compression does not shrink the tile: a 64x64 tile that packs to
    // 16384 bytes or more is sent as its 16384 raw bytes.
    if (n >= s.bgra.size()) {
        t.encoding = TileEncoding::RawBgra;
        t.data.assign(s.bgra.begin(), s.bgra.end());
    } else {
        t.encoding = TileEncoding::ZstdBgra;
        t.data.assign(s.packed.begin(), s.packed.begin() + static_cast<ptrdiff_t>(n));
    }
    return Ok{};
}

Result<void, CodecError> encode_tile(TileScratch& s, const uint8_t* frame, uint32_t frame_width, TileUpdate& t,
                                     QualityPreset quality) {
    switch (quality) {
        case QualityPreset::Fast: return encode_webp(s, frame, frame_width, t, WEBP_QUALITY_FAST);
        case QualityPreset::Balanced: return encode_webp(s, frame, frame_width, t, WEBP_QUALITY_BALANCED);
        case QualityPreset::Sharp: return encode_zstd(s, frame, frame_width, t);
    }
    // Reached only for a preset value outside the enumerators, which is treated as Balanced.
    return encode_webp(s, frame, frame_width, t, WEBP_QUALITY_BALANCED);
}

const uint8_t* previous_for_compare(std::optional<std::span<const uint8_t>> previous,
                                    std::span<const uint8_t> current) {
    // With no previous frame, or one of another size, nullptr makes every tile count as changed,
    // so the whole frame is encoded.
    if (!previous || previous->size() != current.size()) return nullptr;  // keyframe
    return previous->data();
}

}  // namespace

void TileScratch::ZstdFree::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }

std::string display(const CodecError& e) {
    switch (e.kind) {
        case CodecError::Kind::InvalidDimensions:
            return fmt::format("invalid frame or tile dimensions: {}x{}", e.width, e.height);
        case CodecError::Kind::BufferSizeMismatch:
            return fmt::format("buffer size mismatch: expected {} bytes, got {}", e.expected, e.actual);
        case CodecError::Kind::TileOutOfBounds:
            return fmt::format("tile ({}, {} {}x{}) out of bounds for {}x{}", e.x, e.y, e.width, e.height,
                               e.frame_width, e.frame_height);
        case CodecError::Kind::TileEncode: return fmt::format("tile encode error: {}", e.message);
        case CodecError::Kind::TileDecode: return fmt::format("tile decode error: {}", e.message);
    }
    return "codec error";
}

// Single-threaded encoding with the caller's scratch. Tiles come out in row-major order with
// unchanged ones omitted, and the first failure ends the frame.
EncodeResult encode_frame(TileScratch& scratch, std::optional<std::span<const uint8_t>> previous,
                          std::span<const uint8_t> current, uint32_t width, uint32_t height, QualityPreset quality) {
    NORVA_TRY(check_encoder_input(current, width, height));
    const uint8_t* prev = previous_for_compare(previous, current);
    const TileGrid grid(width, height);
    std::vector<TileUpdate> out;
    for (size_t i = 0; i < grid.count(); ++i) {
        TileUpdate t = grid.tile(i);
        if (prev && !tile_changed(prev, current.data(), width, t)) continue;
        NORVA_TRY(encode_tile(scratch, current.data(), width, t, quality));
        out.push_back(std::move(t));
    }
    return out;
}

// ---- the thread pool of the encoder and the decoder ----

namespace {

// A fixed set of threads that, with the calling thread, run one job at a
// time: run_all(job) calls job(0) on the caller and job(i) on worker i, and
// returns when every call has returned. The job must not throw.
class WorkerPool {
public:
    // `threads` counts the calling thread.
    explicit WorkerPool(unsigned threads) {
        // Worker i runs job(i) for i from 1 up; index 0 is left for the calling thread.
        workers_.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_main(i); });
    }
    ~WorkerPool() {
        {
            std::lock_guard g(lock_);
            // stopping_ is set under the lock, so a worker between checking its predicate and
            // sleeping cannot miss the wake-up.
            stopping_ = true;
        }
        start_.notify_all();
        for (auto& w : workers_) w.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size() + 1); }

    // The job's address is published to the workers. That address stays valid because run_all does
    // not return before every worker has finished with it.
    void run_all(const std::function<void(size_t)>& job) {
        if (!workers_.empty()) {
            {
                std::lock_guard g(lock_);
                job_ = &job;
                // running_ counts only the workers; the caller's own share is job(0) below.
                running_ = static_cast<unsigned>(workers_.size());
                // The generation bump lets each worker tell a new job from the one it last ran,
                // even on a spurious or late wake-up.
                ++generation_;
            }
            start_.notify_all();
        }
        // The caller works alongside the workers, then blocks until every worker has decremented
        // running_.
        job(0);
        if (!workers_.empty()) {
            std::unique_lock lk(lock_);
            done_.wait(lk, [&] { return running_ == 0; });
            // job_ is cleared only after every worker has finished calling it.
            job_ = nullptr;
        }
    }

private:
    void worker_main(size_t index) {
        uint64_t seen = 0;
        std::unique_lock lk(lock_);
        for (;;) {
            // seen starts at 0, like generation_, so a new worker waits for the first run_all.
            start_.wait(lk, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            const auto* job = job_;
            // The job runs without the lock, so workers proceed in parallel.
            lk.unlock();
            (*job)(index);
            lk.lock();
            // The last worker to finish wakes run_all.
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable start_;
    std::condition_variable done_;
    uint64_t generation_ = 0;
    unsigned running_ = 0;
    bool stopping_ = false;
    const std::function<void(size_t)>* job_ = nullptr;
};

unsigned pool_threads(unsigned threads) {
    // Zero asks for the platform default capped at 8 threads; any other count is used as given.
    return threads == 0 ? static_cast<unsigned>(rt::cpu_pool_threads(MAX_DEFAULT_THREADS)) : threads;
}

}  // namespace

// ---- TileEncoder ----

struct TileEncoder::Impl {
    // One frame's work: tiles are claimed one at a time from `next`.
    struct Job {
        // previous is nullptr when every tile must be encoded.
        const uint8_t* previous = nullptr;
        const uint8_t* current = nullptr;
        uint32_t width = 0;
        QualityPreset quality = QualityPreset::Balanced;
        const TileGrid* grid = nullptr;
        // next hands out tile indices; fetch_add gives each index to exactly one thread.
        std::atomic<size_t> next{0};
        // Once set, other threads stop claiming tiles. The error itself is guarded by error_lock
        // and read only after all threads have finished.
        std::atomic<bool> failed{false};
        std::mutex error_lock;
        // Index of the failing tile whose error is kept; SIZE_MAX means none yet.
        size_t error_index = SIZE_MAX;
        std::optional<CodecError> error;
    };
    struct Slot {
        bool present = false;
        TileUpdate tile;
    };

    explicit Impl(unsigned threads) : pool(threads), scratch(threads) {}

    WorkerPool pool;
    std::vector<TileScratch> scratch;  // one per pool thread, [0] the caller's
    std::vector<Slot> slots;           // one per tile of the current frame

    void run(Job& j, TileScratch& s) {
        const size_t count = j.grid->count();
        for (;;) {
            if (j.failed.load(std::memory_order_relaxed)) return;
            const size_t i = j.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            TileUpdate t = j.grid->tile(i);
            if (j.previous && !tile_changed(j.previous, j.current, j.width, t)) continue;
            Result<void, CodecError> r = Ok{};
            try {
                r = encode_tile(s, j.current, j.width, t, j.quality);
            } catch (const std::bad_alloc&) {
                // Nothing may escape a pool thread; the frame fails instead.
                r = Err{CodecError::tile_encode("out of memory")};
            }
            if (!r) {
                std::lock_guard g(j.error_lock);
                // Keeps the error of the lowest failing index, so the error reported among
                // concurrent failures does not depend on which thread got there first.
                if (i < j.error_index) {
                    j.error_index = i;
                    j.error = std::move(r).error();
                }
                j.failed.store(true, std::memory_order_relaxed);
                return;
            }
            // Each slot is written only by the thread that claimed its index, so slots need no
            // lock.
            slots[i].tile = std::move(t);
            slots[i].present = true;
        }
    }
};

TileEncoder::TileEncoder(unsigned threads) : impl_(std::make_unique<Impl>(pool_threads(threads))) {}

TileEncoder::~TileEncoder() = default;

unsigned TileEncoder::threads() const { return static_cast<unsigned>(impl_->scratch.size()); }

EncodeResult TileEncoder::encode(std::optional<std::span<const uint8_t>> previous, std::span<const uint8_t> current,
                                 uint32_t width, uint32_t height, QualityPreset quality) {
    NORVA_TRY(check_encoder_input(current, width, height));
    const TileGrid grid(width, height);
    Impl& m = *impl_;

    Impl::Job job;
    job.previous = previous_for_compare(previous, current);
    job.current = current.data();
    job.width = width;
    job.quality = quality;
    job.grid = &grid;

    // Slots are kept between frames to reuse their storage. present is reset so that tiles from an
    // earlier frame are not returned.
    m.slots.resize(grid.count());
    for (auto& s : m.slots) s.present = false;

    // A frame of a few tiles is not worth waking the pool for.
    if (m.pool.size() > 1 && grid.count() >= 2 * m.scratch.size()) {
        m.pool.run_all([&](size_t worker) { m.run(job, m.scratch[worker]); });
    } else {
        m.run(job, m.scratch[0]);
    }

    if (job.error) {
        // On failure, the encoded tiles are discarded and their buffers released.
        for (auto& s : m.slots) s.tile.data = Bytes{};
        return Err{std::move(*job.error)};
    }
    std::vector<TileUpdate> out;
    // Slots are gathered in index order, so the output has encode_frame's row-major order
    // whichever thread encoded each tile.
    for (auto& s : m.slots) {
        if (s.present) out.push_back(std::move(s.tile));
    }
    return out;
}

// ---- decoding ----

void blit_bgra_to_rgba(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t dst_stride, size_t x_bytes,
                       size_t y, size_t width, size_t height) {
    // Source rows are packed at width x 4 bytes; destination rows advance by dst_stride and start
    // x_bytes in.
    const size_t row_bytes = width * 4;
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src.data() + r * row_bytes;
        uint8_t* d = dst.data() + (y + r) * dst_stride + x_bytes;
        if constexpr (std::endian::native == std::endian::little) {
            for (size_t i = 0; i < row_bytes; i += 4) {
                uint32_t v;
                std::memcpy(&v, s + i, 4);
                // A little-endian load puts B in the low byte and R in bits 16-23. Swapping those
                // two bytes while keeping G and A turns B,G,R,A into R,G,B,A; 0x80402010 (B 0x10,
                // R 0x40) becomes 0x80102040.
                v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
                std::memcpy(d + i, &v, 4);
            }
        } else {
            for (size_t i = 0; i < row_bytes; i += 4) {
                // Byte-wise form of the same swap of the first and third bytes.
                d[i] = s[i + 2];
                d[i + 1] = s[i + 1];
                d[i + 2] = s[i];
                d[i + 3] = s[i + 3];
            }
        }
    }
}

namespace {

struct ZstdDFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Per-call state of decode_tiles: made on first use, reused for every tile.
struct DecodeScratch {
    std::unique_ptr<ZSTD_DCtx, ZstdDFree> zstd;
    Bytes buffer;
    Bytes rgba;  // the last decoded tile: RGBA, rows packed
};

// Decompresses the first Zstandard frame of `data` into s.buffer, stopping one
// byte past `expected` (a longer content is reported with that count). The
// encoder always declares the content size; a frame without it is refused.
Result<void, CodecError> zstd_decompress(DecodeScratch& s, std::span<const uint8_t> data, size_t expected) {
    const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
        return Err{CodecError::tile_decode("ZstdBgra tile without a declared content size")};
    }
    // A declared size that differs is refused before decoding. ZSTD_CONTENTSIZE_ERROR passes on to
    // ZSTD_decompressStream, which then reports the bad frame.
    if (declared != ZSTD_CONTENTSIZE_ERROR && declared != expected) {
        return Err{CodecError::tile_decode(
            fmt::format("ZstdBgra decoded size mismatch: expected {}, got {}", expected, declared))};
    }
    if (!s.zstd) {
        s.zstd.reset(ZSTD_createDCtx());
        if (!s.zstd) return Err{CodecError::tile_decode("zstd: cannot create a decompression context")};
        // The window limit is set once, when the context is created; the session-only reset below
        // keeps parameters.
        const size_t r = ZSTD_DCtx_setParameter(s.zstd.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX);
        if (ZSTD_isError(r)) return Err{CodecError::tile_decode(ZSTD_getErrorName(r))};
    }
    // Clears any decoding state left by an earlier tile, including one that failed partway
    // through.
    ZSTD_DCtx_reset(s.zstd.get(), ZSTD_reset_session_only);
    s.buffer.resize(expected + 1);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer out{s.buffer.data(), s.buffer.size(), 0};
    for (;;) {
        const size_t in_before = in.pos, out_before = out.pos;
        const size_t r = ZSTD_decompressStream(s.zstd.get(), &out, &in);
        if (ZSTD_isError(r)) return Err{CodecError::tile_decode(ZSTD_getErrorName(r))};
        if (r == 0 || out.pos == out.size) break;  // frame complete, or longer than expected
        // All input consumed with no progress in this call means a truncated frame; without this
        // check the loop would never end.
        if (in.pos == in.size && in.pos == in_before && out.pos == out_before)
            return Err{CodecError::tile_decode(ZSTD_getErrorString(ZSTD_error_srcSize_wrong))};
    }
    // A frame that ends short of expected, or that filled the extra byte, is refused here.
    if (out.pos != expected) {
        return Err{CodecError::tile_decode(
            fmt::format("ZstdBgra decoded size mismatch: expected {}, got {}", expected, out.pos))};
    }
    return Ok{};
}

// Decodes a WebP image of exactly the tile's size into s.buffer as RGBA
// (alpha 255 when the image has none).
Result<void, CodecError> webp_decode(DecodeScratch& s, std::span<const uint8_t> data, const TileUpdate& t) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return Err{CodecError::tile_decode("WebP: library version mismatch")};
    const VP8StatusCode header = WebPGetFeatures(data.data(), data.size(), &config.input);
    if (header != VP8_STATUS_OK) return Err{CodecError::tile_decode(webp_status_text(header))};
    // The image must be the tile's size (at most 64x64), which keeps the
    // decoder's memory far below 4 MiB.
    if (static_cast<uint64_t>(config.input.width) != t.width ||
        static_cast<uint64_t>(config.input.height) != t.height) {
        return Err{CodecError::tile_decode(fmt::format("WebP tile dimensions {}x{} do not match header {}x{}",
                                                       config.input.width, config.input.height, t.width,
                                                       t.height))};
    }
    // Decoding writes straight into s.buffer as external memory, so the pixels stay owned by the
    // scratch.
    s.buffer.resize(size_t{t.width} * t.height * 4);
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = s.buffer.data();
    // check_tile limits t.width to 64, so the int stride cannot overflow.
    config.output.u.RGBA.stride = static_cast<int>(t.width * 4);
    config.output.u.RGBA.size = s.buffer.size();
    const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return Err{CodecError::tile_decode(webp_status_text(status))};
    return Ok{};
}

// Copies each tile row into the frame at the tile's position; every caller passes a tile that has
// passed check_tile.
void copy_rgba_rows(const uint8_t* src, Bytes& frame, size_t stride, const TileUpdate& t) {
    const size_t row_bytes = size_t{t.width} * 4;
    uint8_t* d = frame.data() + size_t{t.y} * stride + size_t{t.x} * 4;
    for (uint32_t r = 0; r < t.height; ++r, d += stride, src += row_bytes) std::memcpy(d, src, row_bytes);
}

}  // namespace

// Each axis takes its maximum on its own: monitors of 1920x1080 and 1080x1920 give a bound of
// 1920x1920. With no monitors the bound is 0x0, which rejects every frame.
FrameBound largest_monitor(std::span<const MonitorInfo> monitors) {
    FrameBound bound{0, 0};
    for (const MonitorInfo& m : monitors) {
        bound.width = std::max(bound.width, m.width);
        bound.height = std::max(bound.height, m.height);
    }
    return bound;
}

namespace {

Result<void, CodecError> check_tile(const TileUpdate& t, uint32_t width, uint32_t height) {
    // The uint64 sums keep x + width from wrapping around and slipping past the frame-edge check.
    if (t.width < 1 || t.width > TILE_SIZE || t.height < 1 || t.height > TILE_SIZE ||
        uint64_t{t.x} + t.width > width || uint64_t{t.y} + t.height > height) {
        return Err{CodecError::tile_out_of_bounds(t.x, t.y, t.width, t.height, width, height)};
    }
    return Ok{};
}

// Decodes one tile that passed check_tile into s.rgba.
Result<void, CodecError> decode_tile(DecodeScratch& s, const TileUpdate& t) {
    const size_t expected = size_t{t.width} * 4 * t.height;
    const size_t row = size_t{t.width} * 4;
    switch (t.encoding) {
        case TileEncoding::RawBgra:
            if (t.data.size() != expected) {
                return Err{CodecError::tile_decode(
                    fmt::format("RawBgra tile size mismatch: expected {}, got {}", expected, t.data.size()))};
            }
            s.rgba.resize(expected);
            blit_bgra_to_rgba(t.data, s.rgba, row, 0, 0, t.width, t.height);
            return Ok{};
        case TileEncoding::ZstdBgra:
            NORVA_TRY(zstd_decompress(s, t.data, expected));
            s.rgba.resize(expected);
            blit_bgra_to_rgba(std::span<const uint8_t>(s.buffer).first(expected), s.rgba, row, 0, 0, t.width,
                              t.height);
            return Ok{};
        case TileEncoding::Webp:
            NORVA_TRY(webp_decode(s, t.data, t));
            // Swapping hands the decoded pixels to s.rgba without a copy.
            std::swap(s.rgba, s.buffer);
            return Ok{};
        default:
            return Err{CodecError::tile_decode(
                fmt::format("unknown tile encoding {}", static_cast<unsigned>(t.encoding)))};
    }
}

// The size checks, then the buffer cut or grown to the frame.
Result<void, CodecError> prepare_frame_buffer(Bytes& frame_buffer, uint32_t width, uint32_t height, FrameBound bound) {
    // Each side must be at most the smaller of the monitor bound and MAX_DECODED_FRAME_SIDE.
    if (!dimensions_valid(width, height) || width > std::min(bound.width, MAX_DECODED_FRAME_SIDE) ||
        height > std::min(bound.height, MAX_DECODED_FRAME_SIDE))
        return Err{CodecError::invalid_dimensions(width, height)};
    try {
        // resize keeps existing bytes, so when the size is unchanged, regions no tile covers keep
        // the previous frame's pixels.
        frame_buffer.resize(size_t{width} * 4 * height);
    } catch (const std::bad_alloc&) {
        return Err{CodecError::tile_decode(fmt::format("cannot allocate a {}x{} frame buffer", width, height))};
    }
    return Ok{};
}

// Applies tiles in list order and stops at the first bad one; tiles before it stay applied in
// frame_buffer.
Result<void, CodecError> apply_tiles_in_turn(DecodeScratch& scratch, Bytes& frame_buffer, uint32_t width,
                                             uint32_t height, std::span<const TileUpdate> tiles) {
    const size_t stride = size_t{width} * 4;
    for (const TileUpdate& t : tiles) {
        NORVA_TRY(check_tile(t, width, height));
        NORVA_TRY(decode_tile(scratch, t));
        copy_rgba_rows(scratch.rgba.data(), frame_buffer, stride, t);
    }
    return Ok{};
}

}  // namespace

Result<void, CodecError> decode_tiles(Bytes& frame_buffer, uint32_t width, uint32_t height,
                                      std::span<const TileUpdate> tiles, FrameBound bound) {
    NORVA_TRY(prepare_frame_buffer(frame_buffer, width, height, bound));
    // The scratch is made afresh on each call, so decode contexts are created again every time.
    DecodeScratch scratch;
    return apply_tiles_in_turn(scratch, frame_buffer, width, height, tiles);
}

// ---- TileDecoder ----

struct TileDecoder::Impl {
    explicit Impl(unsigned threads) : pool(threads), scratch(threads) {}

    WorkerPool pool;
    std::vector<DecodeScratch> scratch;  // one per pool thread
    std::vector<Bytes> decoded;          // one per tile of the current frame
};

TileDecoder::TileDecoder(unsigned threads) : impl_(std::make_unique<Impl>(pool_threads(threads))) {}

TileDecoder::~TileDecoder() = default;

unsigned TileDecoder::threads() const { return impl_->pool.size(); }

Result<void, CodecError> TileDecoder::decode(Bytes& frame_buffer, uint32_t width, uint32_t height,
                                             std::span<const TileUpdate> tiles, FrameBound bound) {
    NORVA_TRY(prepare_frame_buffer(frame_buffer, width, height, bound));
    Impl& m = *impl_;
    const size_t count = tiles.size();
    // A frame of a few tiles is not worth waking the pool for.
    if (m.pool.size() == 1 || count < 2 * size_t{m.pool.size()}) {
        return apply_tiles_in_turn(m.scratch[0], frame_buffer, width, height, tiles);
    }

    // Every tile up to the first bad one is decoded side by side into its own
    // buffer; tiles after a bad one are not needed.
    m.decoded.resize(count);
    std::atomic<size_t> next{0};
    std::atomic<size_t> first_bad{SIZE_MAX};
    std::mutex error_lock;
    std::optional<CodecError> error;
    m.pool.run_all([&](size_t worker) {
        DecodeScratch& s = m.scratch[worker];
        for (;;) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            // Tiles claimed after a lower-index failure are skipped, while a tile below first_bad
            // is still decoded.
            if (i >= count || i > first_bad.load(std::memory_order_relaxed)) return;
            Result<void, CodecError> r = Ok{};
            try {
                r = check_tile(tiles[i], width, height);
                if (r) r = decode_tile(s, tiles[i]);
            } catch (const std::bad_alloc&) {
                r = Err{CodecError::tile_decode("out of memory")};
            }
            if (!r) {
                std::lock_guard g(error_lock);
                // Rechecked under the lock, so the lowest failing index wins when several tiles
                // fail together.
                if (i < first_bad.load(std::memory_order_relaxed)) {
                    first_bad.store(i, std::memory_order_relaxed);
                    error = std::move(r).error();
                }
                // The thread keeps claiming tiles; those beyond first_bad stop at the claim check.
                continue;
            }
            // The swap moves the decoded tile into its slot and leaves the slot's old buffer in
            // the scratch for reuse.
            std::swap(m.decoded[i], s.rgba);
        }
    });

    // Applied in list order, as decode_tiles would.
    const size_t stride = size_t{width} * 4;
    // Tiles before the bad one are copied first, matching the partial result that decode_tiles
    // leaves.
    const size_t bad = first_bad.load();
    for (size_t i = 0; i < count; ++i) {
        if (i == bad) return Err{std::move(*error)};
        copy_rgba_rows(m.decoded[i].data(), frame_buffer, stride, tiles[i]);
    }
    return Ok{};
}

// ---- splitting frames that would not fit one message ----

namespace {

// Byte length of a varint carrying 7 bits per byte: 127 takes 1 byte, and 300 takes 2.
uint64_t varint_len(uint64_t v) {
    uint64_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Estimated encoded size of a tile: six varint fields plus the data bytes.
uint64_t tile_encoded_len(const TileUpdate& t) {
    return varint_len(t.x) + varint_len(t.y) + varint_len(t.width) + varint_len(t.height) +
           varint_len(static_cast<uint32_t>(t.encoding)) + varint_len(t.data.size()) + t.data.size();
}

// Everything but the tiles, with a tile count of `count`.
uint64_t frame_header_len(const msg::VideoFrame& f, uint64_t count) {
    // The static_assert fails to compile if the variant's order changes so that index 10 is no
    // longer VideoFrame.
    constexpr uint64_t index = 10;  // VideoFrame's place in SessionMessage
    static_assert(std::is_same_v<std::variant_alternative_t<index, SessionMessage>, msg::VideoFrame>);
    return varint_len(index) + varint_len(f.monitor_id) + varint_len(f.width) + varint_len(f.height) +
           varint_len(f.seq) + varint_len(count);
}

}  // namespace

uint64_t video_frame_encoded_len(const msg::VideoFrame& frame) {
    uint64_t n = frame_header_len(frame, frame.tiles.size());
    for (const auto& t : frame.tiles) n += tile_encoded_len(t);
    return n;
}

std::vector<msg::VideoFrame> split_video_frame(msg::VideoFrame frame, uint64_t budget) {
    std::vector<msg::VideoFrame> parts;
    // A frame within the budget is returned whole as the only part.
    if (video_frame_encoded_len(frame) <= budget) {
        parts.push_back(std::move(frame));
        return parts;
    }
    // The whole frame's tile count bounds every part's, so its length prefix
    // is never underestimated.
    const uint64_t header = frame_header_len(frame, frame.tiles.size());
    auto start_part = [&] {
        msg::VideoFrame p;
        p.monitor_id = frame.monitor_id;
        p.width = frame.width;
        p.height = frame.height;
        // Every part carries the whole frame's monitor, size and sequence number.
        p.seq = frame.seq;
        parts.push_back(std::move(p));
    };
    start_part();
    uint64_t used = header;
    for (auto& t : frame.tiles) {
        const uint64_t len = tile_encoded_len(t);
        // A part always takes its first tile, so a single tile longer than the budget still forms
        // one part, and that part exceeds the budget.
        if (!parts.back().tiles.empty() && used + len > budget) {
            start_part();
            used = header;
        }
        used += len;
        parts.back().tiles.push_back(std::move(t));
    }
    return parts;
}

}  // namespace norva
