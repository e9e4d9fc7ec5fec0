// The host's shared control state: the temporary and unattended passwords,
// the relay status, the viewer of the running incoming session, the one
// approval that waits for the person at the host, the latest session's
// transfers and the means to send a file into the running session. One per
// hosting process, shared by the host loop, the approval handlers, the
// request handler and the pipe server; everyone reads it through
// host_status_snapshot.
//
// One lock guards the changing fields; it is held only to copy or replace
// them, never across a wait. Lock order: the window's UI state lock, then this
// one, then a transfer hub's list lock; never together with the storage lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "control/ipc_records.hpp"
#include "control/process_signals.hpp"
#include "session/host_session.hpp"
#include "session/transfer_hub.hpp"
#include "platform/storage.hpp"
#include "proto/session_messages.hpp"
#include "runtime/channel.hpp"

namespace norva {

// The decision an approval's waiter receives: the access granted, or nothing
// for a rejection.
using ApprovalReply = std::optional<AccessMode>;

struct PendingApproval {
    Key32 viewer_pubkey{};
    uint64_t request_id = 0;
    PeerId peer_id;
    rt::Sender<ApprovalReply> reply;  // one-shot: capacity 1, one decision
};

// How to send a file to the viewer of the running incoming session.
struct FileSendHandle {
    std::shared_ptr<TransferHub> hub;
    rt::Sender<SessionMessage> outbound;
};

// The fields behind the host state's lock.
struct HostStateFields {
    std::optional<PendingApproval> pending_approval;
    std::string temp_password;
    std::filesystem::path host_download_dir;
    std::optional<std::string> unattended_password_hash;
    RelayStatus relay_status = relay_status::Connecting{};
    std::optional<PeerId> active_viewer;
    bool viewer_admitted = false;  // the active viewer was let in (authenticated or approved)
    uint64_t next_request_id = 1;
    std::shared_ptr<TransferHub> transfer_hub;  // kept after its session ended
    std::optional<FileSendHandle> file_send;    // only while a session runs
    PeerId peer_id;
};

class HostState {
public:
    HostState(HostStateFields fields, std::shared_ptr<Storage> storage)
        : storage(std::move(storage)), fields_(std::move(fields)) {}
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    // Runs f on the locked fields and returns what it returns.
    template <class F>
    auto with_lock(F&& f) {
        std::lock_guard lk(mu_);
        return f(fields_);
    }

    // Set once before the state is shared (service only), read without the lock.
    std::shared_ptr<LaunchWorkerCallback> launch_worker;
    std::shared_ptr<ConfigUpdateCallback> config_update;
    const std::shared_ptr<Storage> storage;

private:
    std::mutex mu_;
    HostStateFields fields_;
};

// A new host state with a fresh temporary password (Crypto when the random
// source fails), the unattended hash unless it is blank, relay status
// Connecting and the current user's received-files folder.
Result<std::shared_ptr<HostState>, ProtocolError> host_state_new(PeerId peer_id,
                                                                 std::optional<std::string> unattended_password_hash,
                                                                 std::shared_ptr<Storage> storage);

// The host as the window shows it.
IpcHostStatus host_status_snapshot(HostState& state);

// Replaces the temporary password with a fresh one; Crypto, and the old one
// kept, when the random source fails.
Result<void, ProtocolError> host_state_regenerate_temp_password(HostState& state);

void host_state_set_relay_status(HostState& state, RelayStatus status);
// A new viewer (paired, not yet admitted), or none.
void host_state_set_active_viewer(HostState& state, std::optional<PeerId> viewer);
// The active viewer has been let in: authenticated, or approved by the
// person. Nothing changes without an active viewer.
void host_state_set_viewer_admitted(HostState& state);
// A new incoming session: its hub becomes the listed one and files can be sent to it.
void host_state_attach_session(HostState& state, std::shared_ptr<TransferHub> hub,
                               rt::Sender<SessionMessage> outbound);
// The session ended: no more file sending; its transfers stay listed.
void host_state_clear_session_sender(HostState& state);
// Another user came to the console: what the sessions of the one before
// left in the state goes (the transfers listed, the folder shown, and the
// means to send a file into a session still ending), and `folder`, where the
// newcomer's files would go, is shown instead.
void host_state_forget_transfers(HostState& state, std::filesystem::path folder);
// The user the running session follows left the console: its viewer and the
// approval waiting for the person at the host go, and that approval's waiter
// is answered with a rejection.
void host_state_forget_viewer(HostState& state);
HostAuthSettings host_state_auth_settings(HostState& state);

// Publishes a new pending approval (an older one is answered with a
// rejection) and gives its request id and the receiving end of its answer.
std::pair<uint64_t, rt::Receiver<ApprovalReply>> host_state_publish_approval(HostState& state, PeerId peer_id,
                                                                              const Key32& viewer_pubkey);
// Withdraws the pending approval if it still has this request id.
void host_state_clear_approval(HostState& state, uint64_t request_id);

}  // namespace norva
