// A connection that carries whole frames (32-bit big-endian length, then the
// body): the relay's TLS connection or a direct TCP connection.
//
// Two tasks of its own do the socket work, on one strand: the reader reads
// frame after frame into a short queue, the writer writes the frames handed
// to send() one at a time, each flushed. Callers only ever take or hand over
// whole frames, which makes both directions safe to abandon:
// - a recv() that is cancelled (raced against a timer, its task aborted)
//   takes nothing; the frame it was waiting for goes to the next recv();
// - a send() that is cancelled while it waits leaves its frame queued, and
//   the frame is still written whole, so the stream never stops inside a
//   frame.
// Reading and writing go on at the same time; the reader stops reading while
// its queue is full, so an unread connection holds back the peer.
//
// One consumer reads at a time (recv, recv_until, unget); any number of
// tasks may send. Dropping the last reference aborts both tasks and closes
// the socket; drop it while its runtime still exists.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "proto/error.hpp"
#include "proto/frame.hpp"
#include "runtime/buffer_shelf.hpp"
#include "runtime/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace norva {

class TlsStream;

class FramedStream {
public:
    using Clock = std::chrono::steady_clock;
    using Inbound = Result<Bytes, ProtocolError>;

    // Frames the reader may hold before it stops reading.
    static constexpr std::size_t INBOX_CAPACITY = 4;

    // A TLS connection whose handshake is done.
    static std::shared_ptr<FramedStream> start(std::shared_ptr<TlsStream> tls);
    // A plain TCP connection.
    static std::shared_ptr<FramedStream> start(asio::ip::tcp::socket socket);

    ~FramedStream();
    FramedStream(const FramedStream&) = delete;
    FramedStream& operator=(const FramedStream&) = delete;

    // The next frame's body. The first failure (end of stream, I/O error,
    // a length above 16 MiB) is given again by every later call.
    asio::awaitable<Inbound> recv();
    // As recv(), but nullopt once `deadline` has passed without a frame.
    asio::awaitable<std::optional<Inbound>> recv_until(Clock::time_point deadline);
    // Gives a frame back: the next recv() returns it first.
    void unget(Bytes body);
    // A received frame's buffer the caller is done with, for the reader to
    // read a later frame into. Any thread.
    void give_back(Bytes&& body) { read_buffers_->give_back(std::move(body)); }

    // Writes one frame and flushes it; completes once it is written.
    // Bodies above 16 MiB give FrameTooLarge without anything written.
    asio::awaitable<VoidResult> send(Bytes body);
    // As send(), the frame's body being `head` (at most FRAME_MAX_HEAD
    // bytes) then `body`. Once written, `body` holds the same buffer again,
    // for the caller to reuse.
    asio::awaitable<VoidResult> send_parts(std::span<const uint8_t> head, Bytes& body);

    // After the frames already handed to send(): on TLS the close_notify
    // alert, then the shutdown of the sending direction of TCP. Reading goes
    // on. Failures are ignored; later sends fail.
    asio::awaitable<void> shutdown_send();

    // The executor the connection's I/O runs on.
    const asio::any_io_executor& get_executor() const noexcept { return ex_; }
    // The strand the connection's own reader and writer run on: a task that
    // only feeds the writer runs best there, handing each frame over without
    // waking another thread.
    const asio::any_io_executor& io_strand() const noexcept { return strand_; }

    // When the reader last took a piece of a frame that was not whole yet:
    // it moves while a large frame comes in pieces, and stays still while
    // nothing comes or only frames that come in one read (small ones). The
    // clock's epoch before any came. Any thread.
    Clock::time_point last_arrival() const noexcept { return arriving_->last(); }

    bool is_tls() const noexcept { return !tls_version_.empty(); }
    // "TLSv1.3" or "TLSv1.2"; empty on plain TCP.
    const std::string& tls_version() const noexcept { return tls_version_; }

    // Buffers of frames read kept for reading later frames into, beyond
    // those in use; larger ones are freed, so a rare large frame does not
    // keep its memory.
    static constexpr std::size_t READ_BUFFERS_KEPT = 2;
    static constexpr std::size_t READ_BUFFER_MAX_KEPT = 2u << 20;

    // A write done: its outcome, and the body's buffer back.
    struct Written {
        VoidResult result;
        Bytes body;
    };
    struct WriteItem {
        bool shutdown = false;
        std::array<uint8_t, FRAME_MAX_HEAD> head{};
        std::size_t head_len = 0;
        Bytes body;
        rt::Sender<Written> done;
    };

private:
    FramedStream() = default;

    template <class Stream>
    static std::shared_ptr<FramedStream> launch(std::shared_ptr<Stream> stream, asio::any_io_executor ex);

    asio::any_io_executor ex_;
    asio::any_io_executor strand_;
    rt::Receiver<Inbound> inbox_;
    rt::Sender<WriteItem> writes_;
    rt::AbortOnDrop<void> reader_;
    rt::AbortOnDrop<void> writer_;
    std::function<void()> close_;  // closes the socket, run on the strand
    std::shared_ptr<rt::BufferShelf> read_buffers_ =
        std::make_shared<rt::BufferShelf>(READ_BUFFERS_KEPT, READ_BUFFER_MAX_KEPT);
    std::shared_ptr<FrameArrival> arriving_ = std::make_shared<FrameArrival>();
    std::deque<Bytes> returned_;
    std::optional<ProtocolError> failed_;
    std::string tls_version_;
};

}  // namespace norva
