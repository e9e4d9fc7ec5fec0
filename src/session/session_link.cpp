/*
 * Carries session payloads over a paired link, either wrapped in RelayPayload frames on the relay
 * connection or as bare frames on a direct connection. During the handshake, session_send and
 * session_recv work on the whole SessionLink. After it, spawn_link_writer splits the link into a
 * read half for session_recv_split and a writer task that drains a bounded queue filled by
 * queue_link_message and queue_pair_closed. UnsentBytes is the state that senders and the writer
 * task share: bytes are added when queued and taken off when written, and its closed and cut flags
 * tell waiters when to stop. finish_link, then LinkWriter::cut, end the sending side.
 */
#include "session/session_link.hpp"

#include <algorithm>

#include "proto/overloaded.hpp"
#include "proto/session_messages.hpp"
#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"

namespace norva {

namespace {

using Clock = FramedStream::Clock;

// What one relay frame means to a session link.
struct RelayStep {
    enum class Kind { payload, ping, skip, closed, unexpected } kind;
    Bytes payload;              // payload
    uint64_t timestamp_ms = 0;  // ping
    std::string text;           // closed: reason; unexpected: message text
};

// Takes the message by value so that a matching payload or reason can be moved out. Another
// session's payloads and PairClosed, DirectLanHint and Pong all become skip, and a Ping becomes
// ping with its timestamp.
RelayStep classify(RelayMessage msg, uint64_t session_id) {
    using K = RelayStep::Kind;
    const RelayStep skip{K::skip, {}, 0, {}};
    return std::visit(
        Overloaded{
            [&](relay::RelayPayload& p) -> RelayStep {
                if (p.session_id != session_id) return skip;
                return {K::payload, std::move(p.data), 0, {}};
            },
            [&](relay::PairClosed& c) -> RelayStep {
                if (c.session_id != session_id) return skip;
                return {K::closed, {}, 0, std::move(c.reason)};
            },
            [](const relay::Ping& ping) -> RelayStep { return {K::ping, {}, ping.timestamp_ms, {}}; },
            [&](const relay::DirectLanHint&) { return skip; },
            [&](const relay::Pong&) { return skip; },
            [&](const auto&) -> RelayStep {
                // msg is still whole here, because only the RelayPayload and PairClosed branches
                // move from it and those return other steps.
                return {K::unexpected, {}, 0,
                        fmt::format("unexpected control frame in session: {}", relay_message_debug(msg))};
            },
        },
        msg);
}

// Reads relay frames until one of them is a payload of this session, a
// failure, or (with a deadline) the time is up. Pings go to `answer`.
template <class Answer>
asio::awaitable<Result<std::optional<Bytes>, ClientError>> relay_recv(FramedStream& relay, uint64_t session_id,
                                                                      Clock::time_point deadline, Answer answer) {
    // Loops because pings, skipped frames and other sessions' payloads are consumed without giving
    // the caller anything.
    for (;;) {
        auto frame = co_await relay.recv_until(deadline);
        // An empty outer optional means the deadline passed with no frame, which is reported as
        // nullopt rather than as an error.
        if (!frame) co_return std::optional<Bytes>();
        // A read failure becomes Disconnected or Protocol through link_read_error.
        if (!*frame) co_return Err{link_read_error(std::move(*frame).error())};
        // A payload, by far the most frequent, is taken without a copy.
        if (auto sid = take_relay_payload(**frame)) {
            if (*sid == session_id) co_return std::optional<Bytes>(std::move(**frame));
            // The payload belongs to another session, so its buffer goes back to the stream for
            // later frames and the read goes on.
            relay.give_back(std::move(**frame));
            continue;
        }
        // Any frame that is not a payload is decoded in full, and one that fails to decode ends
        // the receive with a Protocol error.
        auto msg = decode_relay_message(**frame);
        if (!msg) co_return Err{ClientError::protocol(std::move(msg).error())};
        auto step = classify(std::move(*msg), session_id);
        switch (step.kind) {
        case RelayStep::Kind::payload:
            co_return std::optional<Bytes>(std::move(step.payload));
        case RelayStep::Kind::ping: {
            // The caller supplies the answer: a direct write on an unsplit link, or a queued Pong
            // on a split one. If the answer fails, the receive ends.
            auto answered = co_await answer(step.timestamp_ms);
            if (!answered) co_return Err{std::move(answered).error()};
            break;
        }
        case RelayStep::Kind::skip:
            break;
        case RelayStep::Kind::closed:
            // PairClosed for this session ends the receive as SessionClosed, carrying its reason.
            co_return Err{ClientError::session_closed(std::move(step.text))};
        case RelayStep::Kind::unexpected:
            co_return Err{ClientError::unexpected_control(std::move(step.text))};
        }
    }
}

// Every frame on a direct connection is returned as a payload without decoding, or nullopt once
// the deadline has passed.
asio::awaitable<Result<std::optional<Bytes>, ClientError>> direct_recv(FramedStream& direct,
                                                                       Clock::time_point deadline) {
    auto frame = co_await direct.recv_until(deadline);
    if (!frame) co_return std::optional<Bytes>();
    if (!*frame) co_return Err{link_read_error(std::move(*frame).error())};
    co_return std::optional<Bytes>(std::move(**frame));
}

asio::awaitable<Result<std::optional<Bytes>, ClientError>> split_recv(LinkReadHalf& half,
                                                                      Clock::time_point deadline) {
    // The writer records which kind of link the half came from, so it decides between reading
    // direct frames and reading relay frames.
    const LinkWriter& writer = *half.writer;
    if (writer.is_direct()) co_return co_await direct_recv(*half.stream, deadline);
    // The answer never waits: with the queue full or closed the Pong is dropped.
    auto answer = [&writer](uint64_t ts) -> asio::awaitable<Result<void, ClientError>> {
        (void)writer.queue().try_send(LinkItem{RelayMessage(relay::Pong{ts}), {}});
        co_return Ok{};
    };
    co_return co_await relay_recv(*half.stream, writer.session_id(), deadline, answer);
}

// The payload bytes an item carries (what queue_link_message counted).
std::size_t payload_size(const LinkItem& item) {
    // A direct item counts its bare bytes, and a relay item counts only RelayPayload data, so Pong
    // and PairClosed count 0, just as queue_pair_closed adds nothing for them.
    if (const auto* bytes = std::get_if<Bytes>(&item.what)) return bytes->size();
    const auto* msg = std::get_if<RelayMessage>(&item.what);
    if (const auto* p = msg ? std::get_if<relay::RelayPayload>(msg) : nullptr) return p->data.size();
    return 0;
}

// Once the link is split, this task is the sole writer of the relay stream. It stops on a LinkEnd
// or Bytes item, a closed queue, a closed count, a failed write, or after PairClosed. In every
// case it then closes the queue and the count and shuts down the sending side.
asio::awaitable<void> relay_writer_task(std::shared_ptr<FramedStream> relay, rt::Receiver<LinkItem> queue,
                                        std::shared_ptr<UnsentBytes> unsent,
                                        std::shared_ptr<rt::BufferShelf> buffers) {
    while (auto item = co_await queue.recv()) {
        auto* msg = std::get_if<RelayMessage>(&item->what);
        if (!msg || unsent->closed()) break;  // the end, a payload of a direct link, or the link was cut
        // Measured before the write, because the payload's buffer moves to the shelf afterwards.
        const std::size_t size = payload_size(*item);
        VoidResult written = Ok{};
        if (auto* p = std::get_if<relay::RelayPayload>(msg)) {
            // The message's head, then the payload from its own buffer.
            const RelayPayloadHead head = relay_payload_head(p->session_id, p->data.size());
            written = co_await relay->send_parts(head.view(), p->data);
            // The buffer goes back to the shelf whether or not the write succeeded.
            buffers->give_back(std::move(p->data));
        } else {
            written = co_await write_relay_message(*relay, *msg);
        }
        if (!written) break;
        // Released only after a successful write. On a cut link this releases nothing and skips
        // on_written.
        unsent->written(size, item->on_written);
        // The relay ends the pair with it: nothing queued after it would
        // reach the peer, so nothing after it is written or counts as left.
        if (std::holds_alternative<relay::PairClosed>(*msg)) break;
    }
    // Closing the receiver makes later sends fail, so queue_link_message reports Disconnected
    // instead of waiting on a queue that no one drains.
    queue.close();
    unsent->close();
    // close_notify once, what TLS still holds, then the TCP shutdown of the
    // sending direction; the read half may still be reading.
    co_await relay->shutdown_send();
}

// Runs the same loop for a direct link: only Bytes items are written, each as one frame with an
// empty head, and an item over MAX_FRAME_LEN ends the task.
asio::awaitable<void> direct_writer_task(std::shared_ptr<FramedStream> direct, rt::Receiver<LinkItem> queue,
                                         std::shared_ptr<FramedStream> relay, std::shared_ptr<UnsentBytes> unsent,
                                         std::shared_ptr<rt::BufferShelf> buffers) {
    while (auto item = co_await queue.recv()) {
        auto* payload = std::get_if<Bytes>(&item->what);
        if (!payload || payload->size() > MAX_FRAME_LEN || unsent->closed()) break;
        const std::size_t size = payload->size();
        auto written = co_await direct->send_parts({}, *payload);
        buffers->give_back(std::move(*payload));
        if (!written) break;
        unsent->written(size, item->on_written);
    }
    queue.close();
    unsent->close();
    co_await direct->shutdown_send();
    // Holding the relay stream keeps that connection object alive as long as this task runs; it is
    // let go once the direct side has shut down.
    relay.reset();
}

}  // namespace

void UnsentBytes::add(std::size_t n) {
    std::lock_guard lk(mu_);
    bytes_ += n;
}

void UnsentBytes::release(std::size_t n) {
    std::lock_guard lk(mu_);
    // Clamped so that a release larger than the count leaves 0 instead of wrapping the unsigned
    // value.
    bytes_ -= std::min(n, bytes_);
    waiters_.notify_all();
}

void UnsentBytes::written(std::size_t n, const LinkWritten& on_written) {
    std::lock_guard lk(mu_);
    // cut sets this under the same mutex, which is why no on_written can run once cut has
    // returned.
    if (cut_) return;
    bytes_ -= std::min(n, bytes_);
    waiters_.notify_all();
    // Runs with mu_ held, so the callback must not call into this object again, because std::mutex
    // is not recursive.
    if (on_written) on_written();
}

void UnsentBytes::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiters_.notify_all();
}

