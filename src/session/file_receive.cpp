/*
 * Receives files from the peer. An offer is validated, given a staging file in the download folder
 * and recorded in the shared TransferHub. Chunks are checked for length and offset and written in
 * batches on the blocking pool. After the last byte, the file is synced, its SHA-256 compared, and
 * it is moved to a free name without replacing anything. Each offer gets one FileAck, either an
 * acceptance or a refusal. run_file_receiver drives the flow: it groups queued chunks of one file
 * into a run and fails transfers whose sender has been quiet longer than the stall limit. Hub
 * state is only touched under hub.mu, and file work runs outside that lock.
 */
#include "session/file_receive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <set>
#include <system_error>
#include <utility>

#include "platform/file_sys.hpp"
#include "proto/filename.hpp"
#include "proto/overloaded.hpp"
#include "proto/utf.hpp"
#include "runtime/blocking.hpp"
#include "session/file_send.hpp"

namespace norva {
namespace {

// Refusal texts are sent back in FileAck and also shown in Failed rows.
constexpr const char* INVALID_NAME = "invalid or unsafe filename";
constexpr const char* SIZE_OVER_LIMIT = "declared file size exceeds transfer limit";
constexpr const char* DUPLICATE_ID = "duplicate active transfer_id";
constexpr const char* BAD_CHUNK_SIZE = "invalid file chunk size";
constexpr const char* CHUNK_BEYOND_SIZE = "chunk exceeds declared file size";
constexpr const char* CHECKSUM_MISMATCH = "SHA-256 checksum mismatch";
constexpr const char* TOO_MANY_TRANSFERS = "too many incoming transfers in progress";
constexpr const char* NO_FREE_NAME = "no free file name";
constexpr const char* SENDER_STOPPED = "the sender stopped sending";

// Numbered names tried for a file before the search gives up.
constexpr uint64_t MAX_NAME_NUMBER = 9999;

// Names tried by the final move when another file takes the chosen one just
// before it; beyond that something is wrong with the folder.
constexpr int MAX_FINAL_MOVE_ATTEMPTS = 64;

using Path = std::filesystem::path;

// These wrap an I/O error's message for a failed write or a failed final move.
std::string failed_writing(const IoError& e) { return fmt::format("failed writing staging file: {}", e.message); }
std::string failed_finalize(const IoError& e) {
    return fmt::format("failed to finalize received file: {}", e.message);
}

// Linear search over the destinations of other transfers in progress plus the names found taken
// during a final move.
bool is_reserved(const Path& candidate, const std::vector<Path>& reserved) {
    return std::find(reserved.begin(), reserved.end(), candidate) != reserved.end();
}

// Nothing is at `path`; a failure to look counts as nothing.
bool nothing_at(const Path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as something present and
    // is never chosen.
    const auto st = std::filesystem::symlink_status(path, ec);
    // An error while looking reports the path as free; the final no-replace move still refuses a
    // path that turns out to be taken.
    return ec || st.type() == std::filesystem::file_type::not_found;
}

// Runs one blocking file step, which gives a Result<T, IoError>, on the pool,
// through the hook when there is one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> file_step(const FileStepHook& hook, F fn) {
    using R = std::invoke_result_t<F&>;
    // The job captures by reference, which holds because run_blocking is awaited before this frame
    // ends.
    auto job = [&hook, &fn]() -> R {
        if (!hook) return fn();
        std::optional<R> out;
        // The hook decides whether and where fn runs. If it never calls fn, out stays empty and
        // the step reports an Other error instead of a made-up result.
        auto ran = hook([&] { out.emplace(fn()); });
        // An error from the hook itself becomes the step's error.
        if (!ran) return Err{std::move(ran).error()};
        if (!out) return Err{IoError::custom(IoErrorKind::Other, "file step did not run")};
        return std::move(*out);
    };
    co_return co_await rt::run_blocking(std::move(job));
}

// One engine call: the hub, the replies and the hook.
class Engine {
public:
    // Each message or run of chunks gets its own Engine; everything that lasts between calls lives
    // in the hub.
    Engine(std::shared_ptr<TransferHub> hub, rt::Sender<SessionMessage> outbound, FileStepHook hook)
        : hub_(std::move(hub)), outbound_(std::move(outbound)), hook_(std::move(hook)) {}

