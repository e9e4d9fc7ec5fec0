/*
 * Tests for the tile codec. Frames are BGRA buffers cut into a row-major grid of tiles of at most
 * 64x64, with smaller tiles at the right and bottom edges. encode_both runs the serial
 * encode_frame and the pooled TileEncoder on each input and requires identical tiles, so every
 * encoding test checks both paths. decode_tiles writes tiles into an RGBA buffer, but first checks
 * the frame against a fixed ceiling and the caller's FrameBound before it allocates anything.
 * split_video_frame cuts a VideoFrame into parts under a byte budget. The helpers build inputs by
 * hand, including raw Zstandard frames, to reach specific decoder refusals.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <tuple>

#include <webp/encode.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "session/codec.hpp"

namespace norva {
namespace {

using TileRect = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // x, y, width, height

// A BGRA frame with content that differs from pixel to pixel and compresses
// somewhat: smooth ramps plus a little pseudo-random noise.
Bytes make_frame(uint32_t w, uint32_t h, uint8_t alpha = 255, uint32_t seed = 1) {
    // The size is computed in size_t, so a large w*h cannot wrap in 32 bits.
    Bytes f(size_t{w} * h * 4);
    uint32_t s = seed;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Linear congruential step. Its top bits give small noise on top of the ramps: s >> 29
            // adds 0..7, s >> 30 adds 0..3.
            s = s * 1664525u + 1013904223u;
            uint8_t* p = &f[(size_t{y} * w + x) * 4];
            // Each channel wraps modulo 256 through the cast. For x = 10 the blue byte is 30 plus
            // up to 7.
            p[0] = static_cast<uint8_t>(x * 3 + (s >> 29));
            p[1] = static_cast<uint8_t>(y * 2 + (s >> 30));
            p[2] = static_cast<uint8_t>((x + y) + (s >> 29));
            p[3] = alpha;
        }
    }
    return f;
}

// Reduces tiles to their geometry, so tests can compare placement without comparing encoded bytes.
std::vector<TileRect> rects(const std::vector<TileUpdate>& tiles) {
    std::vector<TileRect> out;
    for (const auto& t : tiles) out.emplace_back(t.x, t.y, t.width, t.height);
    return out;
}

// Both encoders must agree on everything; returns the serial result.
std::vector<TileUpdate> encode_both(std::optional<std::span<const uint8_t>> previous, const Bytes& current,
                                    uint32_t w, uint32_t h, QualityPreset q) {
    // A fresh scratch on every call, so no state carries over from earlier encodes.
    TileScratch scratch;
    auto serial = encode_frame(scratch, previous, current, w, h, q);
    EXPECT_TRUE(serial) << display(serial.error());
    TileEncoder pool(4);
    auto parallel = pool.encode(previous, current, w, h, q);
    EXPECT_TRUE(parallel);
    // Both failures are already recorded as test failures. Returning an empty list lets the
    // caller's own checks fail instead of dereferencing an error.
    if (!serial || !parallel) return {};
    // Whole-vector equality, so encodings and data bytes must match as well as rectangles.
    EXPECT_EQ(*serial, *parallel);
    return std::move(serial).value();
}

TileUpdate raw_tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Bytes data) {
    return TileUpdate{x, y, w, h, TileEncoding::RawBgra, std::move(data)};
}

TEST(TileEncode, GridCoversFrameInRowMajorOrderWithPartialEdgeTiles) {
    struct Case {
        uint32_t w, h;
        std::vector<TileRect> tiles;
    };
    // 65x65 needs two columns and two rows, with 1-pixel edge tiles. 130 wide needs three columns:
    // 64, 64 and 130-128 = 2.
    const std::vector<Case> cases = {
        {1, 1, {{0, 0, 1, 1}}},
        {65, 65, {{0, 0, 64, 64}, {64, 0, 1, 64}, {0, 64, 64, 1}, {64, 64, 1, 1}}},
        {128, 64, {{0, 0, 64, 64}, {64, 0, 64, 64}}},
        {130, 3, {{0, 0, 64, 3}, {64, 0, 64, 3}, {128, 0, 2, 3}}},
    };
    for (const auto& c : cases) {
        for (auto q : {QualityPreset::Fast, QualityPreset::Sharp}) {
            auto tiles = encode_both(std::nullopt, make_frame(c.w, c.h), c.w, c.h, q);
            EXPECT_EQ(rects(tiles), c.tiles) << c.w << "x" << c.h;
        }
    }
}

TEST(TileEncode, OnlyChangedTilesAreSent) {
    const uint32_t w = 200, h = 150;  // 4x3 tiles, the last column and row partial
    const Bytes base = make_frame(w, h);

    // A previous frame identical to the current one yields no tiles at all.
    EXPECT_TRUE(encode_both(std::span<const uint8_t>(base), base, w, h, QualityPreset::Balanced).empty());

    struct Case {
        uint32_t px, py;
        TileRect tile;
    };
    // With w = 200 and h = 150, pixel (199,149) lies in column 3 and row 2. That tile starts at
    // (192,128) and is 200-192 = 8 wide and 150-128 = 22 high.
    const std::vector<Case> cases = {
        {0, 0, {0, 0, 64, 64}},       {63, 63, {0, 0, 64, 64}},    {64, 0, {64, 0, 64, 64}},
        {199, 149, {192, 128, 8, 22}}, {130, 140, {128, 128, 64, 22}},
    };
    for (const auto& c : cases) {
        Bytes changed = base;
        // Offset 1 inside the pixel is its green byte. Flipping one bit there must dirty exactly
        // the one tile that holds the pixel.
        changed[(size_t{c.py} * w + c.px) * 4 + 1] ^= 0x40;
        auto tiles = encode_both(std::span<const uint8_t>(base), changed, w, h, QualityPreset::Sharp);
        EXPECT_EQ(rects(tiles), std::vector<TileRect>{c.tile}) << c.px << "," << c.py;
    }

    // A previous frame of another length means a keyframe: every tile.
    const Bytes shorter(base.begin(), base.end() - 4);
    // Four bytes short is a different length, so nothing is diffed. All 4x3 = 12 tiles are sent.
    EXPECT_EQ(encode_both(std::span<const uint8_t>(shorter), base, w, h, QualityPreset::Sharp).size(), 12u);
}

TEST(TileEncode, ParallelEncoderMatchesSerialOnLargerFrames) {
    const uint32_t w = 700, h = 333;
    const Bytes prev = make_frame(w, h, 255, 7);
    Bytes cur = prev;
    // The first byte of every 997th pixel changes. This spreads the changes over many of the 11x6
    // tiles, so each has work and a dirty tile is likely.
    for (size_t i = 0; i < cur.size(); i += 4 * 997) cur[i] ^= 0x11;  // scattered changes
    for (auto q : {QualityPreset::Fast, QualityPreset::Balanced, QualityPreset::Sharp}) {
        auto tiles = encode_both(std::span<const uint8_t>(prev), cur, w, h, q);
        EXPECT_FALSE(tiles.empty());
    }
}

TEST(TileEncode, SingleColourTilesReuseTheirWebpPerSizeAndQuality) {
    // Every tile has the same colour, in four sizes; frames alternate between
    // presets on one scratch, and each result must match a fresh encoder's.
    const uint32_t w = 100, h = 70;
    // A 100x70 frame gives tiles of 64x64, 36x64, 64x6 and 36x6. That is the four sizes the test
    // relies on.
    Bytes frame(size_t{w} * h * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        // Only the alpha byte varies, so every tile has one colour. Alpha does not affect the
        // result, since WebP output comes out opaque.
        frame[i] = 10, frame[i + 1] = 120, frame[i + 2] = 230, frame[i + 3] = static_cast<uint8_t>(i);
    }
    TileScratch shared;
    // Fast, then Balanced, then Fast again on the same scratch. Anything the scratch kept from the
    // first Fast frame must still match a fresh scratch after a Balanced frame.
    for (auto q : {QualityPreset::Fast, QualityPreset::Balanced, QualityPreset::Fast}) {
        TileScratch fresh;
        auto expected = encode_frame(fresh, std::nullopt, frame, w, h, q);
        auto got = encode_frame(shared, std::nullopt, frame, w, h, q);
        ASSERT_TRUE(expected && got);
        EXPECT_EQ(*got, *expected);
        Bytes out;
        ASSERT_TRUE(decode_tiles(out, w, h, *got, FrameBound{}));  // each image has its tile's size
        for (size_t i = 0; i < out.size(); i += 4) {
            // The output is RGBA, so byte 0 holds the source's red (230) and byte 2 its blue (10).
            // The tolerance of 6 allows for lossy WebP.
            ASSERT_NEAR(out[i], 230, 6);
            ASSERT_NEAR(out[i + 2], 10, 6);
        }
    }
}

TEST(TileEncode, SharpPicksZstdOrRaw) {
    // One colour compresses; a single pixel cannot (no Zstandard frame is under 4 bytes).
    Bytes flat(64 * 64 * 4, 0x5A);
    auto t = encode_both(std::nullopt, flat, 64, 64, QualityPreset::Sharp);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].encoding, TileEncoding::ZstdBgra);
    // 16 KiB of one byte value must shrink to under 200 bytes.
    EXPECT_LT(t[0].data.size(), 200u);

    Bytes one = {9, 8, 7, 6};
    t = encode_both(std::nullopt, one, 1, 1, QualityPreset::Sharp);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].encoding, TileEncoding::RawBgra);
    // A raw tile keeps the captured bytes in BGRA order, unchanged.
    EXPECT_EQ(t[0].data, one);

    // Noise does not shrink: raw, never larger than the pixels.
    Bytes noise(64 * 64 * 4);
    uint32_t s = 99;
    // The top byte of each LCG step is used as noise, so Zstandard finds no gain.
    for (auto& b : noise) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
    t = encode_both(std::nullopt, noise, 64, 64, QualityPreset::Sharp);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].encoding, TileEncoding::RawBgra);
    EXPECT_EQ(t[0].data, noise);
}

TEST(TileCodec, EveryPresetRoundTrips) {
    // Both 97 and 70 exceed 64, so the frame has 2x2 = 4 tiles.
    const uint32_t w = 97, h = 70;  // partial edge tiles in both directions
    const Bytes frame = make_frame(w, h, /*alpha=*/0x10);
    struct Case {
        QualityPreset q;
        TileEncoding encoding;
        double max_mean_error;  // per colour channel
    };
    const std::vector<Case> cases = {
        {QualityPreset::Fast, TileEncoding::Webp, 8.0},
        {QualityPreset::Balanced, TileEncoding::Webp, 5.0},
        {QualityPreset::Sharp, TileEncoding::ZstdBgra, 0.0},
    };
    for (const auto& c : cases) {
        auto tiles = encode_both(std::nullopt, frame, w, h, c.q);
        ASSERT_EQ(tiles.size(), 4u);
        for (const auto& t : tiles) EXPECT_EQ(t.encoding, c.encoding);
        if (c.encoding == TileEncoding::Webp) {
            // A complete RIFF WebP file with a lossy VP8 image and no alpha.
            const auto& d = tiles[0].data;
            ASSERT_GT(d.size(), 16u);
            EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "RIFF");
            EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "WEBPVP8 ");
        }

        Bytes out;
        ASSERT_TRUE(decode_tiles(out, w, h, tiles, FrameBound{}));
        ASSERT_EQ(out.size(), frame.size());
        double err = 0;
        for (size_t p = 0; p < frame.size(); p += 4) {
            // Decoded channel ch is compared with source channel 2-ch: RGBA against BGRA.
            for (int ch = 0; ch < 3; ++ch) err += std::abs(int(out[p + ch]) - int(frame[p + 2 - ch]));
            // Lossy tiles come out opaque; lossless ones keep the captured alpha.
            ASSERT_EQ(out[p + 3], c.encoding == TileEncoding::Webp ? 255 : 0x10) << p;
        }
        // The mean absolute error per colour channel over every pixel. Sharp must be exact.
        EXPECT_LE(err / (frame.size() / 4 * 3), c.max_mean_error) << static_cast<int>(c.q);
    }
}

