/*
 * Implements the HostState operations, each taking the single lock through with_lock only long
 * enough to read, copy or swap fields. Handles removed from the fields (the transfer hub, the
 * file-send handle, a pending approval) are moved into locals declared before the lock, so they
 * are destroyed after it is released. An approval is a capacity-1 channel tagged with a request id
 * from a counter. Publishing rejects and replaces any older approval, and clearing removes an
 * approval only while its id still matches.
 */
#include "control/host_state.hpp"

#include <limits>

#include "platform/storage_sys.hpp"
#include "proto/password.hpp"

namespace norva {

Result<std::shared_ptr<HostState>, ProtocolError> host_state_new(PeerId peer_id,
                                                                 std::optional<std::string> unattended_password_hash,
                                                                 std::shared_ptr<Storage> storage) {
    // The password is made before any state exists, so a random-source failure returns its error
    // and no state is built.
    auto password = generate_temp_password();
    if (!password) return Err{std::move(password).error()};
    HostStateFields fields;
    fields.temp_password = std::move(*password);
    fields.unattended_password_hash = non_blank_string(std::move(unattended_password_hash));
    fields.host_download_dir = received_files_dir();
    fields.peer_id = peer_id;
    return std::make_shared<HostState>(std::move(fields), std::move(storage));
}

IpcHostStatus host_status_snapshot(HostState& state) {
    return state.with_lock([](HostStateFields& f) {
        IpcHostStatus s;
        s.peer_id = f.peer_id;
        s.relay_status = f.relay_status;
        s.temp_password = f.temp_password;
        s.has_unattended_password = f.unattended_password_hash.has_value();
        s.in_session = f.active_viewer.has_value();
        s.active_viewer = f.active_viewer;
        // Reported only together with an active viewer, so a flag left from an earlier viewer
        // never shows.
        s.viewer_admitted = f.active_viewer && f.viewer_admitted;
        if (f.pending_approval) {
            s.pending_approval =
                IpcApprovalPrompt{f.pending_approval->request_id, f.pending_approval->peer_id,
                                  f.pending_approval->viewer_pubkey};
        }
        s.host_download_dir = sys::path_to_utf8(f.host_download_dir);
        if (f.transfer_hub) {
            // The hub's list lock is taken while the host lock is held, the nesting that the
            // header's lock order allows.
            for (auto& e : transfer_list_snapshot(*f.transfer_hub)) {
                s.host_transfers.push_back(IpcTransferEntry{e.transfer_id, e.direction, std::move(e.filename),
                                                            e.transferred, e.total, std::move(e.status)});
            }
        }
        return s;
    });
}

Result<void, ProtocolError> host_state_regenerate_temp_password(HostState& state) {
    // Generated before locking; on failure the old password is never touched.
    auto password = generate_temp_password();
    if (!password) return Err{std::move(password).error()};
    state.with_lock([&](HostStateFields& f) { f.temp_password = std::move(*password); });
    return Ok{};
}

void host_state_set_relay_status(HostState& state, RelayStatus status) {
    state.with_lock([&](HostStateFields& f) { f.relay_status = std::move(status); });
}

void host_state_set_active_viewer(HostState& state, std::optional<PeerId> viewer) {
    state.with_lock([&](HostStateFields& f) {
        f.active_viewer = viewer;
        // Any new viewer, or none, starts as not admitted.
        f.viewer_admitted = false;
    });
}

void host_state_set_viewer_admitted(HostState& state) {
    // Without an active viewer the flag is set to false, not left as it was.
    state.with_lock([](HostStateFields& f) { f.viewer_admitted = f.active_viewer.has_value(); });
}

void host_state_attach_session(HostState& state, std::shared_ptr<TransferHub> hub,
                               rt::Sender<SessionMessage> outbound) {
    // The handles replaced here are released after the lock.
    std::shared_ptr<TransferHub> old_hub;
    std::optional<FileSendHandle> old_send;
    state.with_lock([&](HostStateFields& f) {
        // The shown download folder follows the newly attached hub.
        f.host_download_dir = hub->download_dir;
        old_hub = std::exchange(f.transfer_hub, hub);
        old_send = std::exchange(f.file_send, FileSendHandle{std::move(hub), std::move(outbound)});
    });
}

void host_state_clear_session_sender(HostState& state) {
    std::optional<FileSendHandle> old_send;
    state.with_lock([&](HostStateFields& f) { old_send = std::exchange(f.file_send, std::nullopt); });
}

void host_state_forget_transfers(HostState& state, std::filesystem::path folder) {
    // Released after the lock.
    std::shared_ptr<TransferHub> old_hub;
    std::optional<FileSendHandle> old_send;
    state.with_lock([&](HostStateFields& f) {
        f.host_download_dir = std::move(folder);
        old_hub = std::exchange(f.transfer_hub, nullptr);
        // Both are dropped, so a session still ending can no longer be sent files from here.
        old_send = std::exchange(f.file_send, std::nullopt);
    });
}

void host_state_forget_viewer(HostState& state) {
    // Answered and released after the lock.
    std::optional<PendingApproval> pending;
    state.with_lock([&](HostStateFields& f) {
        f.active_viewer.reset();
        f.viewer_admitted = false;
        pending = std::exchange(f.pending_approval, std::nullopt);
    });
    // The rejection is sent after the lock; if the waiter has already gone, try_send fails and
    // that is ignored.
    if (pending) (void)pending->reply.try_send(ApprovalReply{});  // a gone waiter is ignored
}

HostAuthSettings host_state_auth_settings(HostState& state) {
    return state.with_lock([](HostStateFields& f) {
        return HostAuthSettings{f.temp_password, f.unattended_password_hash, true};
    });
}

std::pair<uint64_t, rt::Receiver<ApprovalReply>> host_state_publish_approval(HostState& state, PeerId peer_id,
                                                                              const Key32& viewer_pubkey) {
    // Capacity 1 lets the single decision be stored without a receiver waiting, so try_send under
    // the lock does not wait.
    auto [reply, answer] = rt::make_channel<ApprovalReply>(1);
    std::optional<PendingApproval> older;
    const uint64_t id = state.with_lock([&](HostStateFields& f) {
        older = std::exchange(f.pending_approval, std::nullopt);
        // The older waiter is rejected inside the lock, before its slot is taken by the new
        // request.
        if (older) (void)older->reply.try_send(ApprovalReply{});  // rejected; a gone waiter is ignored
        const uint64_t request_id = f.next_request_id;
        // The counter stops at the maximum instead of wrapping: with next_request_id at the
        // maximum, that value is returned and stays next, so 0 is never handed out.
        if (f.next_request_id < std::numeric_limits<uint64_t>::max()) ++f.next_request_id;
        f.pending_approval = PendingApproval{viewer_pubkey, request_id, peer_id, std::move(reply)};
        return request_id;
    });
    return {id, std::move(answer)};
}

void host_state_clear_approval(HostState& state, uint64_t request_id) {
    std::optional<PendingApproval> cleared;
    state.with_lock([&](HostStateFields& f) {
        // Matching the id keeps a withdrawal for an old request from removing a newer one
        // published in its place.
        if (f.pending_approval && f.pending_approval->request_id == request_id) {
            cleared = std::exchange(f.pending_approval, std::nullopt);
        }
    });
}

}  // namespace norva