    asio::awaitable<Result<void, TransferError>> offer(msg::FileOffer offer);
    // Chunks of one file, in order, written in one blocking job.
    asio::awaitable<Result<void, TransferError>> chunks(std::span<msg::FileChunk> run);
    // An ack answers an offer this side made. It is handed to apply_file_ack and always succeeds.
    asio::awaitable<Result<void, TransferError>> ack(msg::FileAck ack) {
        apply_file_ack(hub(), ack.transfer_id, ack.accepted, std::move(ack.error));
        co_return Ok{};
    }
    // Messages that are not file messages are passed over without error.
    static asio::awaitable<Result<void, TransferError>> ignore() { co_return Ok{}; }
    asio::awaitable<std::size_t> expire_stalled(std::chrono::milliseconds limit);

private:
    TransferHub& hub() { return *hub_; }

    // Accepts the file (no `error`) or refuses it with `*error`.
    asio::awaitable<Result<void, TransferError>> reply(uint64_t id, const std::string* error) {
        std::optional<std::string> reason;
        if (error) reason = *error;
        SessionMessage ack = msg::FileAck{id, error == nullptr, std::move(reason)};
        // The reply fails only when the outbound channel is closed, and then the failure is
        // ChannelClosed.
        if (!co_await outbound_.send(std::move(ack))) co_return Err{TransferError{TransferError::ChannelClosed{}}};
        co_return Ok{};
    }

    // A refused offer: a Failed row (unless `row_name` is null) and the refusal.
    asio::awaitable<Result<void, TransferError>> refuse_offer(uint64_t id, const std::string* row_name,
                                                              uint64_t total, std::string_view text) {
        const std::string reason(text);
        // A duplicate offer passes a null row_name, so no second row appears under an id that is
        // already listed.
        if (row_name) transfer_list_push(hub(), id, *row_name, total, TransferStatus::failed(reason));
        co_return co_await reply(id, &reason);
    }

    // Closes and deletes the staging file of `t` (when the step cannot run,
    // dropping `t` deletes it).
    asio::awaitable<void> discard(IncomingTransfer& t) {
        // The handle is closed first, so the file is no longer open when cleanup removes it.
        auto job = [&t]() -> Result<void, IoError> {
            t.file.reset();
            t.cleanup.remove();
            return Ok{};
        };
        (void)co_await file_step(hook_, std::move(job));
    }

    // Ends an accepted file with `text`: staging file deleted, row Failed
    // with the bytes stored so far, refusal sent.
    // The caller drops `t` afterwards.
    asio::awaitable<Result<void, TransferError>> fail_transfer(IncomingTransfer& t, uint64_t id,
                                                               std::string_view text) {
        co_await discard(t);
        const std::string reason(text);
        {
            std::lock_guard lk(hub().mu);
            // The row keeps t.received, the number of bytes stored before the failure.
            transfer_list_update(hub().state.transfers, TransferDirection::Incoming, id, t.received,
                                 TransferStatus::failed(reason));
        }
        co_return co_await reply(id, &reason);
    }

    // Moves the staging file to `destination`, or to the next free name when
    // something is there or reserved, never replacing a file, and disarms its
    // clean-up. The final path. `reserved` gains the names found taken on the
    // way.
    asio::awaitable<Result<Path, IoError>> finalize(IncomingTransfer& t, std::vector<Path>& reserved);

    asio::awaitable<Result<void, TransferError>> complete(IncomingTransfer& t, uint64_t id);