TEST(TileCodec, FrameLevelChecksComeFirst) {
    // 2^31 squared does not fit in 32 bits. The test expects an error text that names both
    // dimensions as given.
    const uint32_t big = 1u << 31;
    struct Case {
        uint32_t w, h;
        size_t len;
        bool check_decoder;
        const char* text;
    };
    // The dimension cases have an empty buffer, so the expected text shows that dimensions are
    // checked before the buffer length. 2x2 BGRA needs 16 bytes.
    const std::vector<Case> cases = {
        {0, 5, 0, true, "invalid frame or tile dimensions: 0x5"},
        {5, 0, 0, true, "invalid frame or tile dimensions: 5x0"},
        {big, big, 0, true, "invalid frame or tile dimensions: 2147483648x2147483648"},
        {2, 2, 15, false, "buffer size mismatch: expected 16 bytes, got 15"},
        {2, 2, 17, false, "buffer size mismatch: expected 16 bytes, got 17"},
    };
    TileScratch scratch;
    TileEncoder pool(2);
    for (const auto& c : cases) {
        const Bytes cur(c.len);
        auto r = encode_frame(scratch, std::nullopt, cur, c.w, c.h, QualityPreset::Sharp);
        ASSERT_FALSE(r);
        EXPECT_EQ(display(r.error()), c.text);
        auto p = pool.encode(std::nullopt, cur, c.w, c.h, QualityPreset::Sharp);
        ASSERT_FALSE(p);
        // The pool must refuse with the same error value as the serial encoder.
        EXPECT_EQ(p.error(), r.error());
        if (c.check_decoder) {
            Bytes buf = {1, 2, 3};
            auto d = decode_tiles(buf, c.w, c.h, {}, FrameBound{});
            ASSERT_FALSE(d);
            EXPECT_EQ(display(d.error()), c.text);
            // A refused decode leaves the caller's buffer untouched.
            EXPECT_EQ(buf, (Bytes{1, 2, 3}));
        }
    }
}