void UnsentBytes::cut() {
    std::lock_guard lk(mu_);
    cut_ = true;
    closed_ = true;
    waiters_.notify_all();
}

void LinkWriter::cut() const {
    // The count is cut before the task is aborted, so a write that finishes meanwhile cannot run
    // its on_written after this returns.
    unsent_->cut();
    task_.abort();
}

std::size_t UnsentBytes::count() const {
    std::lock_guard lk(mu_);
    return bytes_;
}

bool UnsentBytes::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

asio::awaitable<void> UnsentBytes::wait_below(std::size_t n) {
    // The predicate is checked under mu_. closed_ releases every waiter once the writer ends, so
    // no sender waits for bytes that will never be released.
    co_await waiters_.wait(mu_, [this, n] { return closed_ || bytes_ < n; });
}

ClientError link_read_error(ProtocolError e) {
    // Only a reset, a broken pipe or an early end counts as the peer being gone; every other error
    // stays Protocol.
    if (e.kind() == ProtocolError::Kind::Io) {
        switch (e.io_kind()) {
        case IoErrorKind::ConnectionReset:
        case IoErrorKind::BrokenPipe:
        case IoErrorKind::UnexpectedEof:
            return ClientError::disconnected();
        default:
            break;
        }
    }
    return ClientError::protocol(std::move(e));
}

