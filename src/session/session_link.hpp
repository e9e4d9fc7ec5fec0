// The transport of one paired session: session payloads (encoded session
// messages, plain or sealed) wrapped in RelayPayload messages on the relay
// connection, or as frames of their own on a direct TCP connection.
//
// Handshake phase: one task owns the whole SessionLink and uses
// session_send / session_recv. Session phase: spawn_link_writer splits it
// into a LinkReadHalf, read by the session's receive loop, and a writer task
// fed through a queue of LINK_QUEUE_CAPACITY by every LinkWriter holder.
//
// Receiving is cancellation-safe on both links: whole frames are read by
// the connection's own reader (FramedStream), so a receive abandoned at any
// point (raced against a tick, its task aborted) loses nothing; the next
// receive returns the frame the abandoned one was waiting for. To wait with
// a limit, prefer session_recv_split_for, which needs no race at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "session/relay_client.hpp"
#include "session/framed_stream.hpp"
#include "proto/relay_messages.hpp"
#include "runtime/buffer_shelf.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"

namespace norva {

inline constexpr std::size_t LINK_QUEUE_CAPACITY = 64;

struct SessionLink {
    std::shared_ptr<FramedStream> relay_stream;   // the registered relay connection
    std::shared_ptr<FramedStream> direct_stream;  // set by try_direct_link; null on a relay link
    std::optional<SocketAddr> local_addr;         // local end of the relay connection
    uint64_t session_id = 0;
    PeerId peer_id;         // the other side
    Key32 peer_pubkey{};    // the other side's key as the relay registered it
    bool is_initiator = false;

    bool is_direct() const noexcept { return direct_stream != nullptr; }

    SessionLink() = default;
    SessionLink(SessionLink&&) noexcept = default;
    SessionLink& operator=(SessionLink&&) noexcept = default;
    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;
};

// The link of a pairing: the connection's stream and local address with the
// PairReady fields.
SessionLink make_session_link(RelayConnection conn, const relay::PairReady& ready);

// Handshake phase. Errors: Protocol.
asio::awaitable<Result<void, ClientError>> session_send(SessionLink& link, Bytes payload);
// The next payload of this session. On the relay it answers Ping with Pong
// at once, drops payloads of other sessions and ignores DirectLanHint and
// Pong. Errors: Protocol, SessionClosed, Disconnected, UnexpectedControl.
asio::awaitable<Result<Bytes, ClientError>> session_recv(SessionLink& link);
// As session_recv, but gives nullopt when no payload arrived within `timeout`.
asio::awaitable<Result<std::optional<Bytes>, ClientError>> session_recv_for(SessionLink& link,
                                                                            std::chrono::milliseconds timeout);

// The end of a link's sending side (finish_link): the writer task writes
// what was queued before it, then ends the sending direction and takes
// nothing more.
struct LinkEnd {};

// Runs once the connection has taken an item's bytes (see LinkItem).
using LinkWritten = std::function<void()>;

// What the writer task takes from its queue: relay messages on a relay link,
// payloads on a direct link, and the end. `on_written`, when set, runs once
// the item has been written to the connection (handed to the socket), on the
// writer's thread; never for an item that is dropped unwritten.
struct LinkItem {
    std::variant<RelayMessage, Bytes, LinkEnd> what;
    LinkWritten on_written;
};

// Payload bytes queued on a link and not yet taken by the socket: counted
// by queue_link_message, released by the writer task once written. Shared by
// the LinkWriter and its writer task; any thread.
class UnsentBytes {
public:
    void add(std::size_t n);
    // `n` bytes were not queued after all.
    void release(std::size_t n);
    // An item of `n` payload bytes was written: they are released, and
    // `on_written` runs (under this object's lock), unless the link was cut.
    void written(std::size_t n, const LinkWritten& on_written);
    // The writer task is gone: nothing will be released any more, and every
    // waiter returns.
    void close();
    // Nothing more counts as written: once this returns, no on_written runs
    // any more. Closes too.
    void cut();
    std::size_t count() const;
    bool closed() const;
    // Returns once fewer than `n` bytes are unsent, or the writer is gone.
    asio::awaitable<void> wait_below(std::size_t n);

private:
    mutable std::mutex mu_;
    rt::WaitQueue waiters_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool cut_ = false;
};

// The handle of a link's writer task, shared by the read half and every
// sender; when the last reference goes, the queue closes and the writer
// task ends the link's sending side.
class LinkWriter {
public:
    LinkWriter(bool direct, uint64_t session_id, rt::Sender<LinkItem> queue,
               std::shared_ptr<UnsentBytes> unsent = std::make_shared<UnsentBytes>())
        : direct_(direct), session_id_(session_id), queue_(std::move(queue)), unsent_(std::move(unsent)) {}
    LinkWriter(const LinkWriter&) = delete;
    LinkWriter& operator=(const LinkWriter&) = delete;

    bool is_direct() const noexcept { return direct_; }
    uint64_t session_id() const noexcept { return session_id_; }
    const rt::Sender<LinkItem>& queue() const noexcept { return queue_; }
    // What the link has not handed to the socket yet; a sender waits on it
    // so that it hands over a video frame only when the socket can take it.
    UnsentBytes& unsent() const noexcept { return *unsent_; }
    // Buffers of payloads the writer task has written, for the next
    // payloads to be encoded and sealed into.
    rt::BufferShelf& buffers() const noexcept { return *buffers_; }
    const std::shared_ptr<rt::BufferShelf>& shared_buffers() const noexcept { return buffers_; }

