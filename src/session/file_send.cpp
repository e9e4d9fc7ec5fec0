#include "session/file_send.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_sys.hpp"
#include "platform/storage_sys.hpp"
#include "proto/filename.hpp"
#include "proto/os_random.hpp"
#include "runtime/blocking.hpp"
#include "session/sha256.hpp"

namespace norva {
namespace {

// Reads of the hashing pass per job on the blocking pool (16 MiB): few
// hand-overs, yet an aborted send stops soon.
constexpr int HASH_READS_PER_JOB = 256;

// Chunks read per job on the blocking pool while streaming (1 MiB): a job per
// chunk would cost more in thread hand-overs than reading it.
constexpr std::size_t CHUNKS_PER_READ_JOB = 16;

TransferError io_error(IoError e) { return TransferError{std::move(e)}; }
TransferError invalid_file(std::string text) { return TransferError{TransferError::InvalidFile{std::move(text)}}; }

// A transfer id that is neither 0 nor in use by an outgoing file. With the
// hub's lock held.
uint64_t draw_transfer_id(TransferHub& hub) {
    for (;;) {
        uint64_t id = 0;
        uint8_t bytes[sizeof id];
        if (os_random(bytes)) {
            std::memcpy(&id, bytes, sizeof id);
        } else {
            id = hub.next_fallback_id.fetch_add(1);
        }
        if (id != 0 && !hub.state.active_outgoing.contains(id)) return id;
    }
}

// The name a file at `path` is announced with.
Result<std::string, TransferError> announced_name(const std::filesystem::path& path) {
    auto raw_name = file_name_text(path);
    if (!raw_name) return Err{invalid_file("missing UTF-8 filename")};
    auto validated = validate_file_name(*raw_name);
    if (!validated) return Err{TransferError{std::move(validated).error()}};
    return std::move(*validated);
}

// The listed send `id` found its channel closed, or the session's end came
// before its file left whole: its row is cut off with the error's text.
TransferError closed_while_listed(TransferHub& hub, uint64_t id) {
    TransferError err = channel_closed_error(hub);
    err.listed = true;
    transfer_list_finish(hub, id, TransferStatus::cut_off(format_transfer_error(err)));
    return err;
}

TransferError not_regular(const std::filesystem::path& path) {
    return invalid_file(fmt::format("{} is not a regular file", sys::path_to_utf8(path)));
}

// A send's place in its hub's line of outgoing files, taken when the object
// is made. Sends start one after another in the line's order: wait() returns
// once this place is first in line and fewer than MAX_STREAMING_SENDS of the
// hub stream; the send then holds a stream and, once its offer is queued,
// started() lets the next in line go. Dropping it (the send ended, failed or
// was stopped) leaves the line and frees its stream.
class SendTurn {
public:
    explicit SendTurn(std::shared_ptr<TransferHub> hub) : hub_(std::move(hub)) {
        std::lock_guard lk(hub_->mu);
        TransferState& st = hub_->state;
        waited_ = !st.send_line.empty() || st.sends_streaming >= MAX_STREAMING_SENDS;
        ticket_ = st.next_send_ticket++;
        st.send_line.push_back(ticket_);
    }
    SendTurn(SendTurn&& o) noexcept
        : hub_(std::move(o.hub_)),
          ticket_(o.ticket_),
          stage_(std::exchange(o.stage_, Stage::Waiting)),
          waited_(o.waited_) {}
    SendTurn(const SendTurn&) = delete;
    SendTurn& operator=(const SendTurn&) = delete;
    SendTurn& operator=(SendTurn&&) = delete;
    ~SendTurn() {
        if (!hub_) return;
        std::lock_guard lk(hub_->mu);
        TransferState& st = hub_->state;
        if (stage_ != Stage::Streaming) std::erase(st.send_line, ticket_);
        if (stage_ != Stage::Waiting) --st.sends_streaming;
        hub_->send_turns.notify_all();
    }

    // Whether the send had to wait for its turn: others were ahead of it
    // when it was asked for, or it found its turn not yet come.
    asio::awaitable<bool> wait() {
        TransferState& st = hub_->state;
        auto take = [&] {
            if (st.sends_streaming >= MAX_STREAMING_SENDS || st.send_line.front() != ticket_) {
                waited_ = true;
                return false;
            }
            ++st.sends_streaming;
            stage_ = Stage::Starting;
            return true;
        };
        while (stage_ == Stage::Waiting) co_await hub_->send_turns.wait(hub_->mu, take);
        co_return waited_;
    }

