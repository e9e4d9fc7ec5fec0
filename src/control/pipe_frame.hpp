// Frames on the local pipes: a 32-bit little-endian payload length, then the
// payload. Readers refuse a length above their limit before reading the
// payload (the stream is then out of step and must be dropped); writers send
// nothing above it. A reader's buffer grows with the bytes that came, so an
// announced length alone costs nothing; a reader may also be given time
// limits for a peer it does not trust to keep pace. Written once for any
// Asio stream.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "control/ipc_json.hpp"
#include "proto/frame.hpp"
#include "runtime/result.hpp"

namespace norva {

// Largest payload on the window's pipe, both directions.
inline constexpr uint64_t IPC_MAX_FRAME_LEN = 1048576;
// Largest payload on a worker pipe.
inline constexpr uint64_t WORKER_MAX_FRAME_LEN = 268435456;

// Time limits of a reader: how long the pipe may stay silent before a frame
// begins, and how long a frame may take once its first byte has come.
struct PipeReadTimeouts {
    std::chrono::milliseconds idle{60000};
    std::chrono::milliseconds frame{10000};
};

namespace detail {

inline IpcError frame_io_error(const std::error_code& ec) {
    if (ec == asio::error::eof) return IpcError::io(IoError::custom(IoErrorKind::UnexpectedEof, "early eof"));
    return IpcError::io(IoError::from_error_code(ec));
}

inline void put_length(uint8_t* out, uint32_t n) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline IpcError timed_out() {
    return IpcError::io(IoError::custom(IoErrorKind::TimedOut, "pipe read timed out"));
}

// Reads at least one byte into `buffer`; fails once `deadline` has passed.
template <class Stream>
asio::awaitable<Result<size_t, IpcError>> read_some_by(Stream& stream, asio::mutable_buffer buffer,
                                                       Deadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(stream.get_executor(), *deadline);
    std::error_code read_ec;
    std::error_code wait_ec;
    auto reading = stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, read_ec));
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    auto first = co_await (std::move(reading) || std::move(waiting));
    if (first.index() == 1) co_return Err{timed_out()};
    if (read_ec) co_return Err{frame_io_error(read_ec)};
    co_return std::get<0>(first);
}

// Fills `buffer` completely, by `deadline` when there is one.
template <class Stream>
asio::awaitable<Result<void, IpcError>> read_exact_by(Stream& stream, asio::mutable_buffer buffer,
                                                      Deadline deadline) {
    if (!deadline) {
        std::error_code ec;
        co_await asio::async_read(stream, buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Err{frame_io_error(ec)};
        co_return Ok{};
    }
    while (buffer.size() > 0) {
        auto n = co_await read_some_by(stream, buffer, deadline);
        if (!n) co_return Err{std::move(n).error()};
        buffer += *n;
    }
    co_return Ok{};
}

}  // namespace detail

// One frame's payload into `buffer`, which is kept from call to call: the
// payload is its first bytes, as the result shows. The buffer never shrinks,
// so a stream of frames of one size is read with no allocation and no
// zero-filling; beyond the size it had, it grows with the bytes that came,
// from FRAME_READ_FIRST_CHUNK on. With `timeouts`, the frame must begin within
// `idle` and end within `frame` of its first byte (TimedOut otherwise). On an
// error the buffer's bytes are unspecified.
template <class Stream>
asio::awaitable<Result<std::span<const uint8_t>, IpcError>> read_pipe_frame_into(
    Stream& stream, uint64_t limit, std::vector<uint8_t>& buffer,
    std::optional<PipeReadTimeouts> timeouts = std::nullopt) {
    using Clock = std::chrono::steady_clock;
    std::array<uint8_t, 4> header{};
    size_t have = 0;
    detail::Deadline deadline;
    if (timeouts) {
        auto first = co_await detail::read_some_by(stream, asio::buffer(header), Clock::now() + timeouts->idle);
        if (!first) co_return Err{std::move(first).error()};
        have = *first;
        deadline = Clock::now() + timeouts->frame;
    }
    auto rest = co_await detail::read_exact_by(stream, asio::buffer(header) + have, deadline);
    if (!rest) co_return Err{std::move(rest).error()};
    const uint64_t length = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
                            static_cast<uint64_t>(header[2]) << 16 | static_cast<uint64_t>(header[3]) << 24;
    if (length > limit) co_return Err{IpcError::frame_too_large(length)};
    const size_t len = static_cast<size_t>(length);
    size_t got = 0;
    while (got < len) {
        // The room the buffer already has is filled at once; beyond it the
        // buffer doubles as bytes come.
        const size_t next = std::min(len, std::max({FRAME_READ_FIRST_CHUNK, got * 2, buffer.size()}));
        if (buffer.size() < next) buffer.resize(next);
        auto part = co_await detail::read_exact_by(stream, asio::buffer(buffer.data() + got, next - got), deadline);
        if (!part) co_return Err{std::move(part).error()};
        got = next;
    }
    co_return std::span<const uint8_t>(buffer.data(), len);
}

