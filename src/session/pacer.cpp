#include "session/pacer.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "session/codec.hpp"
#include "session/file_send.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

namespace {

// Tiles of one pushed list into a frame's map; a later tile of the same
// position replaces the earlier one (and frees it).
void insert_tiles(std::map<TileKey, TileUpdate>& into, std::vector<TileUpdate>& tiles) {
    for (auto& t : tiles) {
        const TileKey key{t.y, t.x};
        into.insert_or_assign(key, std::move(t));
    }
}

msg::VideoFrame to_video_frame(PendingFrame& f) {
    msg::VideoFrame out;
    out.monitor_id = f.monitor_id;
    out.width = f.width;
    out.height = f.height;
    out.seq = f.seq;
    out.tiles.reserve(f.tiles.size());
    for (auto& [key, tile] : f.tiles) out.tiles.push_back(std::move(tile));
    return out;
}

// Encodes and seals one message into a buffer of the link's, and queues it.
// False when the sender has to stop.
asio::awaitable<bool> send_sealed(const LinkWriter& writer, SessionCipher& cipher, const SessionMessage& m,
                                  LinkWritten on_written = {}) {
    Bytes sealed = writer.buffers().take();
    if (!encode_session_message_into(m, sealed)) co_return false;
    if (!session_seal_in_place(cipher, sealed)) co_return false;
    auto queued = queue_link_message(writer, std::move(sealed), std::move(on_written));
    auto r = co_await std::move(queued);
    co_return r.has_value();
}

// For an outgoing file's offer or chunk: what tells `hub` once the link has
// written it.
LinkWritten file_progress(const std::shared_ptr<TransferHub>& hub, const SessionMessage& m) {
    if (!hub) return {};
    if (const auto* offer = std::get_if<msg::FileOffer>(&m)) {
        return [hub, id = offer->transfer_id] { note_outgoing_written(*hub, id, 0); };
    }
    if (const auto* chunk = std::get_if<msg::FileChunk>(&m)) {
        return [hub, id = chunk->transfer_id, end = chunk->offset + chunk->data.size()] {
            note_outgoing_written(*hub, id, end);
        };
    }
    return {};
}

}  // namespace

bool is_file_message(const SessionMessage& m) noexcept {
    return std::holds_alternative<msg::FileOffer>(m) || std::holds_alternative<msg::FileChunk>(m) ||
           std::holds_alternative<msg::FileAck>(m);
}

std::optional<SessionMessage> Pacer::take_locked() {
    if (!control_.empty()) {
        SessionMessage m = std::move(control_.front());
        control_.pop_front();
        if (is_file_message(m)) {
            --file_messages_;
            file_room_.notify_one();
        }
        return m;
    }
    if (!frames_.empty()) {
        SessionMessage m = to_video_frame(frames_.front());
        frames_.pop_front();
        return m;
    }
    return std::nullopt;
}

std::shared_ptr<Pacer> pacer_new() { return std::make_shared<Pacer>(); }

void pacer_push_message(Pacer& pacer, SessionMessage message) {
    const bool file = is_file_message(message);
    std::lock_guard lk(pacer.mu_);
    if (pacer.closed_) return;  // `message` is freed after the unlock
    if (std::holds_alternative<msg::SessionPong>(message)) {
        // One answer waits at most: a newer ping's replaces it.
        auto queued = std::find_if(pacer.control_.begin(), pacer.control_.end(), [](const SessionMessage& m) {
            return std::holds_alternative<msg::SessionPong>(m);
        });
        if (queued != pacer.control_.end()) {
            *queued = std::move(message);
            return;
        }
    }
    pacer.control_.push_back(std::move(message));
    if (file) ++pacer.file_messages_;
    pacer.poppers_.notify_one();
}

asio::awaitable<bool> pacer_push_file_message(std::shared_ptr<Pacer> pacer, SessionMessage message) {
    Pacer& p = *pacer;
    for (;;) {
        {
            std::lock_guard lk(p.mu_);
            if (p.closed_) co_return false;
            if (p.has_room_for_file_locked()) {
                p.control_.push_back(std::move(message));
                ++p.file_messages_;
                p.poppers_.notify_one();
                co_return true;
            }
        }
        co_await p.file_room_.wait(p.mu_, [&] { return p.closed_ || p.has_room_for_file_locked(); });
    }
}

void pacer_push(Pacer& pacer, uint32_t monitor_id, uint32_t width, uint32_t height, uint64_t seq,
                std::vector<TileUpdate> tiles) {
    if (tiles.empty()) return;
    std::deque<PendingFrame> discarded;  // freed after the unlock
    {
        std::lock_guard lk(pacer.mu_);
        if (pacer.closed_) return;
        auto& frames = pacer.frames_;
        if (!frames.empty()) {
            const PendingFrame& oldest = frames.front();
            if (oldest.monitor_id != monitor_id || oldest.width != width || oldest.height != height) {
                discarded.swap(frames);
            }
        }
        if (frames.size() >= PACER_MAX_FRAMES) {
            PendingFrame& newest = frames.back();
            newest.seq = seq;
            insert_tiles(newest.tiles, tiles);
        } else {
            PendingFrame f;
            f.seq = seq;
            f.monitor_id = monitor_id;
            f.width = width;
            f.height = height;
            insert_tiles(f.tiles, tiles);
            frames.push_back(std::move(f));
        }
        pacer.poppers_.notify_one();
    }
}

