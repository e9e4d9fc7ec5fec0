// The direct local-network link: right after PairReady both sides try, for
// a short time, to replace the relay with a plain TCP connection between
// them. The host (not the initiator) listens on the local address of its
// relay connection and announces it in a DirectLanHint; the viewer connects;
// both prove with a 16-byte hello that the connection is theirs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "session/framed_stream.hpp"
#include "session/session_link.hpp"

namespace norva {

inline constexpr std::chrono::milliseconds DIRECT_LINK_LIMIT{200};
inline constexpr std::array<uint8_t, 8> LAN_HELLO_TAG = {'N', 'O', 'R', 'V', 'A', 'L', 'A', 'N'};
using LanHello = std::array<uint8_t, 16>;

// LAN_HELLO_TAG, then the session ID as u64 big-endian.
LanHello lan_hello_bytes(uint64_t session_id);

// Tries the direct link for at most `limit`; true when the link now runs on
// a direct stream. Never fails: every refusal, failure or timeout leaves the
// link on the relay. A link without a local address returns false at once.
//
// Ends of the attempt:
// - The relay connection stays aligned on frame boundaries whatever the
//   moment the limit strikes: relay frames are read and written whole by the
//   connection's own tasks.
// - The side that gives up closes whatever it accepted or connected, so a
//   peer that finished its hello just before reads the end of that
//   connection at its first direct read instead of waiting on a transport
//   this side no longer uses.
// - A PairClosed seen while waiting for the hint ends the attempt and stays
//   queued, so the session's next receive reports it.
asio::awaitable<bool> try_direct_link(SessionLink& link, std::chrono::milliseconds limit);

// One attempt without the time limit; the connected stream, or nullopt.
asio::awaitable<std::optional<asio::ip::tcp::socket>> negotiate_direct_link(FramedStream& relay,
                                                                            uint64_t session_id,
                                                                            bool is_initiator,
                                                                            asio::ip::address local_ip);

// Sends the hello, reads 16 bytes and compares them with it in constant
// time; false on a different hello or any I/O failure.
asio::awaitable<bool> lan_hello(asio::ip::tcp::socket& socket, uint64_t session_id);

}  // namespace norva
