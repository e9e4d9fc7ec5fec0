/*
 * Checks the wire codec from four sides: the exact bytes of scalar encodings, which malformed
 * inputs the decoder rejects and with which reason text, round trips of records, enums and
 * variants declared through the NORVA_WIRE_* macros, and the human-readable debug form. It also
 * checks frame size limits on both encode and decode. reason_of turns any decode into a comparable
 * string, so one table can drive many rejection cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/crypto_oracle.hpp"
#include "proto/wire.hpp"

namespace norva::wire_test {

NORVA_WIRE_ENUM(Color, Red, Green, Blue)

struct Inner {
    int32_t x = 0;
    std::string name;
    NORVA_WIRE_RECORD(Inner, x, name)
};
struct Unit {
    NORVA_WIRE_RECORD(Unit)
};
struct Wrap {
    Color c = Color::Red;
    NORVA_WIRE_NEWTYPE(Wrap, c)
};
struct All {
    uint16_t a = 0;
    uint32_t b = 0;
    uint64_t c = 0;
    float f = 0;
    bool flag = false;
    std::array<uint8_t, 32> key{};
    Bytes data;
    std::vector<Inner> items;
    std::optional<std::string> note;
    NORVA_WIRE_RECORD(All, a, b, c, f, flag, key, data, items, note)
};
using Msg = std::variant<Unit, Wrap, All>;

using wire::decode;
using wire::encode;

using test::B;

// Collapses a decode into "ok" or the error's text, and also checks that every failure is of kind
// Codec. As a plain function template it fits the Case table's function pointer.
template <class T>
std::string reason_of(const Bytes& bytes) {
    auto r = decode<T>(bytes);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Codec);
    return r.error().text();
}

TEST(Wire, ScalarEncodingsAreExact) {
    EXPECT_EQ(*encode<uint32_t>(4294967295u), B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    // Little-endian base-128: 300 is 2*128+44, so the low seven bits 0x2C gain the continuation
    // bit (0xAC), then 2 follows as 0x02.
    EXPECT_EQ(*encode<uint64_t>(300), B({0xAC, 0x02}));
    EXPECT_EQ(*encode<uint64_t>(UINT64_MAX), B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    struct Z {
        int32_t v;
        Bytes bytes;
    };
    // Zigzag order, so small magnitudes of either sign stay short: -1920 maps to 2*1920-1 = 3839 =
    // 29*128+127, giving 0xFF then 0x1D.
    for (auto [v, bytes] : std::vector<Z>{{0, B({0})}, {-1, B({1})}, {1, B({2})}, {-2, B({3})},
                                          {-1920, B({0xFF, 0x1D})},
                                          {INT32_MIN, B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
                                          {INT32_MAX, B({0xFE, 0xFF, 0xFF, 0xFF, 0x0F})}}) {
        EXPECT_EQ(*encode<int32_t>(v), bytes) << v;
        EXPECT_EQ(*decode<int32_t>(bytes), v) << v;
    }
    EXPECT_EQ(*encode<float>(0.5f), B({0x00, 0x00, 0x00, 0x3F}));
    float nan = std::numeric_limits<float>::quiet_NaN();
    // Compared with isnan because NaN never equals itself.
    EXPECT_TRUE(std::isnan(*decode<float>(*encode<float>(nan))));
}

TEST(Wire, DecoderAcceptsAndRejectsByTheRules) {
    struct Case {
        const char* what;
        std::string (*run)(const Bytes&);
        Bytes bytes;
        std::string expect;
    };
    const std::string eof = wire::REASON_EOF, varint = wire::REASON_VARINT;
    // A u32's fifth byte may carry only 4 bits (28+4), so 0x0F fits and 0x1F overflows. A u16's
    // third byte carries 2 bits, so 0x03 fits and 0x04 overflows. Non-minimal zeros and trailing
    // bytes are accepted. A length prefix of 0x20<<35 = 2^40 ends in eof because the input runs
    // out.
    const std::vector<Case> cases = {
        {"u32 max", reason_of<uint32_t>, B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "ok"},
        {"u32 overflow in 5th byte", reason_of<uint32_t>, B({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), varint},
        {"u32 unterminated", reason_of<uint32_t>, B({0x80, 0x80, 0x80, 0x80, 0x80}), varint},
        {"u16 overflow", reason_of<uint16_t>, B({0x80, 0x80, 0x04}), varint},
        {"u16 top bits", reason_of<uint16_t>, B({0x80, 0x80, 0x03}), "ok"},
        {"u64 overflow", reason_of<uint64_t>, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), varint},
        {"long zero", reason_of<uint32_t>, B({0x80, 0x00}), "ok"},
        {"empty input", reason_of<uint32_t>, B({}), eof},
        {"bool 2", reason_of<bool>, B({2}), wire::REASON_BOOL},
        {"trailing byte", reason_of<bool>, B({1, 7}), "ok"},
        {"bad utf-8", reason_of<std::string>, B({3, 0xFF, 0xFE, 0xFD}), wire::REASON_UTF8},
        {"text past end", reason_of<std::string>, B({5, 'a', 'b'}), eof},
        {"option 2", reason_of<std::optional<std::string>>, B({2}), wire::REASON_OPTION},
        {"bytes 2^40", reason_of<Bytes>, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 1, 2, 3}), eof},
        {"sequence 2^40", reason_of<std::vector<Inner>>, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 2, 0}), eof},
        {"sequence element cut", reason_of<std::vector<Inner>>, B({2, 2, 0, 4}), eof},
        {"enum past last", reason_of<Color>, B({3}), wire::REASON_VARIANT},
        {"variant past last", reason_of<Msg>, B({3}), wire::REASON_VARIANT},
        {"array short", reason_of<std::array<uint8_t, 32>>, Bytes(31, 0), eof},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(c.bytes), c.expect) << c.what;
    // The third byte's value 3 lands at bit 14: 3<<14 = 49152.
    EXPECT_EQ(*decode<uint16_t>(B({0x80, 0x80, 0x03})), 49152);
}

TEST(Wire, RecordsAndVariantsRoundTrip) {
    All all;
    all.a = 65535;
    all.b = 7;
    all.c = 1ull << 40;
    all.f = -1.25f;
    all.flag = true;
    all.key[0] = 9;
    all.data = B({1, 2, 3});
    all.items = {{-5, "é"}, {6, ""}};
    all.note = "n";
    // All{} also checks that default, empty and None fields survive a round trip.
    const std::vector<Msg> msgs = {Unit{}, Wrap{Color::Blue}, all, All{}};
    for (const auto& m : msgs) {
        auto bytes = encode(m);
        ASSERT_TRUE(bytes);
        auto back = decode<Msg>(*bytes);
        ASSERT_TRUE(back) << display(back.error());
        EXPECT_EQ(*back, m);
    }
    // A variant is its index as a varint, then its payload: Unit is index 0 with nothing after it,
    // and Wrap is 1 followed by Green's enum index 1.
    EXPECT_EQ(*encode(Msg{Unit{}}), B({0}));
    EXPECT_EQ(*encode(Msg{Wrap{Color::Green}}), B({1, 1}));
}

TEST(Wire, DebugForms) {
    All all;
    all.items = {{-5, "a\"b\n"}};
    all.data = B({1, 2});
    all.f = 1.0f;
    std::string d = wire::debug_string(Msg{all});
    // Only a prefix is compared, because the 32-byte key array prints next.
    EXPECT_EQ(d.substr(0, 47), "All { a: 0, b: 0, c: 0, f: 1.0, flag: false, ke");
    EXPECT_NE(d.find("data: [1, 2], items: [Inner { x: -5, name: \"a\\\"b\\n\" }], note: None }"), std::string::npos) << d;
    EXPECT_EQ(wire::debug_string(Msg{Wrap{Color::Blue}}), "Wrap(Blue)");
    EXPECT_EQ(wire::debug_string(Msg{Unit{}}), "Unit");
    EXPECT_EQ(wire::debug_string(std::optional<std::string>("x")), "Some(\"x\")");
    EXPECT_EQ(wire::debug_string(0.1f), "0.1");

    // Long byte vectors are cut short instead of printing megabytes.
    Bytes big(100000, 7);
    std::string shown = wire::debug_string(big);
    EXPECT_LT(shown.size(), 400u);
    // The count is derived as 100000 - 64 shown = 99936.
    EXPECT_NE(shown.find("(99936 more)]"), std::string::npos) << shown;
}

TEST(Wire, SizeLimitsOnBothSides) {
    Bytes at_limit(MAX_FRAME_LEN - 4, 0);  // 4 bytes of length prefix
    EXPECT_TRUE(encode(at_limit));
    Bytes over(MAX_FRAME_LEN, 0);
    auto r = encode(over);
    ASSERT_FALSE(r);
    // The error reports the size including the prefix, so the data alone reaching MAX_FRAME_LEN is
    // already too large.
    EXPECT_EQ(r.error(), ProtocolError::frame_too_large(MAX_FRAME_LEN + 4));

    Bytes slice(MAX_FRAME_LEN + 1, 0);
    auto d = decode<Msg>(slice);
    ASSERT_FALSE(d);
    // All-zero input would otherwise parse as a Unit with trailing bytes, so the length check
    // takes precedence and reports the input's own length.
    EXPECT_EQ(d.error(), ProtocolError::frame_too_large(MAX_FRAME_LEN + 1));
}

}  // namespace norva::wire_test
