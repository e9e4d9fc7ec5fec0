// The outbound queue of one running session and the task that drains it.
//
// Every session message an endpoint sends after AuthOk goes through its
// Pacer. Control messages leave first and in the order they were pushed; at
// most two video frames wait, and a later frame is merged into the newest one
// tile by tile, so a slow link lowers the frame rate instead of building a
// backlog of stale pictures. One consumer (host_send_loop) pops the pacer,
// seals each message under the session cipher and queues it on the link
// writer.
//
//   auto pacer = pacer_new();
//   auto sender = rt::spawn(ex, host_send_loop(writer, pacer, cipher));
//   pacer_push(*pacer, monitor_id, width, height, seq, std::move(tiles));  // capture thread
//   pacer_push_message(*pacer, msg::SessionPong{ts});                      // any thread
//   pacer_close(*pacer);   // the sender drains what is queued, then ends
//
// Producers may be plain threads or coroutines; pushes never wait, except
// pacer_push_file_message, which waits while PACER_FILE_QUEUE_CAPACITY file
// messages are already queued: a file read faster than the link carries it
// then backs up into the file sender instead of into memory.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "session/session_link.hpp"
#include "proto/cipher.hpp"
#include "runtime/channel.hpp"
#include "runtime/wait.hpp"
#include "proto/session_messages.hpp"

namespace norva {

class TransferHub;

// Video frames waiting at most; a further frame is merged into the newest.
inline constexpr std::size_t PACER_MAX_FRAMES = 2;

// File messages (FileOffer, FileChunk, FileAck) that may wait in the control
// queue before pacer_push_file_message waits for room: with chunks of at
// most 64 KiB about 4 MiB.
inline constexpr std::size_t PACER_FILE_QUEUE_CAPACITY = 64;

// Payload bytes the link may still hold unsent when the sender takes the
// next file message: enough to keep a fast link busy, little enough that a
// video frame behind them is not held up for long on a slow one. A video
// frame is taken only once the link has nothing unsent, so frames wait (and
// merge) in the pacer rather than in the link.
inline constexpr std::size_t LINK_FILE_WINDOW = 256 * 1024;

// Capacity of each of the two file channels of a session.
inline constexpr std::size_t SESSION_CHANNEL_CAPACITY = 256;

// The position of a tile in a frame, ordered row-major (y first).
struct TileKey {
    uint32_t y = 0;
    uint32_t x = 0;
    auto operator<=>(const TileKey&) const = default;
};

// One queued video frame.
struct PendingFrame {
    uint64_t seq = 0;  // capture sequence number of the newest frame merged in
    std::map<TileKey, TileUpdate> tiles;  // one tile per position, newest wins
    uint32_t monitor_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// True for FileOffer, FileChunk and FileAck.
bool is_file_message(const SessionMessage& m) noexcept;

// Shared (through std::shared_ptr) by every producer and the one consumer of
// a session. Use it through the pacer_* functions.
class Pacer {
public:
    Pacer() = default;
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

private:
    friend void pacer_push_message(Pacer& pacer, SessionMessage message);
    friend void pacer_push(Pacer& pacer, uint32_t monitor_id, uint32_t width, uint32_t height, uint64_t seq,
                           std::vector<TileUpdate> tiles);
    friend asio::awaitable<bool> pacer_push_file_message(std::shared_ptr<Pacer> pacer, SessionMessage message);
    friend asio::awaitable<std::optional<SessionMessage>> pacer_pop(std::shared_ptr<Pacer> pacer);
    friend std::optional<SessionMessage> pacer_try_pop(Pacer& pacer);
    friend void pacer_close(Pacer& pacer);
    friend std::size_t pacer_queued_frames(const Pacer& pacer);
    friend struct PacerGate;

    // With mu_ held: the next outbound message, if any.
    std::optional<SessionMessage> take_locked();
    bool has_room_for_file_locked() const noexcept { return file_messages_ < PACER_FILE_QUEUE_CAPACITY; }