TEST(TileDecode, RefusesFramesNoScreenHasBeforeAllocating) {
    // 16385 is one past the largest side accepted below. Each refusal must happen before any
    // allocation, which is why capacity must stay 0.
    for (auto [w, h] : {std::pair{16385u, 1u}, {1u, 16385u}, {100000u, 100000u}, {4294967295u, 4294967295u}}) {
        Bytes buf;
        auto r = decode_tiles(buf, w, h, {}, FrameBound{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CodecError::invalid_dimensions(w, h));
        EXPECT_TRUE(buf.empty());
        EXPECT_EQ(buf.capacity(), 0u);
    }
    Bytes buf;
    EXPECT_TRUE(decode_tiles(buf, 16384, 1, {}, FrameBound{}));
    // 16384x1 is accepted and sized to 16384 * 4 bytes.
    EXPECT_EQ(buf.size(), 16384u * 4);
}

// The viewer's bound is the largest width and the largest height among the
// host's monitors; a frame beyond it is refused before the buffer grows.
TEST(TileDecode, RefusesFramesBeyondTheCallersBound) {
    const std::vector<MonitorInfo> monitors = {{1, "a", 0, 0, 1920, 1080, 100, true},
                                               {2, "b", 1920, 0, 1080, 1920, 100, false}};
    const FrameBound bound = largest_monitor(monitors);
    struct Case {
        uint32_t w, h;
        FrameBound bound;
        bool ok;
    };
    // The accepted 1920x1920 case shows the bound combines the largest width and the largest
    // height of different monitors. An empty monitor list refuses even 1x1.
    const std::vector<Case> cases = {
        {1920, 1920, bound, true},
        {1921, 1, bound, false},
        {1, 1921, bound, false},
        {16384, 16384, bound, false},
        {1, 1, largest_monitor({}), false},
        {16385, 1, FrameBound{20000, 20000}, false},  // never beyond the fixed ceiling
    };
    for (const auto& c : cases) {
        Bytes buf;
        auto r = decode_tiles(buf, c.w, c.h, {}, c.bound);
        EXPECT_EQ(r.has_value(), c.ok) << c.w << "x" << c.h;
        if (c.ok) continue;
        EXPECT_EQ(r.error(), CodecError::invalid_dimensions(c.w, c.h));
        EXPECT_EQ(buf.capacity(), 0u);
    }
}

TEST(TileDecode, RawTilesLandAsRgbaAtTheirPlace) {
    // A 3x2 frame needs 24 bytes, so the 32-byte buffer is cut to 24. Bytes that no tile covers
    // keep 0xEE.
    Bytes buf(3 * 2 * 4 + 8, 0xEE);  // longer than needed: cut to size
    std::vector<TileUpdate> tiles = {raw_tile(1, 0, 1, 1, {1, 2, 3, 4}), raw_tile(2, 1, 1, 1, {5, 6, 7, 8})};
    ASSERT_TRUE(decode_tiles(buf, 3, 2, tiles, FrameBound{}));
    // Tile (1,0) lands at byte (0*3+1)*4 = 4, and tile (2,1) at byte (1*3+2)*4 = 20. Each is
    // swapped from BGRA to RGBA with alpha kept: 1,2,3,4 becomes 3,2,1,4.
    const Bytes expected = {0xEE, 0xEE, 0xEE, 0xEE, 3, 2, 1, 4,    0xEE, 0xEE, 0xEE, 0xEE,
                            0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 7, 6, 5, 8};
    EXPECT_EQ(buf, expected);

    // An empty list only resizes: existing bytes stay, new ones are zero.
    Bytes small = {9, 9, 9, 9};
    ASSERT_TRUE(decode_tiles(small, 2, 1, {}, FrameBound{}));
    EXPECT_EQ(small, (Bytes{9, 9, 9, 9, 0, 0, 0, 0}));
}

// A Zstandard frame with one raw block of `payload` bytes and a window of
// 2^window_log bytes, declaring `content_size` (4 bytes) when given.
Bytes zstd_raw_frame(size_t payload, unsigned window_log, std::optional<uint32_t> content_size = std::nullopt) {
    // After the four magic bytes comes the frame header descriptor. 0x80 asks for a 4-byte content
    // size, and single-segment is clear, so a window descriptor follows. The window exponent
    // (window_log-10) sits in its top five bits with a zero mantissa, giving a 2^window_log
    // window.
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD, static_cast<uint8_t>(content_size ? 0x80 : 0x00),
               static_cast<uint8_t>((window_log - 10) << 3)};
    for (int i = 0; content_size && i < 4; ++i) f.push_back(static_cast<uint8_t>(*content_size >> (8 * i)));
    // The block header is 3 bytes, little-endian. Bit 0 marks the last block, type 0 means raw,
    // and the size sits from bit 3 up. A payload of 16 gives 0x81, 0, 0.
    const uint32_t block = 1u | (static_cast<uint32_t>(payload) << 3);  // last block, raw
    f.push_back(static_cast<uint8_t>(block));
    f.push_back(static_cast<uint8_t>(block >> 8));
    f.push_back(static_cast<uint8_t>(block >> 16));
    // The 0x42 filler is what AcceptsEdgeTilesAndAnyReadableZstdOrWebp later finds at pixel
    // (99,99).
    f.insert(f.end(), payload, 0x42);
    return f;
}

