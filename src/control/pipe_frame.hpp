// Frames on the local pipes: a 32-bit little-endian payload length, then the
// payload. Readers refuse a length above their limit before reading the
// payload (the stream is then out of step and must be dropped); writers send
// nothing above it. Written once for any Asio stream.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "control/ipc_json.hpp"
#include "runtime/result.hpp"

namespace norva {

// Largest payload on the window's pipe, both directions.
inline constexpr uint64_t IPC_MAX_FRAME_LEN = 1048576;
// Largest payload on a worker pipe.
inline constexpr uint64_t WORKER_MAX_FRAME_LEN = 268435456;

namespace detail {

inline IpcError frame_io_error(const std::error_code& ec) {
    if (ec == asio::error::eof) return IpcError::io(IoError::custom(IoErrorKind::UnexpectedEof, "early eof"));
    return IpcError::io(IoError::from_error_code(ec));
}

inline void put_length(uint8_t* out, uint32_t n) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
}

}  // namespace detail

// One frame's payload.
template <class Stream>
asio::awaitable<Result<std::vector<uint8_t>, IpcError>> read_pipe_frame(Stream& stream, uint64_t limit) {
    std::array<uint8_t, 4> header{};
    std::error_code ec;
    co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{detail::frame_io_error(ec)};
    const uint64_t length = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
                            static_cast<uint64_t>(header[2]) << 16 | static_cast<uint64_t>(header[3]) << 24;
    if (length > limit) co_return Err{IpcError::frame_too_large(length)};
    std::vector<uint8_t> payload(static_cast<size_t>(length));
    if (length > 0) {
        co_await asio::async_read(stream, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Err{detail::frame_io_error(ec)};
    }
    co_return payload;
}

// Writes the length and then the payload, each completely.
template <class Stream>
asio::awaitable<Result<void, IpcError>> write_pipe_frame(Stream& stream, std::span<const uint8_t> payload,
                                                         uint64_t limit) {
    if (payload.size() > limit || payload.size() > std::numeric_limits<uint32_t>::max()) {
        co_return Err{IpcError::frame_too_large(payload.size())};
    }
    std::array<uint8_t, 4> header{};
    detail::put_length(header.data(), static_cast<uint32_t>(payload.size()));
    std::error_code ec;
    co_await asio::async_write(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{detail::frame_io_error(ec)};
    co_await asio::async_write(stream, asio::buffer(payload.data(), payload.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{detail::frame_io_error(ec)};
    co_return Ok{};
}

// A request or an answer as one frame, written in a single write.
template <class Stream, class Message>
asio::awaitable<Result<void, IpcError>> write_ipc_message(Stream& stream, const Message& message, uint64_t limit) {
    auto text = ipc_to_json(message);
    if (!text) co_return Err{std::move(text).error()};
    if (text->size() > limit || text->size() > std::numeric_limits<uint32_t>::max()) {
        co_return Err{IpcError::frame_too_large(text->size())};
    }
    std::vector<uint8_t> frame(text->size() + 4);
    detail::put_length(frame.data(), static_cast<uint32_t>(text->size()));
    std::copy(text->begin(), text->end(), frame.begin() + 4);
    std::error_code ec;
    co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{detail::frame_io_error(ec)};
    co_return Ok{};
}

// One frame decoded as the expected record (IpcRequest or IpcResponse).
template <class Message, class Stream>
asio::awaitable<Result<Message, IpcError>> read_ipc_message(Stream& stream, uint64_t limit) {
    auto payload = co_await read_pipe_frame(stream, limit);
    if (!payload) co_return Err{std::move(payload).error()};
    co_return ipc_from_json<Message>(*payload);
}

}  // namespace norva