    std::shared_ptr<TransferHub> hub_;
    rt::Sender<SessionMessage> outbound_;
    FileStepHook hook_;
};

asio::awaitable<Result<Path, IoError>> Engine::finalize(IncomingTransfer& t, std::vector<Path>& reserved) {
    const Path& folder = hub().download_dir;
    auto pick = [&]() -> Result<Path, IoError> {
        // The planned destination is kept unless something appeared there since the offer, or
        // another transfer now claims it.
        if (!nothing_at(t.destination) || is_reserved(t.destination, reserved)) {
            return unique_destination_path(folder, t.filename, reserved);
        }
        return t.destination;
    };
    auto picked = co_await file_step(hook_, pick);
    // If the search fails, the planned destination is still tried; the no-replace move reports
    // whether it is taken.
    Path target = picked ? std::move(*picked) : t.destination;
    for (int attempt = 1;; ++attempt) {
        // Disarmed in the same step: the file in place is never deleted.
        auto move = [&]() -> Result<void, IoError> {
            NORVA_TRY(sys::rename_no_replace(t.staging_path, target));
            t.cleanup.disarm();
            return Ok{};
        };
        auto moved = co_await file_step(hook_, move);
        if (moved) co_return target;
        // Only AlreadyExists is retried, and at most MAX_FINAL_MOVE_ATTEMPTS moves are made in
        // all; any other error ends finalize at once.
        if (moved.error().kind != IoErrorKind::AlreadyExists || attempt == MAX_FINAL_MOVE_ATTEMPTS) {
            co_return Err{std::move(moved).error()};
        }
        // Taken since the search: keep that file and take the next free name.
        reserved.push_back(target);
        // Because the taken target is now reserved, the search cannot return it again, so each
        // attempt tries a different name.
        auto next = [&]() -> Result<Path, IoError> { return unique_destination_path(folder, t.filename, reserved); };
        auto found = co_await file_step(hook_, next);
        if (!found) co_return Err{std::move(found).error()};
        target = std::move(*found);
    }
}

asio::awaitable<Result<void, TransferError>> Engine::offer(msg::FileOffer offer) {
    const uint64_t id = offer.transfer_id;
    // The checked result, not the offered text, names the file from here on.
    auto validated = validate_file_name(offer.filename);
    // A rejected name still gets a row, showing the offered text because there is no checked name.
    if (!validated) co_return co_await refuse_offer(id, &offer.filename, offer.size, INVALID_NAME);
    const std::string name = std::move(*validated);
    if (offer.size > MAX_TRANSFER_SIZE) co_return co_await refuse_offer(id, &name, offer.size, SIZE_OVER_LIMIT);

    std::vector<Path> reserved;
    bool duplicate = false;
    bool full = false;
    {
        std::lock_guard lk(hub().mu);
        // Both checks and the reservation are made under one lock, so they all see the same set of
        // transfers.
        duplicate = hub().state.incoming.contains(id);
        full = hub().state.incoming.size() >= MAX_INCOMING_TRANSFERS;
        if (!duplicate && !full) {
            // A cancellation left over under this id must not cancel the new transfer.
            hub().state.cancelled_incoming.erase(id);
            // Destinations that other transfers in progress will take are reserved, so two files
            // in flight never share a destination.
            for (const auto& [other, t] : hub().state.incoming) reserved.push_back(t.destination);
        }
    }
    if (duplicate) co_return co_await refuse_offer(id, nullptr, offer.size, DUPLICATE_ID);
    if (full) co_return co_await refuse_offer(id, &name, offer.size, TOO_MANY_TRANSFERS);

    const Path& folder = hub().download_dir;
    auto make_dir = [&]() -> Result<void, IoError> {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Err{IoError::from_error_code(ec)};
        return Ok{};
    };
    if (auto made = co_await file_step(hook_, make_dir); !made) {
        const std::string text = fmt::format("cannot create download directory: {}", made.error().message);
        co_return co_await refuse_offer(id, &name, offer.size, text);
    }

    auto search = [&]() -> Result<Path, IoError> { return unique_destination_path(folder, name, reserved); };
    auto found = co_await file_step(hook_, search);
    // If no free name is found, the plain name is kept for now; finalize searches again once the
    // file is complete.
    const Path destination = found ? std::move(*found) : join_path(folder, name);

    IncomingTransfer t;
    t.filename = name;
    t.destination = destination;
    // The staging name depends only on the id, so a given id always stages at the same path in the
    // download folder.
    t.staging_path = join_path(folder, staging_file_name(id));
    t.expected_size = offer.size;
    t.expected_sha256 = offer.sha256;
    // The file is owned by `t` from the moment it exists.
    auto create = [&]() -> Result<void, IoError> {
        (void)remove_partial_file(t.staging_path);
        auto made = sys::FileHandle::create_new_in(folder, t.staging_path.filename());
        if (!made) return Err{std::move(made).error()};
        // From here, dropping t deletes the staging file unless cleanup has been disarmed.
        t.cleanup = StagingCleanup(std::move(made->deleter));
        t.file.emplace(std::move(made->file));
        return Ok{};
    };
    if (auto created = co_await file_step(hook_, create); !created) {
        const std::string text = fmt::format("failed to create staging file: {}", created.error().message);
        co_return co_await refuse_offer(id, &name, offer.size, text);
    }
    // Rows show the destination's file name, or the checked name when the destination has no text
    // form.
    const std::string display_name = file_name_text(destination).value_or(name);

    // An empty file is finished inside the offer because no chunk will come. It is closed, checked
    // against the SHA-256 of no bytes, and moved into place.
    if (offer.size == 0) {
        auto close = [&]() -> Result<void, IoError> { return t.file->close_checked(); };
        auto closed = co_await file_step(hook_, close);
        // The handle is dropped whether or not close succeeded, so discard and finalize always
        // work on a closed file.
        t.file.reset();
        if (!closed) {
            co_await discard(t);
            const std::string text = failed_writing(closed.error());
            co_return co_await refuse_offer(id, &display_name, 0, text);
        }
        if (!digests_equal(Sha256::of({}), offer.sha256)) {
            co_await discard(t);
            co_return co_await refuse_offer(id, &display_name, 0, CHECKSUM_MISMATCH);
        }
        auto final_path = co_await finalize(t, reserved);
        if (!final_path) {
            co_await discard(t);
            const std::string text = failed_finalize(final_path.error());
            co_return co_await refuse_offer(id, &display_name, 0, text);
        }
        std::string final_name = file_name_text(*final_path).value_or(display_name);
        {
            std::lock_guard lk(hub().mu);
            // An empty file gets its row only once it is complete, showing 0 of 0 bytes.
            transfer_list_add(hub().state.transfers,
                              {std::move(final_name), TransferStatus::completed(), id, 0, 0, TransferDirection::Incoming});
        }
        // This single acceptance is sent after the file is already in place.
        co_return co_await reply(id, nullptr);
    }

    bool cancelled = false;
    {
        std::lock_guard lk(hub().mu);
        // A cancel that arrived while the file steps ran wins: the transfer is never listed, and
        // its staging file is deleted.
        cancelled = hub().state.cancelled_incoming.erase(id) > 0;
        if (!cancelled) {
            transfer_list_add(hub().state.transfers,
                              {display_name, TransferStatus::in_progress(), id, 0, offer.size, TransferDirection::Incoming});
            hub().state.incoming.emplace(id, std::move(t));
        }
    }
    if (cancelled) co_await discard(t);
    co_return Ok{};
}

asio::awaitable<Result<void, TransferError>> Engine::chunks(std::span<msg::FileChunk> run) {
    // The callers pass only non-empty runs whose chunks all share one transfer_id.
    const uint64_t id = run.front().transfer_id;
    std::optional<IncomingTransfer> taken;
    {
        std::lock_guard lk(hub().mu);
        // The transfer leaves the hub during the write. A cancel made meanwhile only marks
        // cancelled_incoming, which is checked before the transfer goes back.
        if (auto node = hub().state.incoming.extract(id)) taken.emplace(std::move(node.mapped()));
    }
    // Chunks for an unknown, finished or failed transfer are ignored.
    if (!taken) co_return Ok{};
    IncomingTransfer t = std::move(*taken);
    taken.reset();

    // The chunks that may be stored, up to the first wrong one or the one
    // that completes the file; what follows them is for a file that is over.
    std::size_t good = 0;
    std::optional<std::string> refusal;
    // at is the offset the next chunk must have. Example: expected 10 bytes, 4 received, chunks of
    // 3, 3 and 2 bytes. The first two are good (4 to 7 to 10), then the loop stops, so good is 2
    // and the 2-byte chunk is never stored.
    for (uint64_t at = t.received; good < run.size() && at < t.expected_size; ++good) {
        const msg::FileChunk& c = run[good];
        const std::size_t len = c.data.size();
        if (len == 0 || len > MAX_CHUNK_LEN) {
            refusal = BAD_CHUNK_SIZE;
        } else if (c.offset != at) {
            refusal = fmt::format("unexpected chunk offset {} (expected {})", c.offset, at);
        } else if (c.offset > t.expected_size || len > t.expected_size - c.offset) {
            refusal = CHUNK_BEYOND_SIZE;
        }
        if (refusal) break;
        at += len;
    }

    // The hash and received advance only after each successful write, so they always cover exactly
    // the bytes on disk.
    auto write = [&]() -> Result<void, IoError> {
        for (std::size_t i = 0; i < good; ++i) {
            NORVA_TRY(t.file->write_all(run[i].data));
            t.hasher.update(run[i].data);
            t.received += run[i].data.size();
        }
        return Ok{};
    };
    if (good > 0) {
        if (auto written = co_await file_step(hook_, write); !written) {
            const std::string text = failed_writing(written.error());
            co_return co_await fail_transfer(t, id, text);
        }
    }
    // Every chunk's buffer returns to the shared pool, whether it was stored or not.
    for (msg::FileChunk& c : run) file_chunk_buffers().give_back(std::move(c.data));
    // Chunks stored before the bad one stay counted in the Failed row's byte total.
    if (refusal) co_return co_await fail_transfer(t, id, *refusal);

    // Reaching the declared size exactly is what completes the file; no separate end message is
    // needed.
    if (t.received == t.expected_size) co_return co_await complete(t, id);

    bool cancelled = false;
    {
        std::lock_guard lk(hub().mu);
        cancelled = hub().state.cancelled_incoming.erase(id) > 0;
        if (!cancelled) {
            transfer_list_update(hub().state.transfers, TransferDirection::Incoming, id, t.received);
            // The stall clock restarts each time a run is stored; expire_stalled and
            // next_stall_due both measure from last_chunk.
            t.last_chunk = std::chrono::steady_clock::now();
            hub().state.incoming.emplace(id, std::move(t));
        }
    }
    if (cancelled) co_await discard(t);
    co_return Ok{};
}

asio::awaitable<std::size_t> Engine::expire_stalled(std::chrono::milliseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<uint64_t, IncomingTransfer>> stalled;
    {
        std::lock_guard lk(hub().mu);
        auto& incoming = hub().state.incoming;
        for (auto it = incoming.begin(); it != incoming.end();) {
            // A transfer may wait up to limit after its last stored chunk; one that has waited
            // that long or longer is taken out.
            if (now - it->second.last_chunk < limit) {
                ++it;
                continue;
            }
            // extract(it++) moves the iterator on before the node leaves the map, so the loop
            // stays valid.
            auto node = incoming.extract(it++);
            stalled.emplace_back(node.key(), std::move(node.mapped()));
        }
    }
    // Failing happens outside the lock because it deletes files and sends replies.
    for (auto& [id, t] : stalled) (void)co_await fail_transfer(t, id, SENDER_STOPPED);
    // The count lets the receiver tell whether this round did anything.
    co_return stalled.size();
}

// When the incoming file that has waited longest for a chunk is due to fail;
// none with no file in progress.
std::optional<std::chrono::steady_clock::time_point> next_stall_due(TransferHub& hub, std::chrono::milliseconds limit) {
    std::optional<std::chrono::steady_clock::time_point> due;
    std::lock_guard lk(hub.mu);
    for (const auto& [id, t] : hub.state.incoming) {
        // The earliest due time wins. With last chunks at t0 and t0 plus 2 s and a 30 s limit, the
        // result is t0 plus 30 s.
        if (!due || t.last_chunk + limit < *due) due = t.last_chunk + limit;
    }
    return due;
}

asio::awaitable<Result<void, TransferError>> Engine::complete(IncomingTransfer& t, uint64_t id) {
    // A file whose last bytes may not have reached the disk is not complete.
    auto flush = [&]() -> Result<void, IoError> {
        NORVA_TRY(t.file->sync());
        return t.file->close_checked();
    };
    auto flushed = co_await file_step(hook_, flush);
    // The handle is dropped whether or not the flush succeeded.
    t.file.reset();
    if (!flushed) {
        const std::string text = failed_writing(flushed.error());
        co_return co_await fail_transfer(t, id, text);
    }

    // The digest covers exactly the bytes that were written, and it is compared only after they
    // are synced.
    if (!digests_equal(t.hasher.finish(), t.expected_sha256)) {
        co_return co_await fail_transfer(t, id, CHECKSUM_MISMATCH);
    }

    bool cancelled = false;
    std::vector<Path> reserved;
    {
        std::lock_guard lk(hub().mu);
        // A cancel that arrived during the last write is honoured even though every byte came.
        cancelled = hub().state.cancelled_incoming.erase(id) > 0;
        // The finished transfer is already out of the map, so only other transfers' destinations
        // are reserved.
        for (const auto& [other, o] : hub().state.incoming) reserved.push_back(o.destination);
    }
    if (cancelled) {
        co_await discard(t);
        co_return Ok{};
    }

    auto final_path = co_await finalize(t, reserved);
    if (!final_path) {
        const std::string text = failed_finalize(final_path.error());
        co_return co_await fail_transfer(t, id, text);
    }
    std::optional<std::string> final_name = file_name_text(*final_path);
    {
        std::lock_guard lk(hub().mu);
        transfer_list_update(hub().state.transfers, TransferDirection::Incoming, id, t.received,
                             TransferStatus::completed(), std::move(final_name));
    }
    co_return co_await reply(id, nullptr);
}

}  // namespace

