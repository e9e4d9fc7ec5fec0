/*
 * Encodes and decodes relay messages through the generic wire codec, and adds a path for
 * RelayPayload that skips the variant. relay_payload_head builds the bytes that precede the data,
 * so a sender can write head and data separately. take_relay_payload strips those bytes in place
 * from a received body. Both depend on RELAY_PAYLOAD_TAG matching RelayPayload's variant index,
 * which the static_assert checks when compiling.
 */
#include "proto/relay_messages.hpp"

#include <fmt/format.h>

namespace norva {

Result<Bytes, ProtocolError> encode_relay_message(const RelayMessage& msg) { return wire::encode(msg); }

Result<RelayMessage, ProtocolError> decode_relay_message(std::span<const uint8_t> body) {
    return wire::decode<RelayMessage>(body);
}

namespace {

// The tag of RelayPayload in RelayMessage.
constexpr uint32_t RELAY_PAYLOAD_TAG = 7;
static_assert(std::is_same_v<std::variant_alternative_t<RELAY_PAYLOAD_TAG, RelayMessage>, relay::RelayPayload>);

}  // namespace

RelayPayloadHead relay_payload_head(uint64_t session_id, std::size_t data_len) {
    wire::Writer w;
    w.varint(RELAY_PAYLOAD_TAG);
    wire::Codec<uint64_t>::encode(w, session_id);
    w.varint(data_len);
    RelayPayloadHead head;
    head.size = w.bytes().size();
    std::memcpy(head.bytes.data(), w.bytes().data(), head.size);
    return head;
}

std::optional<uint64_t> take_relay_payload(Bytes& body) {
    if (body.size() > MAX_FRAME_LEN) return std::nullopt;
    wire::Reader r(body);
    if (r.varint<32>() != RELAY_PAYLOAD_TAG || !r.ok()) return std::nullopt;
    uint64_t session_id = 0;
    wire::Codec<uint64_t>::decode(r, session_id);
    const uint64_t len = r.varint<64>();
    // `len` is checked against the bytes left before it is narrowed to size_t, so the move below
    // stays inside `body`.
    if (!r.ok() || len > r.remaining()) return std::nullopt;
    // Bytes after the data are ignored, as the decoder does.
    const std::size_t at = body.size() - r.remaining();
    // memmove, not memcpy: the data slides left within the same buffer, so source and destination
    // can overlap.
    std::memmove(body.data(), body.data() + at, static_cast<std::size_t>(len));
    body.resize(static_cast<std::size_t>(len));
    return session_id;
}

std::string relay_message_debug(const RelayMessage& msg) { return wire::debug_string(msg); }

std::string register_error_code_debug(RegisterErrorCode code) { return std::string(wire::enum_name(code)); }

std::string pair_error_code_debug(PairErrorCode code) { return std::string(wire::enum_name(code)); }

}  // namespace norva
