/*
 * Builds the debug texts of requests and responses, with the temporary password of a Status answer
 * masked. Also gives the display text of IpcError and the debug form of a transfer status.
 */
#include "control/ipc_records.hpp"

#include <fmt/format.h>

namespace norva {

namespace {
// What a debug text shows in place of the temporary password.
constexpr std::string_view MASKED_PASSWORD = "********";
}  // namespace

std::string ipc_response_debug(const IpcResponse& response) {
    if (const auto* status = std::get_if<ipc_response::Status>(&response)) {
        // The status is copied so the caller's response keeps its real password; only the copy is
        // masked.
        ipc_response::Status masked = *status;
        masked.status.temp_password = std::string(MASKED_PASSWORD);
        return wire::debug_string(IpcResponse{std::move(masked)});
    }
    return wire::debug_string(response);
}

std::string ipc_request_debug(const IpcRequest& request) { return wire::debug_string(request); }

std::string display(const IpcError& e) {
    switch (e.kind()) {
        case IpcError::Kind::Io: return fmt::format("IPC I/O error: {}", e.io_error().message);
        case IpcError::Kind::Codec: return fmt::format("IPC codec error: {}", e.text());
        case IpcError::Kind::MalformedWorkerFrame: return fmt::format("malformed worker frame: {}", e.text());
        // FrameTooLarge carries no text, so its refused length is shown instead.
        case IpcError::Kind::FrameTooLarge: return fmt::format("IPC frame too large: {} bytes", e.length());
        case IpcError::Kind::Service: return fmt::format("service error: {}", e.text());
        case IpcError::Kind::UnexpectedResponse: return fmt::format("unexpected IPC response: {}", e.text());
    }
    return "IPC error";
}

}  // namespace norva

namespace norva::wire {

void Codec<TransferStatus>::debug(std::string& out, const TransferStatus& v) {
    out += transfer_status_name(v.kind);
    // A status with a reason prints as Name(reason), with the reason written through debug_text;
    // one without a reason prints just its name, e.g. Completed.
    if (!v.has_reason()) return;
    out += "(";
    debug_text(out, v.error);
    out += ")";
}

}  // namespace norva::wire
