// TLS client stream over a TCP socket, with OpenSSL driven through two memory
// BIOs: OpenSSL only ever encrypts into and decrypts from memory, and this
// class moves the bytes between those buffers and the socket itself. That
// keeps every socket operation an ordinary Asio operation (cancellable, on
// the caller's executor) and lets the sending direction be closed on its own
// (close_notify, then a TCP shutdown) while a read is still pending.
//
// The stream meets Asio's AsyncReadStream and AsyncWriteStream requirements
// and has async_flush, so the frame templates of proto/frame.hpp work on it.
// One read and one write may be in progress at the same time. Like any Asio
// socket, the stream is not thread-safe: all operations must be started from
// one strand (or one thread at a time); the SSL object is touched only inside
// those operations, so the strand also serialises OpenSSL.
//
// Cancellation: a cancelled read delivers nothing and loses nothing: socket
// bytes already received stay in the input buffer for the next read, and
// decrypted bytes are handed out only by a read that completes. A write
// cancelled while the socket write is in progress leaves the TLS stream
// unusable (part of a record may have gone out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "runtime/result.hpp"

struct ssl_st;

namespace norva {

// Errors of the TLS layer: the value is an OpenSSL error code, the message
// its text ("error:0A000086:SSL routines::certificate verify failed").
const std::error_category& tls_error_category();

class TlsStream {
public:
    using executor_type = asio::any_io_executor;
    using socket_type = asio::ip::tcp::socket;

    // Takes over a connected socket and a client SSL object that is set up
    // but has not started its handshake. `keep` is held as long as the SSL
    // object lives (the configuration its verifier callback points into).
    TlsStream(socket_type socket, ssl_st* ssl, std::shared_ptr<const void> keep);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    socket_type& socket() noexcept { return socket_; }

    // Runs the client handshake. On failure: the TLS layer's error text; the
    // alert OpenSSL produced has been sent if the socket took it.
    asio::awaitable<Result<void, std::string>> handshake();

    // "TLSv1.3" or "TLSv1.2" after the handshake.
    std::string protocol_version() const;

    // Reads decrypted bytes. Completes with asio::error::eof when the peer
    // sent close_notify, and also when the TCP stream ends without one.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            ReadOp{this, first_buffer(buffers)}, token, socket_);
    }

    // Encrypts up to 256 KiB of the buffers and writes the records to the
    // socket before completing, so the bytes written are on their way.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            WriteOp{this, gather(buffers)}, token, socket_);
    }

    // Sends whatever the TLS layer still holds. Every write already sends
    // its records, so this only matters after a read produced output.
    template <class Token>
    auto async_flush(Token&& token) {
        return asio::async_compose<Token, void(std::error_code)>(FlushOp{this, false}, token, socket_);
    }

    // Closes the sending direction: the close_notify alert (only the first
    // time), everything the TLS layer holds, then a TCP shutdown of the
    // sending side. Reads may go on until the peer closes its side. Not to
    // be started while a write is in progress.
    template <class Token>
    auto async_shutdown_send(Token&& token) {
        return asio::async_compose<Token, void(std::error_code)>(FlushOp{this, true}, token, socket_);
    }

private:
    enum class StepKind { data, want_input, eof, error };
    struct Step {
        StepKind kind;
        std::size_t n = 0;
        std::error_code ec;
    };

    static constexpr std::size_t MAX_WRITE_CHUNK = 262144;

    template <class MutableBufferSequence>
    static asio::mutable_buffer first_buffer(const MutableBufferSequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    // Copies up to MAX_WRITE_CHUNK bytes of the sequence into one contiguous
    // buffer, so that a small frame becomes one TLS record.
    template <class ConstBufferSequence>
    std::size_t gather(const ConstBufferSequence& buffers) {
        plain_.clear();
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            const std::size_t take = std::min(b.size(), MAX_WRITE_CHUNK - plain_.size());
            const auto* p = static_cast<const uint8_t*>(b.data());
            plain_.insert(plain_.end(), p, p + take);
            if (plain_.size() == MAX_WRITE_CHUNK) break;
        }
        return plain_.size();
    }

    // The OpenSSL side, in tls_stream.cpp.
    Step read_plain(void* data, std::size_t size);
    void feed_input(std::size_t n);
    Step encrypt_plain();
    bool take_output();
    void start_close_notify();

    // A completion that would happen inside the initiating call is posted
    // first, as Asio requires.
    struct Deferred {
        bool pending = false;
        std::error_code ec;
        std::size_t n = 0;
    };

    struct ReadOp {
        TlsStream* s;
        asio::mutable_buffer buf;
        int state = 0;  // 0 start, 1 socket read pending, 2 result posted
        Deferred deferred{};

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
            if (state == 2) {
                self.complete(deferred.ec, deferred.n);
                return;
            }
            const bool initiating = state == 0;
            if (state == 1) {
                if (ec) {
                    self.complete(ec, 0);
                    return;
                }
                s->feed_input(n);
            }
            Step step{StepKind::data, 0, {}};
            if (buf.size() > 0) step = s->read_plain(buf.data(), buf.size());
            switch (step.kind) {
            case StepKind::want_input:
                state = 1;
                s->socket_.async_read_some(asio::buffer(s->input_), std::move(self));
                return;
            case StepKind::data:
                return finish(self, initiating, {}, step.n);
            case StepKind::eof:
                return finish(self, initiating, asio::error::eof, 0);
            case StepKind::error:
                return finish(self, initiating, step.ec, 0);
            }
        }

        template <class Self>
        void finish(Self& self, bool initiating, std::error_code ec, std::size_t n) {
            if (!initiating) {
                self.complete(ec, n);
                return;
            }
            state = 2;
            deferred = {true, ec, n};
            asio::post(std::move(self));
        }
    };

    struct WriteOp {
        TlsStream* s;
        std::size_t taken;
        int state = 0;  // 0 start, 1 socket write pending, 2 result posted
        Deferred deferred{};

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
            if (state == 2) {
                self.complete(deferred.ec, deferred.n);
                return;
            }
            if (state == 1) {
                self.complete(ec, ec ? 0 : taken);
                return;
            }
            std::error_code result;
            if (taken > 0) {
                Step step = s->encrypt_plain();
                if (step.kind == StepKind::error) {
                    result = step.ec;
                    taken = 0;
                } else if (s->take_output()) {
                    state = 1;
                    asio::async_write(s->socket_, asio::buffer(s->out_), std::move(self));
                    return;
                }
            }
            state = 2;
            deferred = {true, result, taken};
            asio::post(std::move(self));
        }
    };

    struct FlushOp {
        TlsStream* s;
        bool shutdown;
        int state = 0;  // 0 start, 1 socket write pending, 2 posted

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
            if (state == 0) {
                if (shutdown) s->start_close_notify();
                if (s->take_output()) {
                    state = 1;
                    asio::async_write(s->socket_, asio::buffer(s->out_), std::move(self));
                    return;
                }
                state = 2;
                asio::post(std::move(self));
                return;
            }
            if (shutdown) {
                std::error_code ignored;
                s->socket_.shutdown(socket_type::shutdown_send, ignored);
            }
            self.complete(state == 1 ? ec : std::error_code{});
        }
    };

    socket_type socket_;
    ssl_st* ssl_;
    std::shared_ptr<const void> keep_;
    std::vector<uint8_t> input_;  // socket bytes on their way into OpenSSL
    std::vector<uint8_t> plain_;  // plaintext of the write in progress
    std::vector<uint8_t> out_;    // records on their way to the socket
    bool close_notify_sent_ = false;
};

}  // namespace norva
