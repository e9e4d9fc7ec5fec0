/*
 * Keeps the shared record of a session's file transfers: the rows shown to the user, the outgoing
 * files still waiting for an outcome, the incoming transfers with their staging files, and how the
 * session ended. Every function that touches hub.state takes hub.mu first, and those that destroy
 * incoming transfers swap them out under the lock so they are destroyed after it is released. An
 * outgoing file is marked Handed, then Left, as note_outgoing_handed and note_outgoing_written
 * report it. It ends through transfer_list_finish, apply_file_ack or end_outgoing_sends, each of
 * which removes it from active_outgoing so later reports leave its row alone.
 */
#include "session/transfer_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/storage_sys.hpp"
#include "proto/overloaded.hpp"
#include "proto/utf.hpp"

namespace norva {
namespace {

constexpr const char* DOWNLOADS_DIR_NAME = "Downloads";
constexpr const char* SERVICE_FALLBACK_DIR_NAME = "received";
constexpr const char* SESSION_CLOSED = "session closed";
constexpr const char* REJECTED_BY_RECEIVER = "rejected by receiver";
constexpr std::string_view CHANNEL_CLOSED = "file transfer channel closed";
constexpr std::string_view SESSION_ENDED_PREFIX = "session ended: ";

// The outgoing file `id` has ended here or been answered: it leaves
// active_outgoing. With the hub's lock held.
void forget_outgoing(TransferState& st, uint64_t id) {
    // Erasing the id from both containers is what makes later progress reports, acks and
    // end_outgoing_sends ignore it.
    st.active_outgoing.erase(id);
    st.send_stages.erase(id);
}

// The newest row with this direction and id.
TransferEntry* find_row(std::vector<TransferEntry>& list, TransferDirection direction, uint64_t transfer_id) {
    // Rows are appended at the back, so searching from the back finds the most recent row when an
    // id appears more than once.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->direction == direction && it->transfer_id == transfer_id) return &*it;
    }
    return nullptr;
}

bool finished(const TransferEntry& row) { return row.status.kind != TransferStatus::Kind::InProgress; }

// Drops the oldest finished rows beyond the cap, sparing `just_finished`
// (a long transfer that ends after many short ones stays in sight).
void drop_old_finished(std::vector<TransferEntry>& list, const TransferEntry* just_finished = nullptr) {
    const auto count = static_cast<std::size_t>(std::count_if(list.begin(), list.end(), finished));
    if (count <= MAX_FINISHED_TRANSFER_ROWS) return;
    std::size_t excess = count - MAX_FINISHED_TRANSFER_ROWS;
    // erase_if walks front to back, so the oldest finished rows go first. For example, with three
    // finished rows over the cap and just_finished among the oldest, that row is kept and the next
    // three finished rows are removed. In-progress rows are never counted or removed.
    std::erase_if(list, [&](const TransferEntry& row) {
        if (excess == 0 || !finished(row) || &row == just_finished) return false;
        --excess;
        return true;
    });
}

std::filesystem::path downloads_received(const std::filesystem::path& profile) {
    return profile / DOWNLOADS_DIR_NAME / RECEIVED_DIR_NAME;
}

}  // namespace

StagingCleanup& StagingCleanup::operator=(StagingCleanup&& o) noexcept {
    // Self-assignment does nothing; otherwise this object's own staging file is removed before it
    // takes over the other's deleter.
    if (this != &o) {
        remove();
        deleter_ = std::move(o.deleter_);
    }
    return *this;
}

TransferHub::~TransferHub() {
    std::map<uint64_t, IncomingTransfer> left;
    {
        std::lock_guard lk(mu);
        // The incoming transfers are moved out under the lock and destroyed when `left` goes out
        // of scope, after the lock is released.
        left.swap(state.incoming);
    }
    // Destroying the transfers closes and deletes their staging files.
}

std::string format_transfer_error(const TransferError& e) {
    return std::visit(Overloaded{
                          [](const IoError& io) { return fmt::format("file I/O error: {}", io.message); },
                          [](const ProtocolError& p) { return fmt::format("protocol error: {}", p); },
                          [](const TransferError::ChannelClosed& c) {
                              // With a recorded session end the text is "session ended: " followed
                              // by that reason; otherwise it is the fixed channel-closed text.
                              if (c.session_end) return fmt::format("{}{}", SESSION_ENDED_PREFIX, *c.session_end);
                              return std::string(CHANNEL_CLOSED);
                          },
                          [](const TransferError::InvalidFile& f) { return fmt::format("invalid file: {}", f.text); },
                      },
                      e.value);
}

std::string display(const TransferError& e) { return format_transfer_error(e); }

