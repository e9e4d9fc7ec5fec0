/*
 * Turns OS error codes into IoError values and renders protocol errors as text. errno values and
 * Win32/Winsock codes are each mapped to an IoErrorKind by a switch, and the IoError factories
 * pair that kind with a message. A table indexed by kind supplies each kind's name and
 * description. display gives a ProtocolError its readable text, while protocol_error_debug gives a
 * structured form whose string fields are escaped by debug_quote.
 */
#include "proto/error.hpp"

#include <array>
#include <cerrno>

namespace norva {
namespace {

// A kind's short name, used in debug and Io text, and its readable description, used as
// from_kind's message.
struct KindText {
    std::string_view name;
    std::string_view description;
};

// Indexed by IoErrorKind's numeric value, so entries must follow the enumerators' order; the
// length is IO_ERROR_KIND_COUNT, so an extra entry fails to compile.
constexpr std::array<KindText, IO_ERROR_KIND_COUNT> KIND_TEXTS{{
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "filesystem quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"TooManyOpenFiles", "too many open files"},
    {"InputOutputError", "input/output error"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
}};

const KindText& kind_text(IoErrorKind k) {
    auto i = static_cast<size_t>(k);
    // A value outside the table, such as an integer cast to IoErrorKind, gets Other's entry rather
    // than reading past the end.
    return KIND_TEXTS[i < KIND_TEXTS.size() ? i : static_cast<size_t>(IoErrorKind::Other)];
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) { return kind_text(kind).name; }
std::string_view io_error_kind_description(IoErrorKind kind) { return kind_text(kind).description; }

// Several codes can share one kind (EPERM and EACCES both give PermissionDenied); codes not listed
// give Uncategorized, never Other.
IoErrorKind io_kind_from_errno(int code) {
    using K = IoErrorKind;
    switch (code) {
        case ENOENT: return K::NotFound;
        case EPERM:
        case EACCES: return K::PermissionDenied;
        case ECONNREFUSED: return K::ConnectionRefused;
        case ECONNRESET: return K::ConnectionReset;
        case EHOSTUNREACH: return K::HostUnreachable;
        case ENETUNREACH: return K::NetworkUnreachable;
        case ECONNABORTED: return K::ConnectionAborted;
        case ENOTCONN: return K::NotConnected;
        case EADDRINUSE: return K::AddrInUse;
        case EADDRNOTAVAIL: return K::AddrNotAvailable;
#ifdef ENETDOWN
        // ENETDOWN, ESTALE and EDQUOT are mapped only where the C library defines them.
        case ENETDOWN: return K::NetworkDown;
#endif
        case EPIPE: return K::BrokenPipe;
        case EEXIST: return K::AlreadyExists;
        case EAGAIN: return K::WouldBlock;
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
        // Listed only when it differs from EAGAIN, since two equal case labels would not compile;
        // ENOTSUP below is guarded the same way.
        case EWOULDBLOCK: return K::WouldBlock;
#endif
        case ENOTDIR: return K::NotADirectory;
        case EISDIR: return K::IsADirectory;
        case ENOTEMPTY: return K::DirectoryNotEmpty;
        case EROFS: return K::ReadOnlyFilesystem;
        case ELOOP: return K::FilesystemLoop;
#ifdef ESTALE
        case ESTALE: return K::StaleNetworkFileHandle;
#endif
        case EINVAL: return K::InvalidInput;
        case ETIMEDOUT: return K::TimedOut;
        case ENOSPC: return K::StorageFull;
        case ESPIPE: return K::NotSeekable;
#ifdef EDQUOT
        case EDQUOT: return K::QuotaExceeded;
#endif
        case EFBIG: return K::FileTooLarge;
        case EBUSY: return K::ResourceBusy;
        case ETXTBSY: return K::ExecutableFileBusy;
        case EDEADLK: return K::Deadlock;
        case EXDEV: return K::CrossesDevices;
        case EMLINK: return K::TooManyLinks;
        // An over-long name is reported as an invalid filename.
        case ENAMETOOLONG: return K::InvalidFilename;
        case E2BIG: return K::ArgumentListTooLong;
        case EINTR: return K::Interrupted;
        case ENOSYS: return K::Unsupported;
#if defined(EOPNOTSUPP)
        case EOPNOTSUPP: return K::Unsupported;
#endif
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
        case ENOTSUP: return K::Unsupported;
#endif
        case ENOMEM: return K::OutOfMemory;
        case EINPROGRESS: return K::InProgress;
        // Both the per-process and the system-wide open-file limits map to TooManyOpenFiles.
        case EMFILE:
        case ENFILE: return K::TooManyOpenFiles;
        case EIO: return K::InputOutputError;
        default: return K::Uncategorized;
    }
}

// Takes raw numbers, with their names beside them, and mixes Win32 codes with Winsock ones (the
// 10004 to 10065 values here); unlisted codes give Uncategorized, and some kinds, such as
// IsADirectory, are never produced.
IoErrorKind io_kind_from_win32(uint32_t code) {
    using K = IoErrorKind;
    switch (code) {
        case 2:     // ERROR_FILE_NOT_FOUND
        case 3:     // ERROR_PATH_NOT_FOUND
        case 15:    // ERROR_INVALID_DRIVE
        case 53:    // ERROR_BAD_NETPATH
        case 67:    // ERROR_BAD_NET_NAME
        case 126:   // ERROR_MOD_NOT_FOUND
        case 127:   // ERROR_PROC_NOT_FOUND
        // 1060, like 1073 and 5, has the same value as a WIN32_ERROR_ constant the portable
        // platform code compares against.
        case 1060:  // ERROR_SERVICE_DOES_NOT_EXIST
            return K::NotFound;
        case 5:      // ERROR_ACCESS_DENIED
        case 1314:   // ERROR_PRIVILEGE_NOT_HELD
        case 10013:  // WSAEACCES
            return K::PermissionDenied;
        case 1225:   // ERROR_CONNECTION_REFUSED
        case 10061:  // WSAECONNREFUSED
            return K::ConnectionRefused;
        case 64:     // ERROR_NETNAME_DELETED
        case 10054:  // WSAECONNRESET
            return K::ConnectionReset;
        case 1232:   // ERROR_HOST_UNREACHABLE
        case 10065:  // WSAEHOSTUNREACH
            return K::HostUnreachable;
        case 1231:   // ERROR_NETWORK_UNREACHABLE
        case 10051:  // WSAENETUNREACH
            return K::NetworkUnreachable;
        case 1236:   // ERROR_CONNECTION_ABORTED
        case 10053:  // WSAECONNABORTED
            return K::ConnectionAborted;
        case 10057:  // WSAENOTCONN
        case 233:    // ERROR_PIPE_NOT_CONNECTED
            return K::NotConnected;
        case 10048:  // WSAEADDRINUSE
        case 52:     // ERROR_DUP_NAME
            return K::AddrInUse;
        case 10049:  // WSAEADDRNOTAVAIL
            return K::AddrNotAvailable;
        case 10050:  // WSAENETDOWN
            return K::NetworkDown;
        case 109:    // ERROR_BROKEN_PIPE
        case 232:    // ERROR_NO_DATA
        case 10058:  // WSAESHUTDOWN
            return K::BrokenPipe;
        case 80:   // ERROR_FILE_EXISTS
        case 183:  // ERROR_ALREADY_EXISTS
        case 1073: // ERROR_SERVICE_EXISTS
            return K::AlreadyExists;
        case 10035:  // WSAEWOULDBLOCK
            return K::WouldBlock;
        case 267:  // ERROR_DIRECTORY
            return K::NotADirectory;
        case 145:  // ERROR_DIR_NOT_EMPTY
            return K::DirectoryNotEmpty;
        case 19:   // ERROR_WRITE_PROTECT
            return K::ReadOnlyFilesystem;
        case 1921:  // ERROR_CANT_RESOLVE_FILENAME
            return K::FilesystemLoop;
        case 87:     // ERROR_INVALID_PARAMETER
        case 10022:  // WSAEINVAL
            return K::InvalidInput;
        case 13:   // ERROR_INVALID_DATA
            return K::InvalidData;
        case 121:    // ERROR_SEM_TIMEOUT
        case 258:    // WAIT_TIMEOUT
        case 1460:   // ERROR_TIMEOUT
        case 10060:  // WSAETIMEDOUT
            return K::TimedOut;
        case 39:   // ERROR_HANDLE_DISK_FULL
        case 112:  // ERROR_DISK_FULL
            return K::StorageFull;
        case 131:  // ERROR_NEGATIVE_SEEK
        case 132:  // ERROR_SEEK_ON_DEVICE
            return K::NotSeekable;
        case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
            return K::QuotaExceeded;
        case 223:  // ERROR_FILE_TOO_LARGE
            return K::FileTooLarge;
        // Sharing and lock violations count as a busy resource, the same as ERROR_BUSY and a busy
        // pipe.
        case 32:   // ERROR_SHARING_VIOLATION
        case 33:   // ERROR_LOCK_VIOLATION
        case 170:  // ERROR_BUSY
        case 231:  // ERROR_PIPE_BUSY
            return K::ResourceBusy;
        case 1131:  // ERROR_POSSIBLE_DEADLOCK
            return K::Deadlock;
        case 17:   // ERROR_NOT_SAME_DEVICE
            return K::CrossesDevices;
        case 1142:  // ERROR_TOO_MANY_LINKS
            return K::TooManyLinks;
        case 123:  // ERROR_INVALID_NAME
        case 206:  // ERROR_FILENAME_EXCED_RANGE
            return K::InvalidFilename;
        case 10004:  // WSAEINTR
            return K::Interrupted;
        case 50:     // ERROR_NOT_SUPPORTED
        case 120:    // ERROR_CALL_NOT_IMPLEMENTED
        case 10045:  // WSAEOPNOTSUPP
            return K::Unsupported;
        case 38:   // ERROR_HANDLE_EOF
            return K::UnexpectedEof;
        case 8:    // ERROR_NOT_ENOUGH_MEMORY
        case 14:   // ERROR_OUTOFMEMORY
            return K::OutOfMemory;
        // An operation still pending maps to InProgress.
        case 997:    // ERROR_IO_PENDING
        case 10036:  // WSAEINPROGRESS
            return K::InProgress;
        case 4:      // ERROR_TOO_MANY_OPEN_FILES
        case 10024:  // WSAEMFILE
            return K::TooManyOpenFiles;
        case 1117:  // ERROR_IO_DEVICE
            return K::InputOutputError;
        default:
            return K::Uncategorized;
    }
}

// The same int is read as a Win32 code on Windows and as errno elsewhere; the message is
// os_error_message's text followed by the code, as in "... (os error 5)", which on Windows has
// kind PermissionDenied.
IoError IoError::from_os(int code) {
#ifdef _WIN32
    auto kind = io_kind_from_win32(static_cast<uint32_t>(code));
#else
    auto kind = io_kind_from_errno(code);
#endif
    return {kind, fmt::format("{} (os error {})", os_error_message(code), code)};
}

IoError IoError::from_errno(int code) {
#ifdef _WIN32
    // The C library's errno values are not Win32 codes; use its own text.
    return {io_kind_from_errno(code),
            fmt::format("{} (os error {})", std::generic_category().message(code), code)};
#else
    // Elsewhere errno values are the OS codes, so from_os already classifies them.
    return from_os(code);
#endif
}

// The kind is not checked and the message is taken as given.
IoError IoError::custom(IoErrorKind kind, std::string message) { return {kind, std::move(message)}; }

// The message is the kind's description: TimedOut gives "timed out".
IoError IoError::from_kind(IoErrorKind kind) { return {kind, std::string(io_error_kind_description(kind))}; }

// system_category values go through from_os and generic_category values through from_errno; any
// other category gives Other with the category's message and no code.
IoError IoError::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return from_os(ec.value());
    if (ec.category() == std::generic_category()) return from_errno(ec.value());
    return {IoErrorKind::Other, ec.message()};
}

// Keeps both the kind and the message.
ProtocolError protocol_error_from_io(IoError e) { return ProtocolError::io(e.kind, std::move(e.message)); }

// Wraps the text in double quotes and escapes quotes, backslashes and control bytes; bytes from
// 0x80 up are copied unchanged, so UTF-8 text stays readable. Example: a"b followed by a newline
// becomes "a\"b\n".
std::string debug_quote(std::string_view s) {
    std::string out;
    // Room for the unescaped case; escapes grow the string past it.
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string display(const ProtocolError& e) {
    using K = ProtocolError::Kind;
    // Numeric kinds show number(), text kinds show text(), and Io adds the kind's name;
    // FrameTooLarge also shows MAX_FRAME_LEN.
    switch (e.kind()) {
        case K::UnsupportedVersion: return fmt::format("unsupported protocol version: {}", e.number());
        case K::FrameTooLarge: return fmt::format("frame too large: {} bytes (max {})", e.number(), MAX_FRAME_LEN);
        case K::InvalidPeerId: return fmt::format("invalid peer id: {}", e.text());
        case K::InvalidSignature: return "invalid signature or public key";
        case K::Crypto: return "cryptographic operation failed";
        case K::PasswordHash: return fmt::format("password hashing failed: {}", e.text());
        case K::InvalidFilename: return "invalid filename";
        case K::Codec: return fmt::format("codec error: {}", e.text());
        case K::Io: return fmt::format("I/O error ({}): {}", io_error_kind_name(e.io_kind()), e.text());
    }
    // Reached only for a kind value outside the listed enumerators.
    return "unknown error";
}

// Text fields are quoted through debug_quote and numbers stay bare: Codec with text bad gives
// Codec("bad"), and Io gives Io { kind: TimedOut, message: "..." }.
std::string protocol_error_debug(const ProtocolError& e) {
    using K = ProtocolError::Kind;
    switch (e.kind()) {
        case K::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", e.number());
        case K::FrameTooLarge: return fmt::format("FrameTooLarge({})", e.number());
        case K::InvalidPeerId: return fmt::format("InvalidPeerId({})", debug_quote(e.text()));
        case K::InvalidSignature: return "InvalidSignature";
        case K::Crypto: return "Crypto";
        case K::PasswordHash: return fmt::format("PasswordHash({})", debug_quote(e.text()));
        case K::InvalidFilename: return "InvalidFilename";
        case K::Codec: return fmt::format("Codec({})", debug_quote(e.text()));
        case K::Io:
            return fmt::format("Io {{ kind: {}, message: {} }}", io_error_kind_name(e.io_kind()),
                               debug_quote(e.text()));
    }
    return "Unknown";
}

}  // namespace norva
