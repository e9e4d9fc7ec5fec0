// The file-transfer state of one session side and the folders received files
// go to.
//
// Each side of a session keeps one TransferHub, shared (std::shared_ptr) by
// the session's file tasks and the status readers: the folder where files
// from the peer land, the list of transfers shown to the user (both
// directions; rows are appended, and only the newest finished rows are kept),
// the incoming files in progress and two id sets. send_file (file_send.hpp) and file_transfer_engine
// (file_receive.hpp) change it; everyone else only copies the list with
// transfer_list_snapshot.
//
//   auto hub = new_transfer_hub(received_files_dir());
//   ...                                  // file tasks run
//   cancel_incoming_transfers(*hub);     // after the session's file task stopped
//
// One mutex guards TransferState; it is held only for short sections that
// neither wait nor touch the disk.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file_sys.hpp"
#include "proto/error.hpp"
#include "runtime/result.hpp"
#include "runtime/wait.hpp"
#include "session/sha256.hpp"

namespace norva {

// The largest file sent or accepted: 16 GiB.
inline constexpr uint64_t MAX_TRANSFER_SIZE = 17179869184;
// The largest FileChunk payload, and the size of the sender's read buffer.
inline constexpr std::size_t MAX_CHUNK_LEN = 65536;

// Rows of finished transfers (completed or failed) the list keeps, the
// newest; a row of a transfer in progress is always kept.
inline constexpr std::size_t MAX_FINISHED_TRANSFER_ROWS = 100;
// Characters of a file name a row keeps: a longer name is cut to this many,
// the last being "…".
inline constexpr std::size_t MAX_ROW_NAME_CHARS = 255;
// Incoming files in progress at once per session side; a further offer is
// refused.
inline constexpr std::size_t MAX_INCOMING_TRANSFERS = 16;
// Outgoing files that stream at once per session side; the others wait their
// turn, in the order they were asked for, and start as earlier ones finish
// streaming. Half the peer's bound, so that files its engine has not yet
// finished do not make it refuse new ones.
inline constexpr std::size_t MAX_STREAMING_SENDS = 8;

// Name of the received-files folder under the user's Downloads folder.
inline constexpr const char* RECEIVED_DIR_NAME = "norva-received";

enum class TransferDirection : uint8_t {
    Outgoing = 0,  // this side sends
    Incoming = 1,  // this side receives
};

// Unconfirmed: an outgoing file that left whole, but whose session ended
// before the peer confirmed it; it may well be there. CutOff: an outgoing
// file that failed because this side's session ended (its file channel
// closed) before it left whole; it is shown as failed, and told apart from a
// failure the peer reported, whatever its words.
struct TransferStatus {
    enum class Kind : uint8_t { InProgress, Completed, Failed, Unconfirmed, CutOff };
    Kind kind = Kind::InProgress;
    std::string error;  // the reason shown to the user; Failed, Unconfirmed and CutOff only