// One frame's payload in a buffer of its own, as read_pipe_frame_into.
template <class Stream>
asio::awaitable<Result<std::vector<uint8_t>, IpcError>> read_pipe_frame(
    Stream& stream, uint64_t limit, std::optional<PipeReadTimeouts> timeouts = std::nullopt) {
    std::vector<uint8_t> payload;
    auto read = co_await read_pipe_frame_into(stream, limit, payload, timeouts);
    if (!read) co_return Err{std::move(read).error()};
    payload.resize(read->size());
    co_return payload;
}

// Writes the length and then the payload (`head` followed by `body`), all of
// it, from the callers' own buffers: nothing is copied.
template <class Stream>
asio::awaitable<Result<void, IpcError>> write_pipe_frame(Stream& stream, std::span<const uint8_t> head,
                                                         std::span<const uint8_t> body, uint64_t limit) {
    const uint64_t size = uint64_t{head.size()} + body.size();
    if (size > limit || size > std::numeric_limits<uint32_t>::max()) {
        co_return Err{IpcError::frame_too_large(size)};
    }
    std::array<uint8_t, 4> header{};
    detail::put_length(header.data(), static_cast<uint32_t>(size));
    const std::array<asio::const_buffer, 3> parts{asio::buffer(header), asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
    std::error_code ec;
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{detail::frame_io_error(ec)};
    co_return Ok{};
}

// Writes the length and then the payload, each completely.
template <class Stream>
asio::awaitable<Result<void, IpcError>> write_pipe_frame(Stream& stream, std::span<const uint8_t> payload,
                                                         uint64_t limit) {
    co_return co_await write_pipe_frame(stream, {}, payload, limit);
}

// A request or an answer as the bytes of one frame: length, then payload.
template <class Message>
Result<std::vector<uint8_t>, IpcError> ipc_frame(const Message& message, uint64_t limit) {
    auto text = ipc_to_json(message);
    if (!text) return Err{std::move(text).error()};
    if (text->size() > limit || text->size() > std::numeric_limits<uint32_t>::max()) {
        return Err{IpcError::frame_too_large(text->size())};
    }
    std::vector<uint8_t> frame(text->size() + 4);
    detail::put_length(frame.data(), static_cast<uint32_t>(text->size()));
    std::copy(text->begin(), text->end(), frame.begin() + 4);
    return frame;
}

// Writes a frame made by ipc_frame, all of it.
template <class Stream>
asio::awaitable<Result<void, IpcError>> write_frame_bytes(Stream& stream, const std::vector<uint8_t>& frame) {
    std::error_code ec;
    co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{detail::frame_io_error(ec)};
    co_return Ok{};
}

// A request or an answer as one frame, written in a single write.
template <class Stream, class Message>
asio::awaitable<Result<void, IpcError>> write_ipc_message(Stream& stream, const Message& message, uint64_t limit) {
    auto frame = ipc_frame(message, limit);
    if (!frame) co_return Err{std::move(frame).error()};
    co_return co_await write_frame_bytes(stream, *frame);
}

// One frame decoded as the expected record (IpcRequest or IpcResponse).
template <class Message, class Stream>
asio::awaitable<Result<Message, IpcError>> read_ipc_message(Stream& stream, uint64_t limit,
                                                            std::optional<PipeReadTimeouts> timeouts = std::nullopt) {
    auto payload = co_await read_pipe_frame(stream, limit, timeouts);
    if (!payload) co_return Err{std::move(payload).error()};
    co_return ipc_from_json<Message>(*payload);
}

}  // namespace norva
