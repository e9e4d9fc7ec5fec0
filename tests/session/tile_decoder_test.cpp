#include <gtest/gtest.h>

#include "session/codec.hpp"

namespace norva {
namespace {

// A screen-like BGRA picture: flat areas, a gradient and some noise.
Bytes screen_picture(uint32_t w, uint32_t h, uint32_t seed) {
    Bytes p(size_t{w} * h * 4);
    uint32_t noise = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p[(size_t{y} * w + x) * 4];
            noise = noise * 1664525u + 1013904223u;
            const bool busy = (x / 97 + y / 61 + seed) % 3 == 0;
            px[0] = busy ? static_cast<uint8_t>(noise >> 24) : static_cast<uint8_t>(x + seed);
            px[1] = busy ? static_cast<uint8_t>(noise >> 16) : static_cast<uint8_t>(y);
            px[2] = static_cast<uint8_t>((x ^ y) + seed);
            px[3] = 255;
        }
    }
    return p;
}

// The parallel decoder must give exactly what decoding tile by tile gives:
// the same buffer on success, and on a bad tile the same error with the
// same tiles before it applied.
TEST(TileDecoderTest, GivesWhatSerialDecodingGives) {
    const uint32_t w = 700, h = 300;
    const Bytes first = screen_picture(w, h, 1);
    const Bytes second = screen_picture(w, h, 2);
    TileScratch scratch;
    struct Case {
        const char* name;
        std::vector<TileUpdate> tiles;
    };
    std::vector<Case> cases;
    for (QualityPreset q : {QualityPreset::Fast, QualityPreset::Balanced, QualityPreset::Sharp}) {
        cases.push_back({"full frame", encode_frame(scratch, std::nullopt, first, w, h, q).value()});
    }
    cases.push_back({"changed tiles", encode_frame(scratch, std::span<const uint8_t>(first), second, w, h,
                                                   QualityPreset::Balanced)
                                          .value()});
    // Tiles that overlap: the later one wins, as in list order.
    auto overlapping = encode_frame(scratch, std::nullopt, first, w, h, QualityPreset::Sharp).value();
    auto again = encode_frame(scratch, std::nullopt, second, w, h, QualityPreset::Sharp).value();
    overlapping.insert(overlapping.end(), again.begin(), again.begin() + 40);
    cases.push_back({"overlapping", overlapping});
    auto bad = encode_frame(scratch, std::nullopt, second, w, h, QualityPreset::Fast).value();
    bad[37].data.resize(bad[37].data.size() / 2);
    bad[60].x = w;  // a later, different fault must not be the one reported
    cases.push_back({"bad tile in the middle", bad});
    auto out_of_bounds = bad;
    out_of_bounds[37] = out_of_bounds[36];
    out_of_bounds[37].width = TILE_SIZE + 1;
    cases.push_back({"tile out of bounds", out_of_bounds});

    for (unsigned threads : {1u, 3u, 8u}) {
        TileDecoder decoder(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} on {} threads", c.name, threads));
            Bytes serial = screen_picture(w, h, 9);  // whatever the buffer held before
            Bytes parallel = serial;
            const auto expected = decode_tiles(serial, w, h, c.tiles, FrameBound{});
            const auto got = decoder.decode(parallel, w, h, c.tiles, FrameBound{});
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (!expected) {
                EXPECT_EQ(got.error(), expected.error());
            }
            EXPECT_TRUE(parallel == serial);
        }
    }
}

TEST(TileDecoderTest, RefusesFramesBeyondTheBound) {
    TileDecoder decoder(4);
    Bytes buffer(16, 7);
    const auto r = decoder.decode(buffer, 2000, 100, {}, FrameBound{1920, 1080});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CodecError::invalid_dimensions(2000, 100));
    EXPECT_EQ(buffer, Bytes(16, 7)) << "the buffer is not touched";
}

}  // namespace
}  // namespace norva