// direct_stream stays null, so the link starts as a relay link.
SessionLink make_session_link(RelayConnection conn, const relay::PairReady& ready) {
    SessionLink link;
    link.relay_stream = std::move(conn.stream);
    link.local_addr = conn.local_addr;
    link.session_id = ready.session_id;
    link.peer_id = ready.peer_id;
    link.peer_pubkey = ready.peer_pubkey;
    link.is_initiator = ready.is_initiator;
    return link;
}

asio::awaitable<Result<void, ClientError>> session_send(SessionLink& link, Bytes payload) {
    // Every send error maps to Protocol here, unlike read errors, which go through
    // link_read_error.
    if (link.is_direct()) {
        auto sent = co_await link.direct_stream->send(std::move(payload));
        if (!sent) co_return Err{ClientError::protocol(std::move(sent).error())};
        co_return Ok{};
    }
    const RelayMessage msg = relay::RelayPayload{link.session_id, std::move(payload)};
    auto sent = co_await write_relay_message(*link.relay_stream, msg);
    if (!sent) co_return Err{ClientError::protocol(std::move(sent).error())};
    co_return Ok{};
}

namespace {

asio::awaitable<Result<std::optional<Bytes>, ClientError>> session_recv_until(SessionLink& link,
                                                                              Clock::time_point deadline) {
    Result<std::optional<Bytes>, ClientError> got = std::optional<Bytes>();
    if (link.is_direct()) {
        got = co_await direct_recv(*link.direct_stream, deadline);
    } else {
        FramedStream& relay = *link.relay_stream;
        // The link is unsplit, so this task owns the relay stream and writes the Pong straight
        // away; a failed write ends the receive.
        auto answer = [&relay](uint64_t ts) -> asio::awaitable<Result<void, ClientError>> {
            const RelayMessage pong_msg = relay::Pong{ts};
            auto pong = co_await write_relay_message(relay, pong_msg);
            if (!pong) co_return Err{ClientError::protocol(std::move(pong).error())};
            co_return Ok{};
        };
        got = co_await relay_recv(relay, link.session_id, deadline, answer);
    }
    co_return got;
}

}  // namespace