ServiceFileTarget service_file_target(const std::optional<std::filesystem::path>& console_profile,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      FileStepHook console_hook) {
    // The folder comes from received_dir_for, and the hook is set only when a console profile is
    // given.
    ServiceFileTarget target{received_dir_for(console_profile, data_dir), {}};
    if (console_profile) target.hook = std::move(console_hook);
    return target;
}

// Example: id 255 gives .norva-00000000000000ff.part. The fixed 16 hex digits give one name per
// id.
std::string staging_file_name(uint64_t transfer_id) { return fmt::format(".norva-{:016x}.part", transfer_id); }

Result<std::filesystem::path, IoError> unique_destination_path(const std::filesystem::path& folder,
                                                              std::string_view name,
                                                              const std::vector<std::filesystem::path>& reserved) {
    const std::set<Path> taken(reserved.begin(), reserved.end());
    auto is_free = [&](const Path& p) { return !taken.contains(p) && nothing_at(p); };
    Path candidate = join_path(folder, std::string(name));
    // The plain name is used when it is free; numbers are added only after it is taken.
    if (is_free(candidate)) return candidate;

    // The extension follows the last dot unless that dot starts the name.
    std::string stem(name);
    std::optional<std::string> ext;
    // Examples: report.tar.gz splits into stem report.tar and extension gz; .bashrc stays whole as
    // the stem; notes. gives stem notes and no extension.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = std::string(name.substr(0, dot));
        if (dot + 1 < name.size()) ext = std::string(name.substr(dot + 1));
    }
    // If the part before the dot is empty or not valid UTF-8, the whole name is numbered instead.
    if (stem.empty() || !is_valid_utf8(stem)) stem = std::string(name);
    for (uint64_t n = 1; n <= MAX_NAME_NUMBER; ++n) {
        // For report.pdf the tries are report (1).pdf, then report (2).pdf, and so on up to report
        // (9999).pdf.
        std::string file = ext ? fmt::format("{} ({}).{}", stem, n, *ext) : fmt::format("{} ({})", stem, n);
        candidate = join_path(folder, std::move(file));
        if (is_free(candidate)) return candidate;
    }
    // Once every numbered name up to MAX_NAME_NUMBER is taken, the search gives up with
    // AlreadyExists.
    return Err{IoError::custom(IoErrorKind::AlreadyExists, NO_FREE_NAME)};
}