    // A plain lock: the capture and input threads push too. Held only for
    // queue operations, never across a wait.
    mutable std::mutex mu_;
    rt::WaitQueue poppers_;   // the consumer waiting for something to send
    rt::WaitQueue file_room_;  // file producers waiting for room
    std::deque<SessionMessage> control_;
    std::deque<PendingFrame> frames_;  // all of one monitor id, width and height
    std::size_t file_messages_ = 0;    // file messages in control_
    bool closed_ = false;
};

std::shared_ptr<Pacer> pacer_new();

// Queues one control message; after pacer_close it is dropped. Never waits,
// so file messages pushed here count against the file bound but are not held
// back by it: file producers use pacer_push_file_message. At most one
// SessionPong waits: a newer one takes the place of one still queued, so a
// peer that pings without reading cannot make the queue grow.
void pacer_push_message(Pacer& pacer, SessionMessage message);

// Queues one control message that is FileOffer, FileChunk or FileAck, waiting
// while PACER_FILE_QUEUE_CAPACITY of them are queued. False when the pacer
// was (or got) closed: the message is dropped.
asio::awaitable<bool> pacer_push_file_message(std::shared_ptr<Pacer> pacer, SessionMessage message);

// Queues one encoded frame (the tiles are moved in). An empty tile list is
// ignored. A frame of another monitor or size than the waiting ones replaces
// them; with two frames waiting it is merged into the newer one.
void pacer_push(Pacer& pacer, uint32_t monitor_id, uint32_t width, uint32_t height, uint64_t seq,
                std::vector<TileUpdate> tiles);

// The next message to send: the oldest control message, else the oldest
// frame as a VideoFrame with its tiles in row-major order. Waits while both
// queues are empty; nullopt once the pacer is closed and drained. Cancelling
// the wait takes nothing from the queues. One consumer per pacer.
asio::awaitable<std::optional<SessionMessage>> pacer_pop(std::shared_ptr<Pacer> pacer);

// As pacer_pop without waiting: nullopt when nothing is queued.
std::optional<SessionMessage> pacer_try_pop(Pacer& pacer);

// Closes the pacer for good: later pushes are dropped, queued messages still
// leave, and every waiter (consumer and file producers) is woken.
void pacer_close(Pacer& pacer);

// Frames waiting (0, 1 or 2). The capture thread captures only below 2.
std::size_t pacer_queued_frames(const Pacer& pacer);

// The sender task of a session: pops the pacer until it is closed and
// drained, encodes each message, seals it and queues it on the link writer.
// It takes a video frame only when the link has nothing unsent, and a file
// message only while at most LINK_FILE_WINDOW bytes are unsent; other
// control messages go at once. A VideoFrame that would not fit into one
// session message is sent as several (split_video_frame). With `hub`, each
// offer and chunk of an outgoing file tells it once the link has written it
// (note_outgoing_written). Ends quietly at the first encode, seal or link
// error, or when the link's writer is gone.
asio::awaitable<void> host_send_loop(std::shared_ptr<LinkWriter> writer, std::shared_ptr<Pacer> pacer,
                                     std::shared_ptr<SessionCipher> cipher,
                                     std::shared_ptr<TransferHub> hub = nullptr);

// The session's half of the file channels: the sender into the file engine
// (file messages received from the peer) and the receiver of the file
// messages the engine and the file sender want sent; and, when set, the hub
// of those transfers, for the session to note why it ended before the
// channels close.
struct SessionFileChannels {
    rt::Sender<SessionMessage> inbound;
    rt::Receiver<SessionMessage> outbound;
    std::shared_ptr<TransferHub> hub;
};

// The file-transfer side's half: the receiver of file messages from the peer
// and the sender for outgoing ones (cloned into file-send handles).
struct EngineFileChannels {
    rt::Receiver<SessionMessage> inbound;
    rt::Sender<SessionMessage> outbound;
};

// The two bounded channels (SESSION_CHANNEL_CAPACITY each) between a host
// session and its file-transfer side.
std::pair<SessionFileChannels, EngineFileChannels> new_session_channels();

// Moves FileOffer, FileChunk and FileAck from the outbound file channel into
// the pacer, waiting for room there; other messages are dropped. Ends when
// every sender of the channel is gone and it is drained, or once the pacer
// is closed: the channel then closes for its senders, so that a file sent
// after the session's end fails rather than vanishes.
asio::awaitable<void> forward_file_messages(rt::Receiver<SessionMessage> outbound, std::shared_ptr<Pacer> pacer);

}  // namespace norva