asio::awaitable<Result<Bytes, ClientError>> session_recv(SessionLink& link) {
    // With time_point::max as the deadline the receive waits without limit, and the dereference
    // below relies on it returning a payload rather than nullopt.
    auto got = co_await session_recv_until(link, Clock::time_point::max());
    if (!got) co_return Err{std::move(got).error()};
    co_return std::move(**got);
}

asio::awaitable<Result<std::optional<Bytes>, ClientError>> session_recv_for(SessionLink& link,
                                                                            std::chrono::milliseconds timeout) {
    // The deadline is fixed once here, so pings and skipped frames during the wait do not extend
    // it.
    return session_recv_until(link, Clock::now() + timeout);
}


std::pair<LinkReadHalf, std::shared_ptr<LinkWriter>> spawn_link_writer(SessionLink link) {
    // The queue holds at most 64 items, and a full queue makes senders wait for room.
    auto [tx, rx] = rt::make_channel<LinkItem>(LINK_QUEUE_CAPACITY);
    // The writer handle and the task share one UnsentBytes, so senders see each release the task
    // makes.
    auto unsent = std::make_shared<UnsentBytes>();
    auto writer = std::make_shared<LinkWriter>(link.is_direct(), link.session_id, std::move(tx), unsent);
    LinkReadHalf half;
    half.writer = writer;
    if (link.is_direct()) {
        half.stream = link.direct_stream;
        auto ex = link.direct_stream->io_strand();
        // On a direct link the relay stream moves into the task as well, which keeps that
        // connection alive while the writer runs.
        writer->set_task(rt::spawn(ex, direct_writer_task(std::move(link.direct_stream), std::move(rx),
                                                          std::move(link.relay_stream), std::move(unsent),
                                                          writer->shared_buffers())));
    } else {
        half.stream = link.relay_stream;
        auto ex = link.relay_stream->io_strand();
        writer->set_task(rt::spawn(ex, relay_writer_task(std::move(link.relay_stream), std::move(rx),
                                                         std::move(unsent), writer->shared_buffers())));
    }
    return {std::move(half), std::move(writer)};
}

asio::awaitable<Result<Bytes, ClientError>> session_recv_split(LinkReadHalf& half) {
    auto got = co_await split_recv(half, Clock::time_point::max());
    if (!got) co_return Err{std::move(got).error()};
    co_return std::move(**got);
}

asio::awaitable<Result<std::optional<Bytes>, ClientError>> session_recv_split_for(
    LinkReadHalf& half, std::chrono::milliseconds timeout) {
    return split_recv(half, Clock::now() + timeout);
}

void give_back_payload(LinkReadHalf& half, Bytes&& payload) { half.stream->give_back(std::move(payload)); }

LinkSilence::LinkSilence(const LinkReadHalf& half, std::chrono::milliseconds limit)
    : stream_(half.stream), limit_(limit), arrived_(half.stream->last_arrival()) {}

std::chrono::milliseconds LinkSilence::next_wait() const {
    // Rounded up, so a remainder below a millisecond still gives a wait. For example, a 15000 ms
    // limit with 14999.2 ms of quiet leaves 1 ms, and once quiet reaches the limit the 1 ms floor
    // applies.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit_ - quiet_);
    return std::max(left, std::chrono::milliseconds(1));
}