Bytes zstd_of(size_t n) {
    Bytes src(n, 0x33), dst(ZSTD_compressBound(n));
    // Level-1 compression of n equal bytes, trimmed to the length ZSTD_compress returns.
    dst.resize(ZSTD_compress(dst.data(), dst.size(), src.data(), src.size(), 1));
    return dst;
}

Bytes webp_of(int w, int h) {
    Bytes rgb(size_t(w) * h * 3, 0x80);
    uint8_t* out = nullptr;
    // A lossy, mid-grey image at quality 75, allocated by libwebp and released with WebPFree after
    // copying.
    size_t n = WebPEncodeRGB(rgb.data(), w, h, w * 3, 75, &out);
    Bytes data(out, out + n);
    WebPFree(out);
    return data;
}

TEST(TileDecode, BadTilesAreRefusedWithTheirTexts) {
    const std::string zstd_window = ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge);
    const std::string zstd_unknown = ZSTD_getErrorString(ZSTD_error_prefix_unknown);
    const std::string zstd_small = ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall);
    // Dropping the last byte makes the frame incomplete, which sends the decoder down its windowed
    // path.
    const auto truncated = [](Bytes b) {
        b.pop_back();
        return b;
    };
    struct Case {
        TileUpdate tile;
        std::string text;
    };
    // 37+64 = 101 and 99+2 = 101 pass the 100-pixel edge. Widths of 0 or 65 break the tile size
    // limits. x = 4294967295 must be refused even though x + w wraps in 32 bits.
    const std::vector<Case> cases = {
        {raw_tile(37, 0, 64, 2, Bytes(512)), "tile (37, 0 64x2) out of bounds for 100x100"},
        {raw_tile(0, 99, 2, 2, Bytes(16)), "tile (0, 99 2x2) out of bounds for 100x100"},
        {raw_tile(0, 0, 0, 2, {}), "tile (0, 0 0x2) out of bounds for 100x100"},
        {raw_tile(0, 64, 65, 64, {}), "tile (0, 64 65x64) out of bounds for 100x100"},
        {raw_tile(0, 0, 2, 65, {}), "tile (0, 0 2x65) out of bounds for 100x100"},
        {raw_tile(4294967295u, 0, 2, 2, Bytes(16)), "tile (4294967295, 0 2x2) out of bounds for 100x100"},
        {raw_tile(0, 0, 2, 2, Bytes(17)),
         "tile decode error: RawBgra tile size mismatch: expected 16, got 17"},
        {{0, 0, 64, 64, TileEncoding::Webp, webp_of(32, 32)},
         "tile decode error: WebP tile dimensions 32x32 do not match header 64x64"},
        {{0, 0, 2, 2, TileEncoding::Webp, Bytes(40, 7)}, "tile decode error: WebP: bitstream error"},
        {{0, 0, 2, 2, TileEncoding::ZstdBgra, Bytes(40, 7)}, "tile decode error: " + zstd_unknown},
        {{0, 0, 2, 2, TileEncoding::ZstdBgra, zstd_of(20)},
         "tile decode error: ZstdBgra decoded size mismatch: expected 16, got 20"},
        {{0, 0, 2, 2, TileEncoding::ZstdBgra, zstd_of(12)},
         "tile decode error: ZstdBgra decoded size mismatch: expected 16, got 12"},
        // Content beyond the declared size.
        {{0, 0, 2, 2, TileEncoding::ZstdBgra, zstd_raw_frame(4000, 12, 16)}, "tile decode error: " + zstd_small},
        // Ten bytes declaring a 128 MiB window and no content size cost nothing.
        {{0, 0, 2, 2, TileEncoding::ZstdBgra, zstd_raw_frame(1, 27)},
         "tile decode error: ZstdBgra tile without a declared content size"},
        // A frame that is not whole is decoded through a window, of no more
        // than the 16 KiB a full tile needs. (A whole one goes straight to the
        // tile's buffer, whatever window it declares.)
        {{0, 0, 2, 2, TileEncoding::ZstdBgra, truncated(zstd_raw_frame(16, 15, 16))},
         "tile decode error: " + zstd_window},
        {{0, 0, 2, 2, TileEncoding::ZstdBgra, truncated(zstd_raw_frame(16, 28, 16))},
         "tile decode error: " + zstd_window},
    };
    for (const auto& c : cases) {
        // The good tile before the bad one stays applied.
        Bytes buf;
        // The good tile at (98,98) comes first. Its 0xAB bytes reach the buffer's last byte, the
        // alpha of pixel (99,99), only if tiles are applied before the bad one fails.
        std::vector<TileUpdate> tiles = {raw_tile(98, 98, 2, 2, Bytes(16, 0xAB)), c.tile};
        auto r = decode_tiles(buf, 100, 100, tiles, FrameBound{});
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(display(r.error()), c.text);
        ASSERT_EQ(buf.size(), 100u * 100 * 4);
        EXPECT_EQ(buf.back(), 0xAB);
    }
}