    // Payload buffers kept for reuse (what the file window holds), and the
    // largest kept.
    static constexpr std::size_t BUFFERS_KEPT = 4;
    static constexpr std::size_t BUFFER_MAX_KEPT = 2u << 20;

    // The writer task (spawn_link_writer sets it), for finish_link.
    void set_task(rt::TaskHandle<void> task) { task_ = std::move(task); }
    const rt::TaskHandle<void>& task() const noexcept { return task_; }

    // Ends the sending side now: what is still queued or being written is
    // dropped (a frame already on its way may still reach the socket, but no
    // longer counts), no on_written runs once this returns, and the writer
    // task is stopped. Repeating it is harmless.
    void cut() const;

private:
    bool direct_;
    uint64_t session_id_;
    rt::Sender<LinkItem> queue_;
    std::shared_ptr<UnsentBytes> unsent_;
    rt::TaskHandle<void> task_;
    std::shared_ptr<rt::BufferShelf> buffers_ = std::make_shared<rt::BufferShelf>(BUFFERS_KEPT, BUFFER_MAX_KEPT);
};

struct LinkReadHalf {
    std::shared_ptr<FramedStream> stream;  // the relay connection, or the direct one
    std::shared_ptr<LinkWriter> writer;
};

// Splits the link and starts its writer task on the link's executor.
std::pair<LinkReadHalf, std::shared_ptr<LinkWriter>> spawn_link_writer(SessionLink link);

// As session_recv; a Ping is answered by queueing Pong without waiting (it
// is dropped when the queue is full or closed). A payload's buffer may be
// handed to give_back_payload once the caller is done with it.
asio::awaitable<Result<Bytes, ClientError>> session_recv_split(LinkReadHalf& half);
// As session_recv_split, but gives nullopt when no payload arrived within
// `timeout`. Nothing is lost at the limit: a payload that arrives as the time
// runs out is returned by the next call.
asio::awaitable<Result<std::optional<Bytes>, ClientError>> session_recv_split_for(LinkReadHalf& half,
                                                                                  std::chrono::milliseconds timeout);

// A received payload's buffer, for the link to read later frames into.
void give_back_payload(LinkReadHalf& half, Bytes&& payload);

// How long a running session waits with nothing at all from its peer before
// it counts the peer as gone. The viewer pings every 2 s and a running host
// answers each ping as it reads it, so either side hears from a working peer
// well within this.
inline constexpr std::chrono::milliseconds LINK_SILENCE_LIMIT{15000};

// The silence of the peer on a link's read half, as its receive loop sees
// it: measured from the last thing that came from the peer, a payload or a
// piece of a frame still arriving; the relay's own small messages do not
// count. Only the loop's waits on the link count: time it spends on what
// arrived (waiting for room further on, for instance) says nothing about the
// peer, whose messages may be queued meanwhile.
//
//   LinkSilence silence(half, limit);
//   const auto started = LinkSilence::Clock::now();
//   auto got = co_await session_recv_split_for(half, silence.next_wait());
//   if (got && !*got && silence.quiet_since(started)) ...  // the peer is gone
//   if (got && *got) silence.heard();
class LinkSilence {
public:
    using Clock = std::chrono::steady_clock;

    LinkSilence(const LinkReadHalf& half, std::chrono::milliseconds limit);

    // What is left of the limit (at least 1 ms): the longest the next wait
    // on the link should last.
    std::chrono::milliseconds next_wait() const;
    // A payload arrived.
    void heard();
    // A wait on the link begun at `started` brought no payload. True once
    // the waits since the peer was last heard from (a piece of a frame that
    // came during this wait included) add up to the limit.
    bool quiet_since(Clock::time_point started);
    // "nothing received from the {peer} for {limit} ms"
    std::string text(std::string_view peer) const;

private:
    std::shared_ptr<FramedStream> stream_;
    std::chrono::milliseconds limit_;
    Clock::duration quiet_{0};
    Clock::time_point arrived_;  // the stream's last arrival when last looked at
};

// Queues a payload, waiting for room; `on_written` runs once the connection
// took it. Disconnected once the writer task is gone.
asio::awaitable<Result<void, ClientError>> queue_link_message(const LinkWriter& writer, Bytes payload,
                                                              LinkWritten on_written = {});
// Relay link: queues PairClosed for this session, waiting for room (dropped
// when the queue is closed). Direct link: nothing is sent.
asio::awaitable<void> queue_pair_closed(const LinkWriter& writer, std::string reason);

// Ends a split link's sending side at a session's end: what was queued
// before is written and the sending direction ends (on TLS with
// close_notify), within `grace` in all, room in the queue included; then
// the link is cut (LinkWriter::cut), so that what is left is dropped. Once
// it returns the link writes nothing more and no on_written runs any more:
// what left by then is all that ever leaves.
asio::awaitable<void> finish_link(const LinkWriter& writer, std::chrono::milliseconds grace);

// Ends a link that was never split. Direct: a plain Disconnect frame, then
// the shutdown of the sending direction. Relay: PairClosed. Then the
// sockets close. Best effort; never fails.
asio::awaitable<void> close_session_link(SessionLink link, std::string reason);

// The error a failed read of a link becomes: Disconnected for a reset,
// broken or ended connection, Protocol otherwise.
ClientError link_read_error(ProtocolError e);

}  // namespace norva