asio::awaitable<Result<void, TransferError>> file_transfer_engine(std::shared_ptr<TransferHub> hub,
                                                                  SessionMessage message,
                                                                  rt::Sender<SessionMessage> outbound,
                                                                  FileStepHook hook) {
    Engine engine(std::move(hub), std::move(outbound), std::move(hook));
    // A single FileChunk becomes a run of one; message kinds other than offer, chunk and ack are
    // ignored.
    auto handling = std::visit(Overloaded{
                                   [&](msg::FileOffer& m) { return engine.offer(std::move(m)); },
                                   [&](msg::FileChunk& m) { return engine.chunks({&m, 1}); },
                                   [&](msg::FileAck& m) { return engine.ack(std::move(m)); },
                                   [](auto&) { return Engine::ignore(); },
                               },
                               message);
    co_return co_await std::move(handling);
}

asio::awaitable<std::optional<std::vector<SessionMessage>>> next_file_messages(
    rt::Receiver<SessionMessage>& input, std::optional<std::chrono::steady_clock::time_point> until) {
    std::optional<SessionMessage> first;
    if (until) {
        // A due time already past becomes a zero wait, so recv_timeout is never given a negative
        // duration.
        const auto left = std::max(*until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        first = co_await input.recv_timeout(left);
    } else {
        first = co_await input.recv();
    }
    // No message means either the due time came or the channel closed; the caller tells which.
    if (!first) co_return std::nullopt;
    std::vector<SessionMessage> out;
    const auto* chunk = std::get_if<msg::FileChunk>(&*first);
    const uint64_t id = chunk ? chunk->transfer_id : 0;
    out.push_back(std::move(*first));
    // After a chunk, messages already queued are taken without waiting, up to FILE_CHUNKS_PER_JOB
    // in all, as long as they are chunks of the same file. The first other message is still taken
    // as the last element, and it ends the batch.
    while (chunk && out.size() < FILE_CHUNKS_PER_JOB) {
        auto more = input.try_recv();
        if (!more) break;
        const auto* next = std::get_if<msg::FileChunk>(&*more);
        const bool same_file = next && next->transfer_id == id;
        out.push_back(std::move(*more));
        if (!same_file) break;
    }
    co_return out;
}

asio::awaitable<Result<void, TransferError>> file_transfer_engine_run(std::shared_ptr<TransferHub> hub,
                                                                      std::vector<SessionMessage> messages,
                                                                      rt::Sender<SessionMessage> outbound,
                                                                      FileStepHook hook) {
    Result<void, TransferError> result = Ok{};
    std::vector<msg::FileChunk> run;
    auto flush = [&]() -> asio::awaitable<void> {
        if (run.empty()) co_return;
        Engine engine(hub, outbound, hook);
        auto handled = co_await engine.chunks(run);
        if (!handled) result = std::move(handled);
        run.clear();
    };
    for (auto& m : messages) {
        // Consecutive chunks of one transfer gather into one run, so they are written in a single
        // blocking job.
        if (auto* c = std::get_if<msg::FileChunk>(&m); c && (run.empty() || run.front().transfer_id == c->transfer_id)) {
            run.push_back(std::move(*c));
            continue;
        }
        // Any pending run is handled before the next different message, which keeps the handling
        // in arrival order.
        co_await flush();
        // A chunk of another transfer starts a new run.
        if (auto* c = std::get_if<msg::FileChunk>(&m)) {
            run.push_back(std::move(*c));
            continue;
        }
        auto handled = co_await file_transfer_engine(hub, std::move(m), outbound, hook);
        // Only the last error is kept, and the remaining messages are still handled.
        if (!handled) result = std::move(handled);
    }
    co_await flush();
    co_return result;
}

asio::awaitable<std::size_t> expire_stalled_transfers(std::shared_ptr<TransferHub> hub,
                                                      rt::Sender<SessionMessage> outbound,
                                                      std::chrono::milliseconds limit, FileStepHook hook) {
    Engine engine(std::move(hub), std::move(outbound), std::move(hook));
    co_return co_await engine.expire_stalled(limit);
}

asio::awaitable<void> run_file_receiver(rt::Receiver<SessionMessage> input, std::shared_ptr<TransferHub> hub,
                                        rt::Sender<SessionMessage> outbound, FileReceiverOptions options) {
    for (;;) {
        // The wait ends at the earliest stall due time, or never ends by time when no file is in
        // progress.
        auto messages = co_await next_file_messages(input, next_stall_due(*hub, options.stall_limit));
        if (messages) {
            (void)co_await file_transfer_engine_run(hub, std::move(*messages), outbound, options.hook);
        } else if (input.is_closed()) {
            // Nothing came and the channel is closed, so the receiver ends.
            co_return;
        } else {
            // A file is due and nothing waits: every chunk that came was handled.
            const std::size_t expired =
                co_await expire_stalled_transfers(hub, outbound, options.stall_limit, options.hook);
            // When nothing expired, after_each is skipped and waiting resumes.
            if (expired == 0) continue;
        }
        // after_each runs after each handled batch and after each round that expired at least one
        // transfer.
        if (options.after_each) options.after_each();
    }
}

asio::awaitable<void> service_file_transfer_task(rt::Receiver<SessionMessage> input,
                                                 std::shared_ptr<TransferHub> hub,
                                                 rt::Sender<SessionMessage> outbound, FileStepHook hook,
                                                 std::chrono::milliseconds stall_limit) {
    // Apart from the hook and stall limit the options keep their defaults, so after_each is left
    // unset.
    FileReceiverOptions options;
    options.hook = std::move(hook);
    options.stall_limit = stall_limit;
    co_await run_file_receiver(std::move(input), std::move(hub), std::move(outbound), std::move(options));
}

}  // namespace norva