    void started() {
        std::lock_guard lk(hub_->mu);
        std::erase(hub_->state.send_line, ticket_);
        stage_ = Stage::Streaming;
        hub_->send_turns.notify_all();
    }

private:
    enum class Stage { Waiting, Starting, Streaming };
    std::shared_ptr<TransferHub> hub_;
    uint64_t ticket_ = 0;
    Stage stage_ = Stage::Waiting;
    bool waited_ = false;
};

// Hashes, offers and streams the open file under `name`, in `turn`.
asio::awaitable<Result<void, TransferError>> stream_file(std::shared_ptr<TransferHub> hub,
                                                         rt::Sender<SessionMessage> outbound, std::string name,
                                                         sys::FileHandle file, SendTurn& turn) {
    std::vector<uint8_t> buf(MAX_CHUNK_LEN, 0);

    // Hashing pass.
    enum class Hashed { More, End, TooLarge };
    Sha256 hasher;
    uint64_t size = 0;
    auto hash_some = [&]() -> Result<Hashed, IoError> {
        for (int i = 0; i < HASH_READS_PER_JOB; ++i) {
            const std::size_t n = NORVA_TRY(file.read(buf));
            if (n == 0) return Hashed::End;
            hasher.update({buf.data(), n});
            size += n;
            if (size > MAX_TRANSFER_SIZE) return Hashed::TooLarge;
        }
        return Hashed::More;
    };
    for (;;) {
        auto step = co_await rt::run_blocking(hash_some);
        if (!step) co_return Err{io_error(std::move(step).error())};
        if (*step == Hashed::TooLarge) co_return Err{invalid_file("file exceeds maximum supported transfer size")};
        if (*step == Hashed::End) break;
    }
    const Sha256::Digest digest = hasher.finish();
    auto rewind = [&]() { return file.rewind(); };
    if (auto back = co_await rt::run_blocking(rewind); !back) co_return Err{io_error(std::move(back).error())};

    uint64_t id = 0;
    {
        std::lock_guard lk(hub->mu);
        id = draw_transfer_id(*hub);
        hub->state.active_outgoing.insert(id);
        transfer_list_add(hub->state.transfers,
                          {name, TransferStatus::in_progress(), id, 0, size, TransferDirection::Outgoing});
    }

    SessionMessage offer = msg::FileOffer{id, name, size, digest};
    if (!co_await outbound.send(std::move(offer))) co_return Err{closed_while_listed(*hub, id)};
    turn.started();

    // Streaming: each job reads the next few chunks straight into the
    // payloads they travel in; what a job read is sent before its failure
    // (a read error, or the file ending early) counts. The row's progress
    // moves as the link writes the chunks (note_outgoing_written).
    struct ReadBatch {
        std::vector<Bytes> chunks;
        std::optional<IoError> error;
        bool ended = false;  // a read gave 0 bytes
    };
    uint64_t sent = 0;
    while (sent < size) {
        auto read_some = [&]() {
            ReadBatch batch;
            uint64_t at = sent;
            while (batch.chunks.size() < CHUNKS_PER_READ_JOB && at < size) {
                Bytes data = file_chunk_buffers().take();
                data.resize(static_cast<std::size_t>(std::min<uint64_t>(size - at, MAX_CHUNK_LEN)));
                auto got = file.read(data);
                if (!got) {
                    batch.error = std::move(got).error();
                    break;
                }
                if (*got == 0) {
                    batch.ended = true;
                    break;
                }
                data.resize(*got);
                at += *got;
                batch.chunks.push_back(std::move(data));
            }
            return batch;
        };
        ReadBatch batch = co_await rt::run_blocking(read_some);
        for (Bytes& data : batch.chunks) {
            const uint64_t len = data.size();
            SessionMessage chunk = msg::FileChunk{id, sent, std::move(data)};
            if (!co_await outbound.send(std::move(chunk))) co_return Err{closed_while_listed(*hub, id)};
            sent += len;
        }
        if (batch.error) {
            TransferError err = io_error(std::move(*batch.error));
            err.listed = true;
            transfer_list_finish(*hub, id, TransferStatus::failed(format_transfer_error(err)));
            co_return Err{std::move(err)};
        }
        if (batch.ended) {
            transfer_list_finish(*hub, id, TransferStatus::failed("source file truncated while sending"));
            TransferError err = invalid_file("source file shrank while sending");
            err.listed = true;
            co_return Err{std::move(err)};
        }
    }
    if (!note_outgoing_handed(*hub, id)) co_return Err{closed_while_listed(*hub, id)};
    co_return Ok{};
}

asio::awaitable<Result<void, TransferError>> send_path_in_turn(std::shared_ptr<TransferHub> hub,
                                                               rt::Sender<SessionMessage> outbound,
                                                               std::filesystem::path path, SendTurn turn) {
    auto stat = [&]() -> Result<std::filesystem::file_status, IoError> {
        std::error_code ec;
        auto st = std::filesystem::status(path, ec);
        if (ec) return Err{IoError::from_error_code(ec)};
        return st;
    };
    auto status = co_await rt::run_blocking(stat);
    if (!status) co_return Err{io_error(std::move(status).error())};
    if (status->type() != std::filesystem::file_type::regular) co_return Err{not_regular(path)};
    auto name = announced_name(path);
    if (!name) co_return Err{std::move(name).error()};

    // A send whose session ended while it waited never starts.
    if (co_await turn.wait() && outbound.is_closed()) co_return Err{channel_closed_error(*hub)};
    auto open = [&]() { return sys::FileHandle::open_read(path); };
    auto opened = co_await rt::run_blocking(open);
    if (!opened) co_return Err{io_error(std::move(opened).error())};
    co_return co_await stream_file(std::move(hub), std::move(outbound), std::move(*name), std::move(*opened), turn);
}

asio::awaitable<Result<void, TransferError>> send_open_file_in_turn(std::shared_ptr<TransferHub> hub,
                                                                    rt::Sender<SessionMessage> outbound,
                                                                    std::filesystem::path path, sys::FileHandle file,
                                                                    SendTurn turn) {
    auto check = [&]() { return file.is_regular(); };
    auto regular = co_await rt::run_blocking(check);
    if (!regular) co_return Err{io_error(std::move(regular).error())};
    if (!*regular) co_return Err{not_regular(path)};
    auto name = announced_name(path);
    if (!name) co_return Err{std::move(name).error()};
    if (co_await turn.wait() && outbound.is_closed()) co_return Err{channel_closed_error(*hub)};
    co_return co_await stream_file(std::move(hub), std::move(outbound), std::move(*name), std::move(file), turn);
}

}  // namespace

rt::BufferShelf& file_chunk_buffers() {
    // Enough for the chunks between one read job and the next to come back.
    static rt::BufferShelf shelf(2 * CHUNKS_PER_READ_JOB, MAX_CHUNK_LEN);
    return shelf;
}

std::string sent_file_name(const std::filesystem::path& path) {
    std::filesystem::path last = path.filename();
    if (last.empty()) last = path.parent_path().filename();
    return sys::path_to_utf8(last.empty() ? path : last);
}

void list_unsent_file(TransferHub& hub, const std::filesystem::path& path, const TransferError& error) {
    std::string reason = format_transfer_error(error);
    TransferStatus status = std::holds_alternative<TransferError::ChannelClosed>(error.value)
                                ? TransferStatus::cut_off(std::move(reason))
                                : TransferStatus::failed(std::move(reason));
    TransferEntry row{sent_file_name(path), std::move(status), 0, 0, 0, TransferDirection::Outgoing};
    std::lock_guard lk(hub.mu);
    row.transfer_id = draw_transfer_id(hub);
    transfer_list_add(hub.state.transfers, std::move(row));
}

asio::awaitable<Result<void, TransferError>> send_file(std::shared_ptr<TransferHub> hub,
                                                       rt::Sender<SessionMessage> outbound,
                                                       std::filesystem::path path) {
    SendTurn turn(hub);
    return send_path_in_turn(std::move(hub), std::move(outbound), std::move(path), std::move(turn));
}

asio::awaitable<Result<void, TransferError>> send_open_file(std::shared_ptr<TransferHub> hub,
                                                            rt::Sender<SessionMessage> outbound,
                                                            std::filesystem::path path, sys::FileHandle file) {
    SendTurn turn(hub);
    return send_open_file_in_turn(std::move(hub), std::move(outbound), std::move(path), std::move(file),
                                  std::move(turn));
}

}  // namespace norva
