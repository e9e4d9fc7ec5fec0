// Length-prefixed frames on byte streams: a 32-bit big-endian body length,
// then the body. Works on any Asio async stream (TCP sockets, the TLS stream).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/error.hpp"
#include "runtime/result.hpp"
#include "proto/wire.hpp"

namespace norva {

using VoidResult = Result<void, ProtocolError>;

namespace frame_detail {

inline ProtocolError early_eof() { return ProtocolError::io(IoErrorKind::UnexpectedEof, "early eof"); }
inline ProtocolError write_zero() { return ProtocolError::io(IoErrorKind::WriteZero, "write zero"); }

inline bool is_interrupted(const std::error_code& ec) { return ec == std::errc::interrupted; }

inline std::array<uint8_t, 4> length_prefix(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

template <class Stream>
concept Flushable = requires(Stream& s) { s.async_flush(asio::use_awaitable); };

}  // namespace frame_detail

// Writes all of `head` then all of `body`, repeating partial writes. A write
// that takes nothing fails with "write zero"; interrupted writes are retried.
template <class Stream>
asio::awaitable<VoidResult> write_all(Stream& s, std::span<const uint8_t> head, std::span<const uint8_t> body = {}) {
    size_t done = 0;
    const size_t total = head.size() + body.size();
    while (done < total) {
        std::array<asio::const_buffer, 2> bufs;
        if (done < head.size()) {
            bufs = {asio::buffer(head.data() + done, head.size() - done), asio::buffer(body.data(), body.size())};
        } else {
            size_t off = done - head.size();
            bufs = {asio::buffer(body.data() + off, body.size() - off), asio::const_buffer()};
        }
        std::error_code ec;
        size_t n = co_await s.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (frame_detail::is_interrupted(ec)) continue;
            co_return Err{protocol_error_from_io(IoError::from_error_code(ec))};
        }
        if (n == 0) co_return Err{frame_detail::write_zero()};
        done += n;
    }
    co_return Ok{};
}

// When the last piece of a frame that was not whole yet came. Written by
// one reader; read by any thread.
class FrameArrival {
public:
    using Clock = std::chrono::steady_clock;