std::shared_ptr<TransferHub> new_transfer_hub(std::filesystem::path download_dir) {
    return std::make_shared<TransferHub>(std::move(download_dir));
}

std::string row_file_name(std::string_view name) { return shown_text(name, MAX_ROW_NAME_CHARS); }

void transfer_list_add(std::vector<TransferEntry>& list, TransferEntry row) {
    row.filename = row_file_name(row.filename);
    list.push_back(std::move(row));
    drop_old_finished(list);
}

void transfer_list_push(TransferHub& hub, uint64_t transfer_id, std::string_view filename, uint64_t total,
                        TransferStatus status) {
    // The row starts at 0 bytes transferred and is always an incoming row; it is built before the
    // lock is taken.
    TransferEntry row{row_file_name(filename), std::move(status), transfer_id, 0, total, TransferDirection::Incoming};
    std::lock_guard lk(hub.mu);
    transfer_list_add(hub.state.transfers, std::move(row));
}

void transfer_list_update(std::vector<TransferEntry>& list, TransferDirection direction, uint64_t transfer_id,
                          uint64_t transferred, std::optional<TransferStatus> status,
                          std::optional<std::string> filename) {
    TransferEntry* row = find_row(list, direction, transfer_id);
    // An unknown id is ignored.
    if (!row) return;
    row->transferred = transferred;
    if (filename) row->filename = row_file_name(*filename);
    if (status) {
        row->status = std::move(*status);
        // Pruning happens only when the status changes, and it spares the row just updated.
        drop_old_finished(list, row);
    }
}

void transfer_list_finish(TransferHub& hub, uint64_t transfer_id, TransferStatus status) {
    std::lock_guard lk(hub.mu);
    forget_outgoing(hub.state, transfer_id);
    // Always targets the outgoing row and sets its transferred count to 0.
    transfer_list_update(hub.state.transfers, TransferDirection::Outgoing, transfer_id, 0, std::move(status));
}

void apply_file_ack(TransferHub& hub, uint64_t transfer_id, bool accepted, std::optional<std::string> error) {
    // The status is built before locking; a rejection without an error text reads "rejected by
    // receiver".
    TransferStatus status = accepted ? TransferStatus::completed()
                                     : TransferStatus::failed(error ? shown_text(*error) : REJECTED_BY_RECEIVER);
    std::lock_guard lk(hub.mu);
    // A transfer that already ended here (a failure while sending) keeps the
    // reason it ended with.
    if (!hub.state.active_outgoing.contains(transfer_id)) return;
    forget_outgoing(hub.state, transfer_id);
    TransferEntry* row = find_row(hub.state.transfers, TransferDirection::Outgoing, transfer_id);
    if (!row) return;
    // An accepted file is shown as fully transferred, whatever progress was reported before.
    if (accepted) row->transferred = row->total;
    row->status = std::move(status);
    drop_old_finished(hub.state.transfers, row);
}

std::vector<TransferEntry> transfer_list_snapshot(TransferHub& hub) {
    std::lock_guard lk(hub.mu);
    return hub.state.transfers;
}

void note_session_end(TransferHub& hub, std::string reason) {
    std::lock_guard lk(hub.mu);
    if (!hub.state.session_end) hub.state.session_end = std::move(reason);
}

TransferError channel_closed_error(TransferHub& hub) {
    std::lock_guard lk(hub.mu);
    return TransferError{TransferError::ChannelClosed{hub.state.session_end}};
}

void note_outgoing_written(TransferHub& hub, uint64_t transfer_id, uint64_t end) {
    std::lock_guard lk(hub.mu);
    TransferState& st = hub.state;
    // A file that was already answered or ended is no longer in active_outgoing, so late progress
    // does not touch its row.
    if (!st.active_outgoing.contains(transfer_id)) return;
    TransferEntry* row = find_row(st.transfers, TransferDirection::Outgoing, transfer_id);
    if (!row || row->status.kind != TransferStatus::Kind::InProgress) return;
    // Progress only grows and is clamped to the total. With total 100 and 40 recorded, end 120
    // gives 100 and marks the file Left, while end 30 keeps 40.
    row->transferred = std::max(row->transferred, std::min(end, row->total));
    if (end >= row->total) st.send_stages[transfer_id] = TransferState::SendStage::Left;
}

bool note_outgoing_handed(TransferHub& hub, uint64_t transfer_id) {
    std::lock_guard lk(hub.mu);
    TransferState& st = hub.state;
    if (!st.sends_ended) {
        // A file answered meanwhile has gone from active_outgoing for good.
        if (st.active_outgoing.contains(transfer_id)) {
            // try_emplace keeps an existing stage, so a file already marked Left is not set back
            // to Handed.
            st.send_stages.try_emplace(transfer_id, TransferState::SendStage::Handed);
        }
        return true;
    }
    // The end has judged every file that had left whole already.
    return !st.active_outgoing.contains(transfer_id);
}

