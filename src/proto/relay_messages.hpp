// Everything an endpoint and the relay server say to each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/peer_id.hpp"
#include "proto/socket_addr.hpp"
#include "proto/wire.hpp"

namespace norva {

inline constexpr uint16_t PROTOCOL_VERSION = 1;

using Key32 = std::array<uint8_t, 32>;
using Sig64 = std::array<uint8_t, 64>;

NORVA_WIRE_ENUM(RegisterErrorCode, UnsupportedVersion, InvalidNetworkKey, InvalidSignature, PeerIdDerivationMismatch,
                PeerIdOwnershipMismatch, AlreadyConnected, Internal)

NORVA_WIRE_ENUM(PairErrorCode, TargetOffline, InvalidTarget, TargetBusy, NotRegistered)

namespace relay {

struct RegisterChallenge {
    uint16_t protocol_version = 0;
    Key32 nonce{};
    NORVA_WIRE_RECORD(RegisterChallenge, protocol_version, nonce)
};
struct Register {
    uint16_t protocol_version = 0;
    PeerId peer_id;
    Key32 pubkey{};
    Sig64 signature{};
    std::string network_key;
    NORVA_WIRE_RECORD(Register, protocol_version, peer_id, pubkey, signature, network_key)
};
struct RegisterOk {
    PeerId peer_id;
    NORVA_WIRE_RECORD(RegisterOk, peer_id)
};
struct RegisterError {
    RegisterErrorCode code = RegisterErrorCode::UnsupportedVersion;
    std::string message;
    NORVA_WIRE_RECORD(RegisterError, code, message)
};
struct PairRequest {
    PeerId target;
    NORVA_WIRE_RECORD(PairRequest, target)
};
struct PairReady {
    uint64_t session_id = 0;
    PeerId peer_id;
    Key32 peer_pubkey{};
    bool is_initiator = false;
    NORVA_WIRE_RECORD(PairReady, session_id, peer_id, peer_pubkey, is_initiator)
};
struct PairError {
    PeerId target;
    PairErrorCode code = PairErrorCode::TargetOffline;
    std::string message;
    NORVA_WIRE_RECORD(PairError, target, code, message)
};
struct RelayPayload {
    uint64_t session_id = 0;
    Bytes data;
    NORVA_WIRE_RECORD(RelayPayload, session_id, data)
};
struct DirectLanHint {
    uint64_t session_id = 0;
    std::vector<SocketAddr> addrs;
    NORVA_WIRE_RECORD(DirectLanHint, session_id, addrs)
};
struct PairClosed {
    uint64_t session_id = 0;
    std::string reason;
    NORVA_WIRE_RECORD(PairClosed, session_id, reason)
};
struct Ping {
    uint64_t timestamp_ms = 0;
    NORVA_WIRE_RECORD(Ping, timestamp_ms)
};
struct Pong {
    uint64_t timestamp_ms = 0;
    NORVA_WIRE_RECORD(Pong, timestamp_ms)
};

}  // namespace relay

// Variants in wire order: the index is the first byte of every body.
using RelayMessage =
    std::variant<relay::RegisterChallenge, relay::Register, relay::RegisterOk, relay::RegisterError,
                 relay::PairRequest, relay::PairReady, relay::PairError, relay::RelayPayload, relay::DirectLanHint,
                 relay::PairClosed, relay::Ping, relay::Pong>;

Result<Bytes, ProtocolError> encode_relay_message(const RelayMessage& msg);
Result<RelayMessage, ProtocolError> decode_relay_message(std::span<const uint8_t> body);

// What the encoding of RelayPayload{session_id, data} has before the data
// itself, so that a payload goes out without being copied into a message.
struct RelayPayloadHead {
    std::array<uint8_t, 24> bytes{};
    std::size_t size = 0;
    std::span<const uint8_t> view() const noexcept { return {bytes.data(), size}; }
};
RelayPayloadHead relay_payload_head(uint64_t session_id, std::size_t data_len);

// When `body` decodes as a RelayPayload, makes `body` its data (without
// copying it elsewhere) and gives its session id; otherwise nullopt with
// `body` unchanged.
std::optional<uint64_t> take_relay_payload(Bytes& body);
std::string relay_message_debug(const RelayMessage& msg);
std::string register_error_code_debug(RegisterErrorCode code);
std::string pair_error_code_debug(PairErrorCode code);

}  // namespace norva