    void came() noexcept { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    // The clock's epoch before any piece came.
    Clock::time_point last() const noexcept {
        return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<Clock::rep> last_{0};
};

// Fills `out` completely. A stream that ends first fails with "early eof".
// `unfinished`, when given, notes every read that leaves `out` still
// unfilled.
template <class Stream>
asio::awaitable<VoidResult> read_exact(Stream& s, std::span<uint8_t> out, FrameArrival* unfinished = nullptr) {
    size_t got = 0;
    while (got < out.size()) {
        std::error_code ec;
        size_t n = co_await s.async_read_some(asio::buffer(out.data() + got, out.size() - got),
                                              asio::redirect_error(asio::use_awaitable, ec));
        got += n;
        if (unfinished && got < out.size()) unfinished->came();
        if (ec) {
            if (ec == asio::error::eof) co_return Err{frame_detail::early_eof()};
            if (frame_detail::is_interrupted(ec)) continue;
            co_return Err{protocol_error_from_io(IoError::from_error_code(ec))};
        }
        if (n == 0) co_return Err{frame_detail::early_eof()};
    }
    co_return Ok{};
}

// The most bytes frame_write_parts takes before the body.
inline constexpr size_t FRAME_MAX_HEAD = 28;

// Writes one frame whose body is `head` (at most FRAME_MAX_HEAD bytes)
// followed by `body`, without joining them first; does not flush.
template <class Stream>
asio::awaitable<VoidResult> frame_write_parts(Stream& s, std::span<const uint8_t> head, std::span<const uint8_t> body) {
    const size_t len = head.size() + body.size();
    if (len > MAX_FRAME_LEN) co_return Err{ProtocolError::frame_too_large(len)};
    assert(head.size() <= FRAME_MAX_HEAD);
    const size_t head_len = std::min(head.size(), FRAME_MAX_HEAD);
    std::array<uint8_t, 4 + FRAME_MAX_HEAD> first{};
    const auto prefix = frame_detail::length_prefix(static_cast<uint32_t>(len));
    std::copy(prefix.begin(), prefix.end(), first.begin());
    std::copy(head.begin(), head.begin() + head_len, first.begin() + 4);
    co_return co_await write_all(s, std::span<const uint8_t>(first.data(), 4 + head_len), body);
}

// Writes one frame around an already encoded body; does not flush.
template <class Stream>
asio::awaitable<VoidResult> frame_write_bytes(Stream& s, std::span<const uint8_t> body) {
    co_return co_await frame_write_parts(s, {}, body);
}

// The body buffer of a frame starts at most this large and doubles as bytes
// arrive, so that a length prefix alone never costs more.
inline constexpr size_t FRAME_READ_FIRST_CHUNK = 65536;

// Reads one frame into `body` (emptied first; its capacity is reused). A
// length over the limit fails before any body byte is read; beyond the
// capacity it had, the buffer grows with the bytes that actually came.
// `arriving`, when given, notes each read of body bytes that left the frame
// unfinished, one that ends a chunk of the body too: it moves while a large
// frame comes in pieces, and not for a frame that came in one read.
template <class Stream>
asio::awaitable<VoidResult> frame_read_into(Stream& s, Bytes& body, FrameArrival* arriving = nullptr) {
    body.clear();
    std::array<uint8_t, 4> prefix{};
    auto head = co_await read_exact(s, prefix);
    if (!head) co_return Err{std::move(head).error()};
    uint32_t len = static_cast<uint32_t>(prefix[0]) << 24 | static_cast<uint32_t>(prefix[1]) << 16 |
                   static_cast<uint32_t>(prefix[2]) << 8 | static_cast<uint32_t>(prefix[3]);
    if (len > MAX_FRAME_LEN) co_return Err{ProtocolError::frame_too_large(len)};
    size_t got = 0;
    while (got < len) {
        const size_t next = std::min<size_t>(len, std::max({FRAME_READ_FIRST_CHUNK, got * 2, body.capacity()}));
        body.resize(next);
        auto part = co_await read_exact(s, std::span<uint8_t>(body.data() + got, next - got), arriving);
        if (!part) co_return Err{std::move(part).error()};
        got = next;
        // The read that filled this chunk came while the frame is unfinished.
        if (arriving && got < len) arriving->came();
    }
    co_return Ok{};
}

// Reads one frame and gives its body, as frame_read_into.
template <class Stream>
asio::awaitable<Result<Bytes, ProtocolError>> frame_read_bytes(Stream& s) {
    Bytes body;
    auto read = co_await frame_read_into(s, body);
    if (!read) co_return Err{std::move(read).error()};
    co_return body;
}

// Writes one frame (its body `head` then `body`), then flushes the stream
// when it buffers (the TLS stream).
template <class Stream>
asio::awaitable<VoidResult> frame_write_flushed(Stream& s, std::span<const uint8_t> head, std::span<const uint8_t> body) {
    auto w = co_await frame_write_parts(s, head, body);
    if (!w) co_return w;
    if constexpr (frame_detail::Flushable<Stream>) {
        std::error_code ec;
        co_await s.async_flush(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Err{protocol_error_from_io(IoError::from_error_code(ec))};
    }
    co_return Ok{};
}

// Encodes a message and writes it as one frame, then flushes the stream.
template <class Msg, class Stream>
asio::awaitable<VoidResult> frame_write_message(Stream& s, const Msg& msg) {
    auto body = wire::encode(msg);
    if (!body) co_return Err{std::move(body).error()};
    co_return co_await frame_write_flushed(s, {}, *body);
}

// Reads one frame and decodes its body as a message.
template <class Msg, class Stream>
asio::awaitable<Result<Msg, ProtocolError>> frame_read_message(Stream& s) {
    auto body = co_await frame_read_bytes(s);
    if (!body) co_return Err{std::move(body).error()};
    co_return wire::decode<Msg>(*body);
}

}  // namespace norva
