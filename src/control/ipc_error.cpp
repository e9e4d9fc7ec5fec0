/*
 * Turns an IpcError into the one-line text shown to a person. Each kind gets its own prefix before
 * the carried text, except FrameTooLarge, which shows the refused length in bytes.
 */
#include "control/ipc_error.hpp"

#include <fmt/format.h>

namespace norva {

std::string display(const IpcError& e) {
    switch (e.kind()) {
        case IpcError::Kind::Io: return fmt::format("IPC I/O error: {}", e.text());
        case IpcError::Kind::Codec: return fmt::format("IPC codec error: {}", e.text());
        case IpcError::Kind::MalformedWorkerFrame: return fmt::format("malformed worker frame: {}", e.text());
        case IpcError::Kind::FrameTooLarge: return fmt::format("IPC frame too large: {} bytes", e.frame_len());
        case IpcError::Kind::Service: return fmt::format("service error: {}", e.text());
        case IpcError::Kind::UnexpectedResponse: return fmt::format("unexpected IPC response: {}", e.text());
    }
    // Reached only for a Kind value outside the six listed, such as one cast from a raw byte.
    return "IPC error";
}

}  // namespace norva