TEST(TileDecode, AcceptsEdgeTilesAndAnyReadableZstdOrWebp) {
    // A window of exactly 16 KiB is allowed; the tile ends exactly at the edges.
    std::vector<TileUpdate> tiles = {
        {98, 98, 2, 2, TileEncoding::ZstdBgra, zstd_raw_frame(16, 14, 16)},
        {36, 0, 64, 64, TileEncoding::Webp, webp_of(64, 64)},
        {0, 99, 1, 1, TileEncoding::RawBgra, {1, 1, 1, 1}},
    };
    Bytes buf;
    ASSERT_TRUE(decode_tiles(buf, 100, 100, tiles, FrameBound{}));
    // Pixel (99,99) comes from the Zstandard tile's raw payload. Pixel (50,10) lies in the WebP
    // tile spanning x 36..99, so it is opaque.
    EXPECT_EQ(buf[(99 * 100 + 99) * 4], 0x42);
    EXPECT_EQ(buf[(10 * 100 + 50) * 4 + 3], 255);
}

TEST(FrameSplit, EveryTileOnceAndEveryPartWithinTheLimit) {
    auto make = [](size_t count, size_t bytes) {
        // Tile data lengths vary with i % 3, so tiles are not interchangeable and any reordering
        // shows up in the final comparison.
        msg::VideoFrame f{7, 3840, 2160, 1234567, {}};
        for (size_t i = 0; i < count; ++i) {
            Bytes data(bytes + i % 3, static_cast<uint8_t>(i));
            f.tiles.push_back(raw_tile(static_cast<uint32_t>(i % 60) * 64, static_cast<uint32_t>(i / 60) * 64, 64,
                                       64, std::move(data)));
        }
        return f;
    };
    struct Case {
        size_t count, bytes;
        uint64_t budget;
        size_t min_parts;
    };
    const std::vector<Case> cases = {
        {2040, 16384, VIDEO_FRAME_MESSAGE_BUDGET, 3},  // a noisy 4K screen at Sharp: ~33 MiB
        {10, 100, 1 << 20, 1},                          // fits: one part
        {10, 100, 400, 4},
        {5, 1000, 300, 5},                               // larger than the budget: one tile each
        {0, 0, 100, 1},
    };
    for (const auto& c : cases) {
        const msg::VideoFrame whole = make(c.count, c.bytes);
        // The whole frame is encoded only when it fits MAX_FRAME_LEN. Then the predicted length
        // must equal the real encoding's size.
        if (video_frame_encoded_len(whole) <= MAX_FRAME_LEN) {
            EXPECT_EQ(video_frame_encoded_len(whole), encode_session_message(whole)->size());
        }

        auto parts = split_video_frame(whole, c.budget);
        ASSERT_GE(parts.size(), c.min_parts);
        std::vector<TileUpdate> joined;
        for (auto& p : parts) {
            EXPECT_EQ(std::tie(p.monitor_id, p.width, p.height, p.seq),
                      std::tie(whole.monitor_id, whole.width, whole.height, whole.seq));
            EXPECT_FALSE(p.tiles.empty() && c.count != 0);
            const uint64_t len = video_frame_encoded_len(p);
            // A part holding one tile may exceed the budget, as in the 1000-byte tiles with a
            // 300-byte budget. Only parts with several tiles, or the empty frame's single part,
            // must stay within it.
            if (p.tiles.size() > 1 || c.count == 0) {
                EXPECT_LE(len, c.budget);
            }
            if (c.budget == VIDEO_FRAME_MESSAGE_BUDGET) {
                auto encoded = encode_session_message(p);
                ASSERT_TRUE(encoded);
                EXPECT_EQ(encoded->size(), len);
                EXPECT_LE(encoded->size() + 16 + 64, MAX_FRAME_LEN);  // tag and relay envelope
            }
            for (auto& t : p.tiles) joined.push_back(std::move(t));
        }
        // Joining the parts' tiles in order must give back the original list, so each tile appears
        // once and in order.
        EXPECT_EQ(joined, whole.tiles);
    }
}

}  // namespace
}  // namespace norva
