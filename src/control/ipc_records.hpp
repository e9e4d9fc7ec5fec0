// The records the window and a host exchange: requests, answers and the host
// status, and IpcError, the one error type of both named pipes.
//
// Every record lists its fields once (NORVA_WIRE_RECORD), in declared order;
// equality, the debug text and the JSON form (ipc_json.hpp) all follow from
// that list. A variant alternative without fields is a bare name, one with a
// single unnamed payload a newtype, the rest records with named fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session/transfer_hub.hpp"
#include "proto/error.hpp"
#include "proto/peer_id.hpp"
#include "proto/relay_messages.hpp"
#include "proto/wire.hpp"

namespace norva {

NORVA_WIRE_ENUM(ApprovalDecision, AcceptFullControl, AcceptViewOnly, Reject)

namespace relay_status {
struct Disconnected {
    NORVA_WIRE_RECORD(Disconnected)
};
struct Connecting {
    NORVA_WIRE_RECORD(Connecting)
};
struct Connected {
    NORVA_WIRE_RECORD(Connected)
};
struct Error {
    std::string text;
    NORVA_WIRE_NEWTYPE(Error, text)
};
}  // namespace relay_status

// The state of the host's relay registration.
using RelayStatus =
    std::variant<relay_status::Disconnected, relay_status::Connecting, relay_status::Connected, relay_status::Error>;

// The relay settings a settings update carries.
struct IpcServerConfig {
    std::string server_addr;
    std::optional<std::string> cert_sha256;  // absent: no pin
    std::string network_key;
    bool allow_insecure_dev = false;
    NORVA_WIRE_RECORD(IpcServerConfig, server_addr, cert_sha256, network_key, allow_insecure_dev)
};

// The approval that waits for the person at the host.
struct IpcApprovalPrompt {
    uint64_t request_id = 0;
    PeerId peer_id;
    Key32 peer_pubkey{};
    NORVA_WIRE_RECORD(IpcApprovalPrompt, request_id, peer_id, peer_pubkey)
};

// One row of a transfer list.
struct IpcTransferEntry {
    uint64_t transfer_id = 0;
    TransferDirection direction = TransferDirection::Outgoing;
    std::string filename;
    uint64_t transferred = 0;
    uint64_t total = 0;
    TransferStatus status;
    NORVA_WIRE_RECORD(IpcTransferEntry, transfer_id, direction, filename, transferred, total, status)
};

// The host as the window shows it.
struct IpcHostStatus {
    PeerId peer_id;
    RelayStatus relay_status = relay_status::Connecting{};
    std::string temp_password;
    bool has_unattended_password = false;
    bool in_session = false;
    std::optional<PeerId> active_viewer;
    std::optional<IpcApprovalPrompt> pending_approval;
    std::string host_download_dir;
    std::vector<IpcTransferEntry> host_transfers;
    // Whether the session's viewer has been let in (authenticated, or
    // approved by the person); a viewer only paired, or waiting for
    // approval, has not. Always written; a status without it (from a service
    // that does not tell) counts as not let in.
    std::optional<bool> viewer_admitted;
    NORVA_WIRE_RECORD(IpcHostStatus, peer_id, relay_status, temp_password, has_unattended_password, in_session,
                      active_viewer, pending_approval, host_download_dir, host_transfers, viewer_admitted)
};

namespace ipc_request {
struct GetStatus {
    NORVA_WIRE_RECORD(GetStatus)
};
struct RegenerateTempPassword {
    NORVA_WIRE_RECORD(RegenerateTempPassword)
};
struct SetUnattendedPassword {
    std::string password_hash;  // Argon2id PHC string
    NORVA_WIRE_RECORD(SetUnattendedPassword, password_hash)
};
struct RespondApproval {
    uint64_t request_id = 0;
    ApprovalDecision decision = ApprovalDecision::Reject;
    NORVA_WIRE_RECORD(RespondApproval, request_id, decision)
};
struct SendHostFile {
    std::string path;
    NORVA_WIRE_RECORD(SendHostFile, path)
};
struct UpdateServerConfig {
    IpcServerConfig config;
    NORVA_WIRE_NEWTYPE(UpdateServerConfig, config)
};
struct LaunchSessionWorker {
    std::string desktop;
    NORVA_WIRE_RECORD(LaunchSessionWorker, desktop)
};
}  // namespace ipc_request

using IpcRequest = std::variant<ipc_request::GetStatus, ipc_request::RegenerateTempPassword,
                                ipc_request::SetUnattendedPassword, ipc_request::RespondApproval,
                                ipc_request::SendHostFile, ipc_request::UpdateServerConfig,
                                ipc_request::LaunchSessionWorker>;

namespace ipc_response {
struct Status {
    IpcHostStatus status;
    NORVA_WIRE_NEWTYPE(Status, status)
};
struct Ok {
    NORVA_WIRE_RECORD(Ok)
};
struct WorkerSpawned {
    uint32_t pid = 0;
    NORVA_WIRE_RECORD(WorkerSpawned, pid)
};
struct Error {
    std::string text;
    NORVA_WIRE_NEWTYPE(Error, text)
};
}  // namespace ipc_response

using IpcResponse =
    std::variant<ipc_response::Status, ipc_response::Ok, ipc_response::WorkerSpawned, ipc_response::Error>;

// The debug text of a response ("WorkerSpawned { pid: 4242 }"); the temporary
// password inside a status is masked.
std::string ipc_response_debug(const IpcResponse& response);
// The same for a request.
std::string ipc_request_debug(const IpcRequest& request);

// The error of every pipe operation.
class IpcError {
public:
    enum class Kind : uint8_t { Io, Codec, MalformedWorkerFrame, FrameTooLarge, Service, UnexpectedResponse };

    static IpcError io(IoError e) {
        IpcError r(Kind::Io, {});
        r.io_ = std::move(e);
        return r;
    }
    static IpcError codec(std::string text) { return IpcError(Kind::Codec, std::move(text)); }
    static IpcError malformed_worker_frame(std::string text) {
        return IpcError(Kind::MalformedWorkerFrame, std::move(text));
    }
    static IpcError frame_too_large(uint64_t length) {
        IpcError r(Kind::FrameTooLarge, {});
        r.length_ = length;
        return r;
    }
    static IpcError service(std::string text) { return IpcError(Kind::Service, std::move(text)); }
    static IpcError unexpected_response(std::string debug_text) {
        return IpcError(Kind::UnexpectedResponse, std::move(debug_text));
    }

    Kind kind() const { return kind_; }
    // Io only.
    const IoError& io_error() const { return io_; }
    // The payload text of the other kinds.
    const std::string& text() const { return text_; }
    // FrameTooLarge only.
    uint64_t length() const { return length_; }

private:
    IpcError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}

    Kind kind_;
    IoError io_;
    std::string text_;
    uint64_t length_ = 0;
};

std::string display(const IpcError& e);

}  // namespace norva

namespace norva::wire {

template <>
struct Codec<TransferDirection> {
    static void debug(std::string& out, TransferDirection v) {
        out += v == TransferDirection::Outgoing ? "Outgoing" : "Incoming";
    }
};

template <>
struct Codec<TransferStatus> {
    static void debug(std::string& out, const TransferStatus& v);
};

}  // namespace norva::wire
