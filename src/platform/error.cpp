#include "platform/error.hpp"

namespace norva {

std::string display(const PlatformError& e) {
    using K = PlatformError::Kind;
    switch (e.kind()) {
        case K::ElevatedTarget: return "target window is elevated (UIPI blocked input)";
        case K::Unsupported: return fmt::format("unsupported platform operation: {}", e.text());
        case K::InvalidMonitor: return fmt::format("invalid monitor index: {}", e.monitor_index());
        case K::Capture: return fmt::format("screen capture error: {}", e.text());
        case K::Input: return fmt::format("input injection error: {}", e.text());
        case K::Clipboard: return fmt::format("clipboard error: {}", e.text());
        case K::Storage: return fmt::format("storage error: {}", e.text());
        case K::Io: return fmt::format("I/O error: {}", e.text());
        case K::Protocol: return fmt::format("protocol error: {}", display(e.protocol_error()));
    }
    return "platform error";
}

PlatformError io_error_to_platform_error(IoError e) { return PlatformError::io(std::move(e.message)); }

}  // namespace norva
