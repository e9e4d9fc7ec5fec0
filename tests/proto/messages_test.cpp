/*
 * Pins the wire encoding of relay and session messages with golden byte strings. It checks that
 * decoding gives back what was encoded, and that malformed or oversized input is refused with a
 * specific codec reason. The integers in the golden bytes are varints of 7 bits per byte, least
 * significant group first, and signed fields are zigzagged. Floats are little-endian IEEE 754. The
 * tests also cover the relay payload path that writes a head and takes the data in place, the
 * debug strings, and length-prefixed relay frames over an in-memory stream.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "proto/crypto_oracle.hpp"
#include "proto/relay_frame.hpp"
#include "proto/session_messages.hpp"
#include "support/mem_stream.hpp"

namespace norva {
namespace {

using test::B;
// Concatenates byte strings in order, used to assemble golden encodings from fixed fields and
// repeated fills.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A key filled with one repeated byte. Together with s64 for 64-byte signatures, this makes each
// fixed-size field easy to find in golden bytes.
Key32 k32(uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}
Sig64 s64(uint8_t fill) {
    Sig64 s;
    s.fill(fill);
    return s;
}

// Each row is a message and its exact encoding: the first byte is the variant tag, then the fields
// follow in order. PeerId 123456789 becomes 0x95 0x9A 0xEF 0x3A. The value mod 128 is 21, written
// as 0x15 plus the 0x80 continuation bit; the higher 7-bit groups are 26, 111 and 58. Strings and
// byte vectors start with a varint length.
TEST(RelayMessages, GoldenBytesRoundTrip) {
    using namespace relay;
    struct Case {
        RelayMessage msg;
        Bytes bytes;
    };
    // Pong{300} ends in 0xAC 0x02, because 300 = 44 + 2*128 and 44 | 0x80 = 0xAC. The address row
    // is a count of 1, a variant byte 0 for v4, the four address bytes, then port 40123 as the
    // varint 0xBB 0xB9 0x02.
    const std::vector<Case> cases = {
        {RegisterChallenge{1, k32(7)}, cat({B({0, 1}), Bytes(32, 7)})},
        {Register{1, PeerId{123456789}, k32(1), s64(2), "nk"},
         cat({B({1, 1, 0x95, 0x9A, 0xEF, 0x3A}), Bytes(32, 1), Bytes(64, 2), B({2, 'n', 'k'})})},
        {RegisterOk{PeerId{123456789}}, B({0x02, 0x95, 0x9A, 0xEF, 0x3A})},
        {RegisterError{RegisterErrorCode::Internal, "x"}, B({3, 6, 1, 'x'})},
        {PairRequest{PeerId{0}}, B({4, 0})},
        {PairReady{300, PeerId{5}, k32(9), true}, cat({B({5, 0xAC, 0x02, 5}), Bytes(32, 9), B({1})})},
        {PairError{PeerId{1}, PairErrorCode::NotRegistered, ""}, B({6, 1, 3, 0})},
        {RelayPayload{1, {}}, B({7, 1, 0})},
        {RelayPayload{2, B({9, 8})}, B({7, 2, 2, 9, 8})},
        {DirectLanHint{3, {}}, B({8, 3, 0})},
        {DirectLanHint{3, {SocketAddr::v4({192, 168, 1, 20}, 40123)}},
         B({8, 3, 1, 0, 192, 168, 1, 20, 0xBB, 0xB9, 0x02})},
        {PairClosed{4, "bye"}, B({9, 4, 3, 'b', 'y', 'e'})},
        {Ping{5}, B({0x0A, 0x05})},
        {Pong{300}, B({0x0B, 0xAC, 0x02})},
    };
    for (const auto& c : cases) {
        auto enc = encode_relay_message(c.msg);
        ASSERT_TRUE(enc);
        // The encoding is compared byte for byte before decoding, so a change made to both
        // directions together still fails here.
        EXPECT_EQ(*enc, c.bytes) << relay_message_debug(c.msg);
        auto dec = decode_relay_message(c.bytes);
        ASSERT_TRUE(dec) << display(dec.error());
        EXPECT_EQ(*dec, c.msg) << relay_message_debug(c.msg);
    }
}

// A payload goes out as its head then its own bytes, and comes in by taking
// the data in place: both agree with the whole message's encoding and
// decoding, and what is not a whole payload is left to the decoder.
TEST(RelayMessages, PayloadHeadAndTakeAgreeWithTheCodec) {
    // Session ids 0, 300 and the maximum need one-, two- and ten-byte varints. Lengths 127 and 128
    // fall on either side of the point where the length varint grows to two bytes, and 65600 needs
    // three.
    for (uint64_t sid : {uint64_t{0}, uint64_t{300}, ~uint64_t{0}}) {
        for (std::size_t len : {std::size_t{0}, std::size_t{127}, std::size_t{128}, std::size_t{65600}}) {
            SCOPED_TRACE(fmt::format("session {} length {}", sid, len));
            Bytes data(len);
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 13);
            const Bytes whole = *encode_relay_message(relay::RelayPayload{sid, data});
            // The head holds the tag, session id and data length. The head followed by the raw
            // data must equal the full encoding byte for byte.
            const RelayPayloadHead head = relay_payload_head(sid, len);
            EXPECT_EQ(cat({Bytes(head.view().begin(), head.view().end()), data}), whole);

            // take_relay_payload returns the session id and rewrites body in place to hold only
            // the data. A trailing byte after the data is dropped, as the decoder also does.
            Bytes body = whole;
            body.push_back(0xEE);  // after the data: ignored, as by the decoder
            EXPECT_EQ(take_relay_payload(body), sid);
            EXPECT_EQ(body, data);
        }
    }
    // None of these is a whole payload: one is empty, one is another message type, and three are
    // cut short. take_relay_payload must return nullopt and leave body untouched, so the full
    // decoder can still handle or reject it.
    const Bytes not_taken[] = {
        B({}),
        *encode_relay_message(relay::Ping{7}),
        B({7, 1, 3, 'a', 'b'}),        // data cut short
        B({7, 0x80}),                  // session id cut short
        B({0x80}),                     // tag cut short
    };
    for (std::size_t i = 0; i < std::size(not_taken); ++i) {
        SCOPED_TRACE(i);
        Bytes body = not_taken[i];
        EXPECT_EQ(take_relay_payload(body), std::nullopt);
        EXPECT_EQ(body, not_taken[i]);
    }
}

TEST(RelayMessages, RejectionsAndAddresses) {
    struct Case {
        Bytes bytes;
        std::string reason;
    };
    // Each row breaks one field: a PairReady bool of 2, tag 12 past the last relay variant,
    // register error code 7, pair error code 4, an address variant of 2, and empty input that ends
    // before any tag.
    const std::vector<Case> cases = {
        {cat({B({5, 1, 5}), Bytes(32, 0), B({2})}), wire::REASON_BOOL},
        {B({12}), wire::REASON_VARIANT},
        {B({3, 7, 0}), wire::REASON_VARIANT},
        {B({6, 1, 4, 0}), wire::REASON_VARIANT},
        {B({8, 1, 1, 2}), wire::REASON_VARIANT},
        {B({}), wire::REASON_EOF},
    };
    for (const auto& c : cases) {
        auto r = decode_relay_message(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ProtocolError::codec(c.reason));
    }
    // The address fe80::1 with port 40123 exercises the 16-byte address variant. It also checks
    // that the debug form puts the v6 address in brackets before the port.
    std::array<uint8_t, 16> v6{};
    v6[0] = 0xfe;
    v6[1] = 0x80;
    v6[15] = 1;
    relay::DirectLanHint hint{1, {SocketAddr::v6(v6, 40123)}};
    auto back = decode_relay_message(*encode_relay_message(hint));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<relay::DirectLanHint>(*back).addrs[0], SocketAddr::v6(v6, 40123));
    EXPECT_EQ(relay_message_debug(hint), "DirectLanHint { session_id: 1, addrs: [[fe80::1]:40123] }");
}

TEST(RelayMessages, DebugForms) {
    // Debug strings use a struct-like form. Strings are quoted with inner quotes escaped, byte
    // data prints as a decimal list, and PeerId nests its own debug form.
    EXPECT_EQ(relay_message_debug(relay::Ping{5}), "Ping { timestamp_ms: 5 }");
    EXPECT_EQ(relay_message_debug(relay::RegisterOk{PeerId{123456789}}), "RegisterOk { peer_id: PeerId(123456789) }");
    EXPECT_EQ(relay_message_debug(relay::PairError{PeerId{1}, PairErrorCode::TargetBusy, "a\"b"}),
              "PairError { target: PeerId(1), code: TargetBusy, message: \"a\\\"b\" }");
    EXPECT_EQ(relay_message_debug(relay::RelayPayload{7, B({1, 2, 3})}),
              "RelayPayload { session_id: 7, data: [1, 2, 3] }");
    EXPECT_EQ(relay_message_debug(relay::DirectLanHint{1, {SocketAddr::v4({192, 168, 1, 20}, 40123)}}),
              "DirectLanHint { session_id: 1, addrs: [192.168.1.20:40123] }");
    EXPECT_EQ(register_error_code_debug(RegisterErrorCode::PeerIdOwnershipMismatch), "PeerIdOwnershipMismatch");
    EXPECT_EQ(pair_error_code_debug(PairErrorCode::NotRegistered), "NotRegistered");
}

// A sample monitor with a negative x, so a signed field appears in the golden bytes.
MonitorInfo monitor() { return MonitorInfo{0, "D", -1920, 0, 1920, 1080, 150, true}; }

TEST(SessionMessages, GoldenBytesRoundTrip) {
    using namespace msg;
    // The monitor's encoding is: id 0, name length 1 and 'D', then x -1920 zigzagged to 3839 (0xFF
    // 0x1D), then y 0. Width 1920 (0x80 0x0F), height 1080 (0xB8 0x08) and scale 150 (0x96 0x01)
    // are plain unsigned varints, and is_primary is 1.
    const Bytes mon = B({0, 1, 'D', 0xFF, 0x1D, 0, 0x80, 0x0F, 0xB8, 0x08, 0x96, 0x01, 1});
    struct Case {
        SessionMessage msg;
        Bytes bytes;
    };
    // An optional field is a 0 or 1 byte, then the value if present. MouseWheel{-1, 1} zigzags to
    // 1 and 2. MouseMove's 0.5 and 1.0 are 0x3F000000 and 0x3F800000, stored low byte first.
    // KeyCode::raw(91, 347) is tag 13, then 91, then 347 as 0xDB 0x02.
    const std::vector<Case> cases = {
        {HandshakeInit{1, k32(1), k32(2), k32(3)}, cat({B({0, 1}), Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)})},
        {HandshakeAck{k32(1), k32(2), s64(3), k32(4)},
         cat({B({1}), Bytes(32, 1), Bytes(32, 2), Bytes(64, 3), Bytes(32, 4)})},
        {AuthChallenge{k32(5), true, false, true, std::string("$a")},
         cat({B({2}), Bytes(32, 5), B({1, 0, 1, 1, 2, '$', 'a'})})},
        {AuthChallenge{k32(5), false, false, false, std::nullopt}, cat({B({2}), Bytes(32, 5), B({0, 0, 0, 0})})},
        {AuthResponse{auth::RequestApproval{}}, B({0x03, 0x02})},
        {AuthResponse{auth::TempPasswordProof{k32(8)}}, cat({B({3, 0}), Bytes(32, 8)})},
        {AuthResponse{auth::UnattendedPasswordProof{k32(8)}}, cat({B({3, 1}), Bytes(32, 8)})},
        {AuthOk{AccessMode::FullControl, {monitor()}}, cat({B({4, 1, 1}), mon})},
        {AuthRejected{"no"}, B({5, 2, 'n', 'o'})},
        {SetQuality{QualityPreset::Balanced}, B({0x06, 0x01})},
        {SelectMonitor{2}, B({7, 2})},
        {RequestKeyframe{}, B({0x08})},
        {MonitorsChanged{{monitor()}}, cat({B({9, 1}), mon})},
        {VideoFrame{1, 2, 3, 4, {}}, B({10, 1, 2, 3, 4, 0})},
        {VideoFrame{0, 64, 64, 1, {TileUpdate{0, 0, 64, 64, TileEncoding::ZstdBgra, B({1})}}},
         B({10, 0, 64, 64, 1, 1, 0, 0, 64, 64, 1, 1, 1})},
        {Input{input::MouseWheel{-1, 1}}, B({0x0B, 0x03, 0x01, 0x02})},
        {Input{input::MouseMove{0.5f, 1.0f}}, B({0x0B, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3F})},
        {Input{input::MouseDown{MouseButton::X2, 0, 0}}, B({11, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0})},
        {Input{input::MouseUp{MouseButton::Left, 0, 0}}, B({11, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {Input{input::KeyDown{KeyCode::raw(91, 347)}}, B({0x0B, 0x04, 0x0D, 0x5B, 0xDB, 0x02})},
        {Input{input::KeyUp{KeyCode::named(KeyKind::Right)}}, B({11, 5, 12})},
        {Input{input::UnicodeText{"é"}}, B({11, 6, 2, 0xC3, 0xA9})},
        {Input{input::ReleaseAll{}}, B({11, 7})},
        {ElevationBlocked{"x"}, B({12, 1, 'x'})},
        {ClipboardText{"hi"}, B({13, 2, 'h', 'i'})},
        {FileOffer{1, "a.txt", 300, k32(6)}, cat({B({14, 1, 5, 'a', '.', 't', 'x', 't', 0xAC, 2}), Bytes(32, 6)})},
        {FileChunk{1, 2, B({7})}, B({15, 1, 2, 1, 7})},
        {FileAck{1, false, std::nullopt}, B({0x10, 0x01, 0x00, 0x00})},
        {FileAck{1, true, std::string("e")}, B({16, 1, 1, 1, 1, 'e'})},
        {SessionPing{5}, B({17, 5})},
        {SessionPong{5}, B({18, 5})},
        {Disconnect{"bye"}, B({19, 3, 'b', 'y', 'e'})},
        {Error{"bad"}, B({20, 3, 'b', 'a', 'd'})},
    };
    for (const auto& c : cases) {
        auto enc = encode_session_message(c.msg);
        ASSERT_TRUE(enc);
        EXPECT_EQ(*enc, c.bytes) << session_message_debug(c.msg);
        auto dec = decode_session_message(c.bytes);
        ASSERT_TRUE(dec) << display(dec.error()) << " " << session_message_debug(c.msg);
        // The decoded message must equal the original, so every field that is encoded is also read
        // back.
        EXPECT_EQ(*dec, c.msg) << session_message_debug(c.msg);
    }
}

TEST(SessionMessages, RangeRejections) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string reason;
    };
    // Each row puts an out-of-range value into one tag, enum, bool or option byte. The decoder
    // must name the kind of fault, and a bool or option byte above 1 gets its own reason, separate
    // from an unknown variant.
    const std::vector<Case> cases = {
        {"message 21", B({21}), wire::REASON_VARIANT},
        {"key code 14", B({11, 4, 14}), wire::REASON_VARIANT},
        {"mouse button 5", B({11, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0}), wire::REASON_VARIANT},
        {"input 8", B({11, 8}), wire::REASON_VARIANT},
        {"tile encoding 3", B({10, 0, 1, 1, 0, 1, 0, 0, 1, 1, 3, 0}), wire::REASON_VARIANT},
        {"access mode 2", B({4, 2, 0}), wire::REASON_VARIANT},
        {"quality 3", B({6, 3}), wire::REASON_VARIANT},
        {"auth method 3", B({3, 3}), wire::REASON_VARIANT},
        {"bool 2", cat({B({2}), Bytes(32, 0), B({2, 0, 0, 0})}), wire::REASON_BOOL},
        {"option 2", cat({B({2}), Bytes(32, 0), B({0, 0, 0, 2})}), wire::REASON_OPTION},
        {"is_primary 2", B({9, 1, 0, 0, 0, 0, 0, 0, 0, 2}), wire::REASON_BOOL},
        {"file ack bool", B({16, 1, 3, 0}), wire::REASON_BOOL},
    };
    for (const auto& c : cases) {
        auto r = decode_session_message(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), ProtocolError::codec(c.reason)) << c.what;
    }
    // Floats pass unchanged, NaN and out-of-range values included.
    auto nan = decode_session_message(B({11, 0, 0, 0, 0xC0, 0x7F, 0, 0, 0x20, 0x41}));
    ASSERT_TRUE(nan);
    auto mv = std::get<input::MouseMove>(std::get<msg::Input>(*nan).event);
    EXPECT_TRUE(std::isnan(mv.nx));
    EXPECT_EQ(mv.ny, 10.0f);
}

// Each element costs more decoded than on the wire, so a sequence may announce
// no more than its message can mean: a frame's tiles fill its tile grid at
// most (and no frame larger than a viewer shows), monitor and address lists
// are short.
TEST(Messages, SequencesAreBoundedByWhatTheyCanMean) {
    // A 1x1 tile at the origin with encoding byte 2 and empty data, repeated to fill the test
    // frames.
    const Bytes empty_tile = B({0, 0, 1, 1, 2, 0});
    // A frame announcing `tiles` tiles and holding `written` of them (all, by default).
    const auto frame = [&](uint32_t w, uint32_t h, uint64_t tiles, std::optional<uint64_t> written = {}) {
        // An empty VideoFrame ends with its tile count 0 in one byte. That byte is replaced by the
        // chosen count, so a frame can announce more tiles than it carries.
        Bytes out = *encode_session_message(msg::VideoFrame{0, w, h, 0, {}});
        out.pop_back();  // the count, written again below
        wire::Writer count;
        count.varint(tiles);
        out.insert(out.end(), count.bytes().begin(), count.bytes().end());
        for (uint64_t i = 0; i < written.value_or(tiles); ++i) out.insert(out.end(), empty_tile.begin(), empty_tile.end());
        return out;
    };
    const auto monitors = [](size_t n) {
        return *encode_session_message(msg::MonitorsChanged{std::vector<MonitorInfo>(n, monitor())});
    };
    const auto addrs = [](size_t n) {
        return *encode_relay_message(relay::DirectLanHint{1, std::vector<SocketAddr>(n, SocketAddr{})});
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool relay;
        bool ok;
    };
    // Tiles follow a 64-pixel grid rounded up. A 64x64 frame holds one tile, a 65x65 frame holds
    // 2*2 = 4, and a 0x0 frame holds none. A 16384x16384 frame allows 256*256 = 65536 tiles, so
    // 2^21 is refused.
    const std::vector<Case> cases = {
        {"one tile in a 64x64 frame", frame(64, 64, 1), false, true},
        {"two tiles in a 64x64 frame", frame(64, 64, 2), false, false},
        {"four tiles in a 65x65 frame", frame(65, 65, 4), false, true},
        {"five tiles in a 65x65 frame", frame(65, 65, 5), false, false},
        {"a tile in a 0x0 frame", frame(0, 0, 1), false, false},
        // The bare count is refused, before any tile is looked at.
        {"2^21 tiles in a 16384x16384 frame", frame(16384, 16384, uint64_t{1} << 21, 0), false, false},
        // Never more than the largest frame a viewer shows can hold.
        {"65537 tiles in a 4294967295-wide frame", frame(4294967295u, 4294967295u, 65537, 0), false, false},
        {"64 monitors", monitors(MAX_MONITORS), false, true},
        {"65 monitors", monitors(MAX_MONITORS + 1), false, false},
        {"64 addresses", addrs(MAX_SOCKET_ADDRS), true, true},
        {"65 addresses", addrs(MAX_SOCKET_ADDRS + 1), true, false},
    };
    // Relay and session rows go to their own decoders. Only rows expected to fail have their
    // reason checked, and that reason must be REASON_TOO_MANY.
    for (const auto& c : cases) {
        std::optional<ProtocolError> error;
        if (c.relay) {
            auto r = decode_relay_message(c.bytes);
            if (!r) error = r.error();
        } else {
            auto r = decode_session_message(c.bytes);
            if (!r) error = r.error();
        }
        EXPECT_EQ(!error, c.ok) << c.what;
        if (error && !c.ok) {
            EXPECT_EQ(*error, ProtocolError::codec(wire::REASON_TOO_MANY)) << c.what;
        }
    }
}

TEST(SessionMessages, DebugForms) {
    using namespace msg;
    // Unit-like messages print as bare names, and single-value wrappers print in parentheses.
    // Floats always show a decimal point, as in 1.0.
    EXPECT_EQ(session_message_debug(SetQuality{QualityPreset::Balanced}), "SetQuality(Balanced)");
    EXPECT_EQ(session_message_debug(RequestKeyframe{}), "RequestKeyframe");
    EXPECT_EQ(session_message_debug(Input{input::KeyDown{KeyCode::raw(91, 347)}}),
              "Input(KeyDown(Raw { vk: 91, scan: 347 }))");
    EXPECT_EQ(session_message_debug(Input{input::MouseMove{0.5f, 1.0f}}), "Input(MouseMove { nx: 0.5, ny: 1.0 })");
    EXPECT_EQ(session_message_debug(AuthResponse{auth::RequestApproval{}}), "AuthResponse { method: RequestApproval }");
    EXPECT_EQ(session_message_debug(FileAck{1, false, std::nullopt}),
              "FileAck { transfer_id: 1, accepted: false, error: None }");
    EXPECT_EQ(session_message_debug(AuthOk{AccessMode::ViewOnly, {monitor()}}),
              "AuthOk { access_mode: ViewOnly, monitors: [MonitorInfo { id: 0, name: \"D\", x: -1920, y: 0, "
              "width: 1920, height: 1080, scale_factor_percent: 150, is_primary: true }] }");
    EXPECT_EQ(session_message_name(VideoFrame{}), "VideoFrame");

    // A frame arriving out of phase must not turn into a text the size of a frame.
    VideoFrame big;
    // 1000 tiles of 16384 bytes each hold 16,384,000 bytes of data. The debug text must still stay
    // under 25,600 characters, so tile bytes cannot be listed in full.
    big.tiles.resize(1000, TileUpdate{0, 0, 64, 64, TileEncoding::RawBgra, Bytes(16384, 1)});
    EXPECT_LT(session_message_debug(big).size(), 64u * 400u);
}

TEST(RelayFrames, WriteThenReadAMessage) {
    asio::io_context io;
    test::MemStream out{io.get_executor()};
    std::optional<Result<RelayMessage, ProtocolError>> got;
    // Writes Pong{300} as one frame, feeds the written bytes to a second stream and reads them
    // back. The results are checked after io.run() returns.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto w = co_await frame_write(out, relay::Pong{300});
            EXPECT_TRUE(w);
            test::MemStream in{io.get_executor()};
            in.feed(out.written);
            got.emplace(co_await frame_read(in));
            // A zero-length frame reaches the decoder, which finds no message.
            test::MemStream empty{io.get_executor()};
            empty.feed(B({0, 0, 0, 0}));
            auto e = co_await frame_read(empty);
            EXPECT_EQ(e.error(), ProtocolError::codec(wire::REASON_EOF));
        },
        [](std::exception_ptr ep) {
            if (ep) std::rethrow_exception(ep);
        });
    io.run();
    // A 4-byte big-endian length of 3, then the Pong encoding: tag 0x0B and 300 as 0xAC 0x02.
    EXPECT_EQ(out.written, B({0, 0, 0, 3, 0x0B, 0xAC, 0x02}));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, RelayMessage{relay::Pong{300}});
}

}  // namespace
}  // namespace norva
