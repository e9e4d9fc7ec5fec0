// The protocol core's error type and the I/O errors it wraps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "proto/display.hpp"

namespace norva {

inline constexpr uint64_t MAX_FRAME_LEN = 16777216;

// Kinds of system I/O failure, in declared order.
enum class IoErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutputError,
    Other,
    Uncategorized,
};
inline constexpr int IO_ERROR_KIND_COUNT = 44;

// The kind's name as printed in error texts ("UnexpectedEof").
std::string_view io_error_kind_name(IoErrorKind kind);
// A short description of the kind, the text of an error that has only a kind.
std::string_view io_error_kind_description(IoErrorKind kind);

// Kind of an errno value of the target's C library.
IoErrorKind io_kind_from_errno(int code);
// Kind of a Win32 or Winsock error code (the numbers are the same on every target).
IoErrorKind io_kind_from_win32(uint32_t code);

// A system I/O error: a kind and its own text.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // An error reported by the operating system: "{system message} (os error {code})".
    // On Windows `code` is a Win32/Winsock code, elsewhere an errno value.
    static IoError from_os(int code);
    // An errno value of the C library, on every target.
    static IoError from_errno(int code);
    // An error created with a message of its own.
    static IoError custom(IoErrorKind kind, std::string message);
    // An error that has only a kind; its text is the kind's description.
    static IoError from_kind(IoErrorKind kind);
    // A std::error_code as Asio and the standard library report them.
    static IoError from_error_code(const std::error_code& ec);
};

// The system's message for an OS error code (strerror, or FormatMessage on Windows).
std::string os_error_message(int code);

class ProtocolError {
public:
    enum class Kind : uint8_t {
        UnsupportedVersion,
        FrameTooLarge,
        InvalidPeerId,
        InvalidSignature,
        Crypto,
        PasswordHash,
        InvalidFilename,
        Codec,
        Io,
    };

    static ProtocolError unsupported_version(uint16_t version) {
        return ProtocolError(Kind::UnsupportedVersion, version, {});
    }
    static ProtocolError frame_too_large(uint64_t len) { return ProtocolError(Kind::FrameTooLarge, len, {}); }
    static ProtocolError invalid_peer_id(std::string input) {
        return ProtocolError(Kind::InvalidPeerId, 0, std::move(input));
    }
    static ProtocolError invalid_signature() { return ProtocolError(Kind::InvalidSignature, 0, {}); }
    static ProtocolError crypto() { return ProtocolError(Kind::Crypto, 0, {}); }
    static ProtocolError password_hash(std::string reason) {
        return ProtocolError(Kind::PasswordHash, 0, std::move(reason));
    }
    static ProtocolError invalid_filename() { return ProtocolError(Kind::InvalidFilename, 0, {}); }
    static ProtocolError codec(std::string reason) { return ProtocolError(Kind::Codec, 0, std::move(reason)); }
    static ProtocolError io(IoErrorKind kind, std::string message) {
        ProtocolError e(Kind::Io, 0, std::move(message));
        e.io_kind_ = kind;
        return e;
    }

    Kind kind() const { return kind_; }
    // UnsupportedVersion: the version; FrameTooLarge: the length.
    uint64_t number() const { return number_; }
    // InvalidPeerId: the input; PasswordHash and Codec: the reason; Io: the message.
    const std::string& text() const { return text_; }
    IoErrorKind io_kind() const { return io_kind_; }

    bool operator==(const ProtocolError&) const = default;

private:
    ProtocolError(Kind k, uint64_t n, std::string t) : kind_(k), number_(n), text_(std::move(t)) {}

    Kind kind_;
    uint64_t number_ = 0;
    std::string text_;
    IoErrorKind io_kind_ = IoErrorKind::Other;
};

std::string display(const ProtocolError& e);
std::string protocol_error_debug(const ProtocolError& e);
// Always gives Io with the error's kind and its own text.
ProtocolError protocol_error_from_io(IoError e);

// A text in double quotes with the usual escapes, as debug forms print texts.
std::string debug_quote(std::string_view s);

}  // namespace norva