EndedSends end_outgoing_sends(TransferHub& hub) {
    // The error text is built before locking because channel_closed_error takes hub.mu itself.
    EndedSends out{{}, {}, format_transfer_error(channel_closed_error(hub))};
    std::lock_guard lk(hub.mu);
    TransferState& st = hub.state;
    st.sends_ended = true;
    for (auto& row : st.transfers) {
        if (row.direction != TransferDirection::Outgoing || row.status.kind != TransferStatus::Kind::InProgress ||
            !st.active_outgoing.contains(row.transfer_id))
            continue;
        auto stage = st.send_stages.find(row.transfer_id);
        if (stage == st.send_stages.end()) continue;  // still being handed over: its send fails on its own
        // A file that left whole may have arrived, so it is marked unconfirmed and keeps its
        // progress. A file only handed over is marked cut off and its progress is reset to 0.
        if (stage->second == TransferState::SendStage::Left) {
            row.status = TransferStatus::unconfirmed(out.error);
            out.unconfirmed.push_back(row.filename);
        } else {
            row.status = TransferStatus::cut_off(out.error);
            row.transferred = 0;
            out.cut_off.push_back(row.filename);
        }
        // Each file judged here leaves active_outgoing, so a later ack, progress report or
        // handover check for it changes nothing.
        forget_outgoing(st, row.transfer_id);
    }
    // No row is spared, since several rows may have finished at once.
    drop_old_finished(st.transfers);
    return out;
}

void cancel_incoming_transfers(TransferHub& hub) {
    std::map<uint64_t, IncomingTransfer> taken;
    {
        std::lock_guard lk(hub.mu);
        taken.swap(hub.state.incoming);
        // Ids are recorded both for transfers that hold staging state and for in-progress rows.
        for (const auto& [id, transfer] : taken) hub.state.cancelled_incoming.insert(id);
        for (auto& row : hub.state.transfers) {
            if (row.direction == TransferDirection::Incoming && row.status.kind == TransferStatus::Kind::InProgress) {
                row.status = TransferStatus::failed(SESSION_CLOSED);
                hub.state.cancelled_incoming.insert(row.transfer_id);
            }
        }
        drop_old_finished(hub.state.transfers);
    }
    // `taken` goes out of scope here, after the lock: each transfer closes and
    // deletes its staging file.
}

Result<void, IoError> remove_partial_file(std::filesystem::path path) {
    std::error_code ec;
    // A file that does not exist gives false with no error code, and that counts as success.
    if (!std::filesystem::remove(path, ec) && ec) return Err{IoError::from_error_code(ec)};
    return Ok{};
}

std::filesystem::path received_files_dir() {
    std::optional<std::string> profile = sys::env_var("USERPROFILE");
    if (!profile) profile = sys::env_var("HOME");
    // Without a usable profile only the folder name is returned, a path relative to the current
    // directory.
    if (!profile || profile->empty()) return std::filesystem::path(RECEIVED_DIR_NAME);
    return downloads_received(sys::path_from_utf8(*profile));
}

std::filesystem::path received_dir_for(const std::optional<std::filesystem::path>& console_profile,
                                       const std::optional<std::filesystem::path>& base) {
    // Tried in order: the console user's Downloads folder, then `received` under base, then the
    // current process's profile.
    if (console_profile) return downloads_received(*console_profile);
    if (base) return *base / SERVICE_FALLBACK_DIR_NAME;
    return received_files_dir();
}

std::filesystem::path received_dir_for_console_user(const std::optional<std::filesystem::path>& base) {
    return received_dir_for(sys::console_user_profile_dir(), base);
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
    // A path with no file-name part, such as one ending in a separator, has no name text.
    if (!path.has_filename()) return std::nullopt;
#ifdef _WIN32
    const std::wstring w = path.filename().native();
    std::u16string_view units(reinterpret_cast<const char16_t*>(w.data()), w.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // A high surrogate must be followed by a low one. For example, D83D then DE00 is a valid
        // pair, while D83D followed by 0041, or a lone DC00, gives nullopt.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return utf16_to_utf8(units);
#else
    std::string name = path.filename().native();
    // On other platforms the raw bytes are returned only if they already form valid UTF-8.
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
#endif
}

std::filesystem::path join_path(const std::filesystem::path& folder, std::string name) {
    // The UTF-8 name is converted to a native path before it is appended to the folder.
    return folder / sys::path_from_utf8(name);
}

}  // namespace norva
