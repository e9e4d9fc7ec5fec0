#include "proto/relay_messages.hpp"

#include <fmt/format.h>

namespace norva {

Result<Bytes, ProtocolError> encode_relay_message(const RelayMessage& msg) { return wire::encode(msg); }

Result<RelayMessage, ProtocolError> decode_relay_message(std::span<const uint8_t> body) {
    return wire::decode<RelayMessage>(body);
}

std::string relay_message_debug(const RelayMessage& msg) { return wire::debug_string(msg); }

std::string register_error_code_debug(RegisterErrorCode code) { return std::string(wire::enum_name(code)); }

std::string pair_error_code_debug(PairErrorCode code) { return std::string(wire::enum_name(code)); }

}  // namespace norva