    static TransferStatus in_progress() { return {}; }
    static TransferStatus completed() { return {Kind::Completed, {}}; }
    static TransferStatus failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
    static TransferStatus unconfirmed(std::string reason) { return {Kind::Unconfirmed, std::move(reason)}; }
    static TransferStatus cut_off(std::string reason) { return {Kind::CutOff, std::move(reason)}; }
    // Whether the kind carries a reason (`error`).
    bool has_reason() const noexcept { return kind != Kind::InProgress && kind != Kind::Completed; }
    bool operator==(const TransferStatus&) const = default;
};

// The kind's name ("InProgress", "Failed", ...), as the window's IPC and
// debug texts spell it.
constexpr std::string_view transfer_status_name(TransferStatus::Kind kind) {
    switch (kind) {
        case TransferStatus::Kind::InProgress: return "InProgress";
        case TransferStatus::Kind::Completed: return "Completed";
        case TransferStatus::Kind::Failed: return "Failed";
        case TransferStatus::Kind::Unconfirmed: return "Unconfirmed";
        case TransferStatus::Kind::CutOff: return "CutOff";
    }
    return "?";
}

// One row of the transfer list.
struct TransferEntry {
    std::string filename;  // incoming rows: the final file's name once known
    TransferStatus status;
    uint64_t transfer_id = 0;  // chosen by the sender; with `direction` it names the row
    uint64_t transferred = 0;
    uint64_t total = 0;
    TransferDirection direction = TransferDirection::Incoming;
    bool operator==(const TransferEntry&) const = default;
};

// Owns a staging file: deletes it when dropped unless kept. Whatever drops an
// incoming transfer (a failure, the end of a session, an engine call that is
// stopped half-way, the hub going away) so leaves no partial file behind. It
// deletes through what it kept when the file was made (sys::FileDeleter),
// never by name, so it may run on any thread, as anyone.
class StagingCleanup {
public:
    StagingCleanup() = default;
    explicit StagingCleanup(sys::FileDeleter deleter) : deleter_(std::move(deleter)) {}
    StagingCleanup(StagingCleanup&&) noexcept = default;
    StagingCleanup& operator=(StagingCleanup&& o) noexcept;
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;
    ~StagingCleanup() { remove(); }
    // Deletes the file now; a failure is ignored.
    void remove() noexcept { (void)deleter_.remove(); }
    // The file has been moved into place: nothing left to do.
    void disarm() noexcept { deleter_.release(); }

private:
    sys::FileDeleter deleter_;
};

// One accepted incoming file.
struct IncomingTransfer {
    StagingCleanup cleanup;  // first: runs after `file` is closed
    std::string filename;    // validated name from the offer
    std::filesystem::path destination;
    std::filesystem::path staging_path;
    uint64_t expected_size = 0;
    std::array<uint8_t, 32> expected_sha256{};
    uint64_t received = 0;
    Sha256 hasher;
    std::optional<sys::FileHandle> file;  // open staging file; none once closed
    // When the offer was accepted or the latest chunk was stored.
    std::chrono::steady_clock::time_point last_chunk = std::chrono::steady_clock::now();
};

// Everything behind the hub's lock.
struct TransferState {
    std::vector<TransferEntry> transfers;
    std::map<uint64_t, IncomingTransfer> incoming;
    std::set<uint64_t> cancelled_incoming;
    std::set<uint64_t> active_outgoing;
    // How far the outgoing files in active_outgoing that are past streaming
    // have gone: every message handed to the session, or the last byte taken
    // by the link (which may come first).
    enum class SendStage : uint8_t { Handed, Left };
    std::map<uint64_t, SendStage> send_stages;
    // The session's end has judged the outgoing files (end_outgoing_sends).
    bool sends_ended = false;
    // Outgoing files waiting for their turn to stream, by ticket, oldest
    // first, and the number streaming now (see file_send.hpp).
    std::deque<uint64_t> send_line;
    std::size_t sends_streaming = 0;
    uint64_t next_send_ticket = 1;
    // Why the hub's session ended, once noted (note_session_end).
    std::optional<std::string> session_end;
};

class TransferHub {
public:
    explicit TransferHub(std::filesystem::path download_dir) : download_dir(std::move(download_dir)) {}
    TransferHub(const TransferHub&) = delete;
    TransferHub& operator=(const TransferHub&) = delete;
    // Closes and deletes every staging file still registered.
    ~TransferHub();