// arrived_ is left as it is, so a later quiet_since only reacts to arrivals newer than its last
// look.
void LinkSilence::heard() { quiet_ = Clock::duration::zero(); }

bool LinkSilence::quiet_since(Clock::time_point started) {
    const auto arrived = stream_->last_arrival();
    const auto now = Clock::now();
    if (arrived != arrived_) {
        // Pieces came since the last look: silence counts from the last of
        // them, or from the start of this wait when they came before it.
        arrived_ = arrived;
        // For example, a wait that started at t=100 with a piece at t=130 and now t=160 gives 30
        // ms; a piece at t=90 would give 60 ms instead.
        quiet_ = now - std::max(arrived, started);
    } else {
        // With no new arrival, this wait's whole length adds to the earlier waits, and time spent
        // between waits is left out.
        quiet_ += now - started;
    }
    return quiet_ >= limit_;
}

std::string LinkSilence::text(std::string_view peer) const {
    return fmt::format("nothing received from the {} for {} ms", peer, limit_.count());
}

asio::awaitable<Result<void, ClientError>> queue_link_message(const LinkWriter& writer, Bytes payload,
                                                              LinkWritten on_written) {
    const std::size_t size = payload.size();
    // LinkEnd is only a placeholder, replaced just below by the payload in the form this link
    // needs.
    LinkItem item{LinkEnd{}, std::move(on_written)};
    if (writer.is_direct()) {
        item.what = std::move(payload);
    } else {
        item.what = RelayMessage(relay::RelayPayload{writer.session_id(), std::move(payload)});
    }
    // Counted before the send so that wait_below also sees bytes still sitting in the queue; a
    // refused send gives them back.
    writer.unsent().add(size);
    // A false result means the writer task closed its end of the queue.
    if (!co_await writer.queue().send(std::move(item))) {
        writer.unsent().release(size);
        co_return Err{ClientError::disconnected()};
    }
    co_return Ok{};
}

asio::awaitable<void> queue_pair_closed(const LinkWriter& writer, std::string reason) {
    if (writer.is_direct()) co_return;
    // It carries no payload bytes, so nothing is added to the unsent count.
    LinkItem item{RelayMessage(relay::PairClosed{writer.session_id(), std::move(reason)}), {}};
    (void)co_await writer.queue().send(std::move(item));
}

asio::awaitable<void> finish_link(const LinkWriter& writer, std::chrono::milliseconds grace) {
    // One deadline covers both queueing and joining: with a 500 ms grace, queueing that takes 200
    // ms leaves the join about 300 ms.
    const auto deadline = Clock::now() + grace;
    // The end is queued behind every earlier item, so the writer writes those items before it
    // stops.
    auto queueing = rt::within(grace, writer.queue().send(LinkItem{LinkEnd{}, {}}));
    const std::optional<bool> queued = co_await std::move(queueing);
    // A writer that has ended its queue by itself (after PairClosed) may
    // still be closing the stream.
    if (queued && writer.task()) {
        // Clamped at zero, so an overrun grace still gives a join with no wait instead of a
        // negative duration.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        auto joining = writer.task().join_for(std::max(left, std::chrono::milliseconds(0)));
        (void)co_await std::move(joining);
    }
    // Runs after a timeout, a failed queueing or a finished join alike, so nothing still queued is
    // written later.
    writer.cut();
}

asio::awaitable<void> close_session_link(SessionLink link, std::string reason) {
    if (link.is_direct()) {
        // The peer learns of the end from a session Disconnect sent as a bare frame. If encoding
        // fails, nothing is sent but the shutdown still happens.
        const SessionMessage disconnect = msg::Disconnect{std::move(reason)};
        auto body = encode_session_message(disconnect);
        if (body) (void)co_await link.direct_stream->send(std::move(*body));
        co_await link.direct_stream->shutdown_send();
    } else {
        // Any failure to write PairClosed is ignored.
        const RelayMessage closed = relay::PairClosed{link.session_id, std::move(reason)};
        (void)co_await write_relay_message(*link.relay_stream, closed);
    }
    // Dropping the link closes both sockets.
}

}  // namespace norva
