/*
 * Runs a framed connection as two coroutines on one strand. reader_loop reads each frame into a
 * buffer taken from a shelf and pushes it, or the error that stopped it, into a bounded inbox.
 * writer_loop takes write items one at a time, writes and flushes each, and answers on the item's
 * own one-slot channel with the outcome and the body's buffer. FramedStream holds the other
 * channel ends: recv_until serves ungot frames first, then the inbox, and keeps the first failure.
 * The destructor aborts both tasks and closes the socket on the strand.
 */
#include "session/framed_stream.hpp"

#include <algorithm>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "session/tls_stream.hpp"

namespace norva {

namespace {

using Inbound = FramedStream::Inbound;
using WriteItem = FramedStream::WriteItem;

// Reported to writes after a send-side shutdown, and to sends whose writer is no longer there.
ProtocolError closed_error() { return ProtocolError::io(IoErrorKind::BrokenPipe, "connection closed"); }

// Lets close_ reach the TCP socket under either kind of stream.
asio::ip::tcp::socket& socket_of(TlsStream& s) { return s.socket(); }
asio::ip::tcp::socket& socket_of(asio::ip::tcp::socket& s) { return s; }

// Any shutdown error lands in `ignored`, so a shutdown never fails the writer.
asio::awaitable<void> shutdown_sending(TlsStream& s) {
    std::error_code ignored;
    co_await s.async_shutdown_send(asio::redirect_error(asio::use_awaitable, ignored));
}

// Plain TCP half-closes at once; there is nothing to await.
asio::awaitable<void> shutdown_sending(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
}

// With the inbox full, send waits, so the reader stops reading the socket until the consumer takes
// a frame.
template <class Stream>
asio::awaitable<void> reader_loop(std::shared_ptr<Stream> stream, rt::Sender<Inbound> inbox,
                                  std::shared_ptr<rt::BufferShelf> buffers,
                                  std::shared_ptr<FrameArrival> arriving) {
    for (;;) {
        // A shelved buffer from give_back is reused when one is there.
        Bytes body = buffers->take();
        auto read = co_await frame_read_into(*stream, body, arriving.get());
        const bool ok = read.has_value();
        Inbound frame = ok ? Inbound(std::move(body)) : Inbound(Err{std::move(read).error()});
        // A false send means the inbox's receiver is gone. A failed read ends the loop only after
        // its error is queued, so the consumer learns why reading stopped.
        if (!co_await inbox.send(std::move(frame)) || !ok) co_return;
    }
}

// After the first failed write, every later item gets that same error without touching the socket.
// After a shutdown, items get closed_error, and a repeated shutdown is only acknowledged.
template <class Stream>
asio::awaitable<void> writer_loop(std::shared_ptr<Stream> stream, rt::Receiver<WriteItem> writes) {
    std::optional<ProtocolError> failed;
    bool shut = false;
    while (auto item = co_await writes.recv()) {
        VoidResult result = Ok{};
        const std::span<const uint8_t> head(item->head.data(), item->head_len);
        if (item->shutdown) {
            if (!shut) co_await shutdown_sending(*stream);
            shut = true;
        } else if (failed) {
            result = Err{*failed};
        } else if (shut) {
            result = Err{closed_error()};
        } else {
            result = co_await frame_write_flushed(*stream, head, item->body);
            if (!result) failed = result.error();
        }
        (void)item->done.try_send(FramedStream::Written{std::move(result), std::move(item->body)});
    }
}

}  // namespace

template <class Stream>
std::shared_ptr<FramedStream> FramedStream::launch(std::shared_ptr<Stream> stream, asio::any_io_executor ex) {
    std::shared_ptr<FramedStream> fs(new FramedStream());
    fs->ex_ = ex;
    fs->strand_ = asio::make_strand(ex);
    auto [in_tx, in_rx] = rt::make_channel<Inbound>(INBOX_CAPACITY);
    auto [out_tx, out_rx] = rt::make_channel<WriteItem>(0);
    fs->inbox_ = std::move(in_rx);
    fs->writes_ = std::move(out_tx);
    // The lambda holds its own reference to the stream, so the socket outlives the FramedStream
    // until the posted close runs.
    fs->close_ = [stream] {
        std::error_code ignored;
        socket_of(*stream).close(ignored);
    };
    // Both tasks run on the connection's strand, so the socket (and the SSL
    // object) is only ever used by one of them at a time.
    fs->reader_ = rt::spawn(fs->strand_, reader_loop(stream, std::move(in_tx), fs->read_buffers_, fs->arriving_));
    fs->writer_ = rt::spawn(fs->strand_, writer_loop(stream, std::move(out_rx)));
    return fs;
}

std::shared_ptr<FramedStream> FramedStream::start(std::shared_ptr<TlsStream> tls) {
    auto ex = tls->get_executor();
    // Read before `tls` is moved into launch.
    auto version = tls->protocol_version();
    auto fs = launch(std::move(tls), std::move(ex));
    fs->tls_version_ = std::move(version);
    return fs;
}

std::shared_ptr<FramedStream> FramedStream::start(asio::ip::tcp::socket socket) {
    auto ex = socket.get_executor();
    return launch(std::make_shared<asio::ip::tcp::socket>(std::move(socket)), std::move(ex));
}

// The tasks are aborted first; the close then runs on the strand they used, not on the destroying
// thread.
FramedStream::~FramedStream() {
    reader_->abort();
    writer_->abort();
    if (close_) asio::post(strand_, std::move(close_));
}

asio::awaitable<FramedStream::Inbound> FramedStream::recv() {
    auto frame = co_await recv_until(Clock::time_point::max());
    co_return std::move(*frame);
}

asio::awaitable<std::optional<FramedStream::Inbound>> FramedStream::recv_until(Clock::time_point deadline) {
    if (!returned_.empty()) {
        Bytes body = std::move(returned_.front());
        returned_.pop_front();
        co_return Inbound(std::move(body));
    }
    if (failed_) co_return Inbound(Err{*failed_});
    std::optional<Inbound> item;
    if (deadline == Clock::time_point::max()) {
        item = co_await inbox_.recv();
    } else {
        // A deadline already past clamps to zero, so the call only polls.
        item = co_await inbox_.recv_timeout(std::max(deadline - Clock::now(), Clock::duration::zero()));
        // A timeout gives nullopt only while the inbox is open. A closed, empty inbox falls
        // through to the failure below.
        if (!item && !inbox_.is_closed()) co_return std::nullopt;
    }
    if (!item) {
        // The reader always hands over the failure that ends it; no item at
        // all means it was stopped.
        failed_ = frame_detail::early_eof();
        co_return Inbound(Err{*failed_});
    }
    // The first error is kept, so every later call repeats it.
    if (!item->has_value()) failed_ = item->error();
    co_return std::move(*item);
}

// push_front: the frame given back last comes out first.
void FramedStream::unget(Bytes body) { returned_.push_front(std::move(body)); }

asio::awaitable<VoidResult> FramedStream::send(Bytes body) {
    co_return co_await send_parts({}, body);
}

asio::awaitable<VoidResult> FramedStream::send_parts(std::span<const uint8_t> head, Bytes& body) {
    const std::size_t len = head.size() + body.size();
    // Head and body count together: a 4-byte head with a 16 MiB body is refused before anything is
    // queued.
    if (len > MAX_FRAME_LEN) co_return Err{ProtocolError::frame_too_large(len)};
    auto [done_tx, done_rx] = rt::make_channel<Written>(1);
    WriteItem item;
    item.head_len = std::min(head.size(), item.head.size());
    std::copy(head.begin(), head.begin() + item.head_len, item.head.begin());
    item.body = std::move(body);
    item.done = std::move(done_tx);
    // A writer channel that refuses the item fails the send at once.
    if (writes_.try_send(std::move(item)) != rt::SendStatus::sent) co_return Err{closed_error()};
    auto written = co_await done_rx.recv();
    // No answer at all means the writer was aborted.
    if (!written) co_return Err{closed_error()};
    body = std::move(written->body);
    co_return std::move(written->result);
}

// When the writer channel refuses the item, it returns without waiting.
asio::awaitable<void> FramedStream::shutdown_send() {
    auto [done_tx, done_rx] = rt::make_channel<Written>(1);
    WriteItem item;
    item.shutdown = true;
    item.done = std::move(done_tx);
    if (writes_.try_send(std::move(item)) != rt::SendStatus::sent) co_return;
    (void)co_await done_rx.recv();
}

}  // namespace norva