    const std::filesystem::path download_dir;
    std::atomic<uint64_t> next_fallback_id{1};
    std::mutex mu;
    TransferState state;  // guarded by mu
    rt::WaitQueue send_turns;  // sends waiting for their turn; with mu
};

// Error of send_file and file_transfer_engine.
struct TransferError {
    // The session's file channel closed; with the reason the session ended
    // for, when that was noted: "session ended: {}".
    struct ChannelClosed {
        std::optional<std::string> session_end;
        bool operator==(const ChannelClosed&) const = default;
    };
    struct InvalidFile {
        std::string text;
        bool operator==(const InvalidFile&) const = default;
    };
    std::variant<IoError, ProtocolError, ChannelClosed, InvalidFile> value;
    // A send's failure after its row was listed: the row shows it as Failed.
    bool listed = false;
};

std::string format_transfer_error(const TransferError& e);
std::string display(const TransferError& e);

// A new hub for `download_dir` (no folder is created).
std::shared_ptr<TransferHub> new_transfer_hub(std::filesystem::path download_dir);

// The name as a row shows it (shown_text): at most MAX_ROW_NAME_CHARS
// characters, none that controls or reorders the text. The file itself keeps
// its name.
std::string row_file_name(std::string_view name);

// With the hub's lock held: appends `row` (its name as row_file_name gives
// it), then drops the oldest finished rows beyond MAX_FINISHED_TRANSFER_ROWS.
void transfer_list_add(std::vector<TransferEntry>& list, TransferEntry row);

// Appends an Incoming row with nothing transferred yet.
void transfer_list_push(TransferHub& hub, uint64_t transfer_id, std::string_view filename, uint64_t total,
                        TransferStatus status);

// With the hub's lock held: sets `transferred` of the newest row with this
// direction and id, and its status and name when given. No row: no change.
// A row that finishes may push the oldest finished row out.
void transfer_list_update(std::vector<TransferEntry>& list, TransferDirection direction, uint64_t transfer_id,
                          uint64_t transferred, std::optional<TransferStatus> status = std::nullopt,
                          std::optional<std::string> filename = std::nullopt);

// Ends an outgoing transfer early: out of active_outgoing, row reset to 0
// bytes with `status`.
void transfer_list_finish(TransferHub& hub, uint64_t transfer_id, TransferStatus status);

// Applies the peer's FileAck to the newest Outgoing row with this id, while
// the id is in active_outgoing: a row that ended here early keeps its reason.
// The peer's reason is shown as shown_text gives it.
void apply_file_ack(TransferHub& hub, uint64_t transfer_id, bool accepted, std::optional<std::string> error);

// A copy of the list, oldest row first.
std::vector<TransferEntry> transfer_list_snapshot(TransferHub& hub);

// Notes why the hub's session ended, before its file channels close: a send
// that then finds its channel closed fails with that reason. The first
// reason stays.
void note_session_end(TransferHub& hub, std::string reason);

// The error of a send whose channel closed: the session's end reason when it
// was noted.
TransferError channel_closed_error(TransferHub& hub);

// The link has written the outgoing file `transfer_id` up to `end` (0 for
// its offer): the row's progress shows it, and the file has left whole once
// `end` reaches its size. Only a file still in progress moves.
void note_outgoing_written(TransferHub& hub, uint64_t transfer_id, uint64_t end);

// Every message of the outgoing file `transfer_id` has been handed to the
// session. False when the session's end judged the sends first and the file
// had not left whole: its send is cut off.
bool note_outgoing_handed(TransferHub& hub, uint64_t transfer_id);

// The session has ended and its link writes nothing more (finish_link):
// every outgoing file that left whole and that the peer had not confirmed
// will never be confirmed, though it may have arrived: its row becomes
// Unconfirmed. Every file that was handed whole to the session but whose
// bytes had not all left is cut off: its row becomes CutOff, with 0 bytes.
// Both get the error of a send whose channel closed (channel_closed_error)
// and leave active_outgoing. A file still being handed over is left to its
// send, which fails as its channel closes. Their names, oldest first, and
// that error's text.
struct EndedSends {
    std::vector<std::string> unconfirmed;
    std::vector<std::string> cut_off;
    std::string error;
};
EndedSends end_outgoing_sends(TransferHub& hub);

// The session has ended: every unfinished incoming file fails with "session
// closed" and its staging file is deleted; an id whose message is still being
// handled is remembered in cancelled_incoming.
void cancel_incoming_transfers(TransferHub& hub);

// Deletes whatever is at `path`, by name: for a step that runs with the
// rights of the folder's owner. A staging file made earlier is deleted
// through its StagingCleanup instead.
Result<void, IoError> remove_partial_file(std::filesystem::path path);

// The current user's received-files folder: USERPROFILE (or, only when that
// is not set at all, HOME) + "Downloads" + "norva-received"; the relative
// "norva-received" when the variable read is empty or neither is set.
std::filesystem::path received_files_dir();

// The received-files folder of the user at the physical console; when there
// is none, `base` + "received", or received_files_dir() without a base.
std::filesystem::path received_dir_for_console_user(const std::optional<std::filesystem::path>& base);
// The same for the console user whose profile folder is `console_profile`
// (none: nobody is logged on at the console).
std::filesystem::path received_dir_for(const std::optional<std::filesystem::path>& console_profile,
                                       const std::optional<std::filesystem::path>& base);

// The last component of `path` as UTF-8, or nothing when there is none or it
// is not valid text.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// `folder` with `name` (UTF-8) as one more component.
std::filesystem::path join_path(const std::filesystem::path& folder, std::string name);

}  // namespace norva
