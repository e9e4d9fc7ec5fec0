/*
 * Gives thin entry points over the generic wire codec for SessionMessage. session_message_name
 * visits the variant and returns the wire_name of whichever alternative it holds.
 */
#include "proto/session_messages.hpp"

namespace norva {

Result<Bytes, ProtocolError> encode_session_message(const SessionMessage& msg) { return wire::encode(msg); }

Result<void, ProtocolError> encode_session_message_into(const SessionMessage& msg, Bytes& out) {
    return wire::encode_into(msg, out);
}

Result<SessionMessage, ProtocolError> decode_session_message(std::span<const uint8_t> payload) {
    return wire::decode<SessionMessage>(payload);
}

std::string session_message_debug(const SessionMessage& msg) { return wire::debug_string(msg); }

std::string_view session_message_name(const SessionMessage& msg) {
    // decay_t strips the const reference from the visited type, so its static wire_name can be
    // named.
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::wire_name; }, msg);
}

}  // namespace norva
