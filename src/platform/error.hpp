// The platform layer's error type.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "proto/error.hpp"

namespace norva {

class PlatformError {
public:
    enum class Kind : uint8_t { ElevatedTarget, Unsupported, InvalidMonitor, Capture, Input, Clipboard, Storage, Io, Protocol };

    static PlatformError elevated_target() { return PlatformError(Kind::ElevatedTarget, {}); }
    static PlatformError unsupported(std::string t) { return PlatformError(Kind::Unsupported, std::move(t)); }
    static PlatformError invalid_monitor(size_t index) {
        PlatformError e(Kind::InvalidMonitor, {});
        e.index_ = index;
        return e;
    }
    static PlatformError capture(std::string t) { return PlatformError(Kind::Capture, std::move(t)); }
    static PlatformError input(std::string t) { return PlatformError(Kind::Input, std::move(t)); }
    static PlatformError clipboard(std::string t) { return PlatformError(Kind::Clipboard, std::move(t)); }
    static PlatformError storage(std::string t) { return PlatformError(Kind::Storage, std::move(t)); }
    static PlatformError io(std::string t) { return PlatformError(Kind::Io, std::move(t)); }
    static PlatformError protocol(ProtocolError e) {
        PlatformError p(Kind::Protocol, {});
        p.protocol_ = std::move(e);
        return p;
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    size_t monitor_index() const { return index_; }
    const ProtocolError& protocol_error() const { return protocol_; }

    bool operator==(const PlatformError&) const = default;

private:
    PlatformError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}

    Kind kind_;
    std::string text_;
    size_t index_ = 0;
    ProtocolError protocol_ = ProtocolError::crypto();
};

// The display text users see.
std::string display(const PlatformError& e);
// Io carrying the I/O error's display text, e.g. "... (os error 5)".
PlatformError io_error_to_platform_error(IoError e);
// Io for the OS error code of the target (errno, or a Win32 code on Windows).
inline PlatformError os_error_to_platform_error(int code) { return io_error_to_platform_error(IoError::from_os(code)); }

}  // namespace norva