asio::awaitable<std::optional<SessionMessage>> pacer_pop(std::shared_ptr<Pacer> pacer) {
    Pacer& p = *pacer;
    for (;;) {
        {
            std::lock_guard lk(p.mu_);
            if (auto m = p.take_locked()) co_return m;
            if (p.closed_) co_return std::nullopt;
        }
        // The look and the registration happen under the one lock, so a push
        // or close in between cannot be missed.
        co_await p.poppers_.wait(p.mu_, [&] { return p.closed_ || !p.control_.empty() || !p.frames_.empty(); });
    }
}

std::optional<SessionMessage> pacer_try_pop(Pacer& pacer) {
    std::lock_guard lk(pacer.mu_);
    return pacer.take_locked();
}

void pacer_close(Pacer& pacer) {
    std::lock_guard lk(pacer.mu_);
    pacer.closed_ = true;
    pacer.poppers_.notify_all();
    pacer.file_room_.notify_all();
}

std::size_t pacer_queued_frames(const Pacer& pacer) {
    std::lock_guard lk(pacer.mu_);
    return pacer.frames_.size();
}

// What the sender may take from the pacer while the link holds `unsent`
// bytes: control messages always, file messages within the window, frames
// only when nothing is unsent.
struct PacerGate {
    bool files = true;
    bool frames = true;

    static PacerGate for_unsent(std::size_t unsent) noexcept { return {unsent <= LINK_FILE_WINDOW, unsent == 0}; }

    // With the pacer's lock held.
    bool can_take(const Pacer& p) const {
        if (!p.control_.empty()) return files || !is_file_message(p.control_.front());
        return frames && !p.frames_.empty();
    }
    bool drained(const Pacer& p) const { return p.closed_ && p.control_.empty() && p.frames_.empty(); }

    enum class Outcome { taken, drained, held };
    Outcome take(Pacer& p, std::optional<SessionMessage>& out) const {
        std::lock_guard lk(p.mu_);
        if (can_take(p)) {
            out = p.take_locked();
            return Outcome::taken;
        }
        return drained(p) ? Outcome::drained : Outcome::held;
    }

    // Returns once something may be taken, or the pacer is closed and
    // drained; with the pacer closed and only held messages left, never
    // (the link's progress ends the wait instead).
    asio::awaitable<void> wait(std::shared_ptr<Pacer> pacer) const {
        Pacer& p = *pacer;
        const PacerGate gate = *this;
        co_await p.poppers_.wait(p.mu_, [&p, gate] { return gate.can_take(p) || gate.drained(p); });
    }
};

asio::awaitable<void> host_send_loop(std::shared_ptr<LinkWriter> writer, std::shared_ptr<Pacer> pacer,
                                     std::shared_ptr<SessionCipher> cipher, std::shared_ptr<TransferHub> hub) {
    using namespace asio::experimental::awaitable_operators;
    UnsentBytes& unsent = writer->unsent();
    for (;;) {
        const std::size_t queued = unsent.count();
        if (unsent.closed()) co_return;  // nothing can be sent any more
        const PacerGate gate = PacerGate::for_unsent(queued);
        std::optional<SessionMessage> next;
        const auto outcome = gate.take(*pacer, next);
        if (outcome == PacerGate::Outcome::drained) co_return;
        if (outcome == PacerGate::Outcome::held) {
            // Until a message that may go now is pushed, or the link wrote
            // something (which may open the gate).
            auto pushed = gate.wait(pacer);
            auto written = unsent.wait_below(queued);
            (void)co_await (std::move(pushed) || std::move(written));
            continue;
        }

        if (auto* frame = std::get_if<msg::VideoFrame>(&*next)) {
            // A merged frame of a large screen at high quality can outgrow one
            // session message; its parts go out in turn, each within the limit.
            std::vector<msg::VideoFrame> parts = split_video_frame(std::move(*frame));
            next.reset();
            for (auto& part : parts) {
                SessionMessage m(std::move(part));
                auto sending = send_sealed(*writer, *cipher, m);
                if (!co_await std::move(sending)) co_return;
            }
            continue;
        }

        auto sending = send_sealed(*writer, *cipher, *next, file_progress(hub, *next));
        if (!co_await std::move(sending)) co_return;
        // The chunk is encoded: its data's buffer can take the next one.
        if (auto* chunk = std::get_if<msg::FileChunk>(&*next)) file_chunk_buffers().give_back(std::move(chunk->data));
    }
}

std::pair<SessionFileChannels, EngineFileChannels> new_session_channels() {
    auto [in_tx, in_rx] = rt::make_channel<SessionMessage>(SESSION_CHANNEL_CAPACITY);
    auto [out_tx, out_rx] = rt::make_channel<SessionMessage>(SESSION_CHANNEL_CAPACITY);
    return {SessionFileChannels{std::move(in_tx), std::move(out_rx), nullptr},
            EngineFileChannels{std::move(in_rx), std::move(out_tx)}};
}

asio::awaitable<void> forward_file_messages(rt::Receiver<SessionMessage> outbound, std::shared_ptr<Pacer> pacer) {
    for (;;) {
        auto receiving = outbound.recv();
        std::optional<SessionMessage> m = co_await std::move(receiving);
        if (!m) co_return;
        if (!is_file_message(*m)) continue;
        auto pushing = pacer_push_file_message(pacer, std::move(*m));
        if (!co_await std::move(pushing)) co_return;  // the pacer is closed
    }
}

}  // namespace norva
