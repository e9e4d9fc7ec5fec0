/*
 * Checks how ProtocolError renders and how system error codes become IoErrorKind values. Each
 * variant has a display text and a debug form, and the debug form quotes and escapes string
 * payloads. IoErrorKind names are compared by index in declared order. errno and Win32 codes go
 * through io_kind_from_errno and io_kind_from_win32, and an IoError passed to
 * protocol_error_from_io keeps its kind. Its text comes from the OS message, a custom message or
 * the kind alone.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "proto/error.hpp"

namespace norva {

TEST(ProtocolErrorText, DisplayAndDebugForms) {
    struct Case {
        ProtocolError e;
        std::string display, debug;
    };
    // Each case pairs one constructor with its display and debug text; the frame case uses a size
    // one above the maximum its text states.
    const std::vector<Case> cases = {
        {ProtocolError::unsupported_version(2), "unsupported protocol version: 2", "UnsupportedVersion(2)"},
        {ProtocolError::frame_too_large(16777217), "frame too large: 16777217 bytes (max 16777216)",
         "FrameTooLarge(16777217)"},
        {ProtocolError::invalid_peer_id("12a"), "invalid peer id: 12a", "InvalidPeerId(\"12a\")"},
        {ProtocolError::invalid_signature(), "invalid signature or public key", "InvalidSignature"},
        {ProtocolError::crypto(), "cryptographic operation failed", "Crypto"},
        {ProtocolError::password_hash("bad \"x\""), "password hashing failed: bad \"x\"",
         "PasswordHash(\"bad \\\"x\\\"\")"},
        {ProtocolError::invalid_filename(), "invalid filename", "InvalidFilename"},
        {ProtocolError::codec("why"), "codec error: why", "Codec(\"why\")"},
        {ProtocolError::io(IoErrorKind::UnexpectedEof, "early eof"), "I/O error (UnexpectedEof): early eof",
         "Io { kind: UnexpectedEof, message: \"early eof\" }"},
    };
    // Both renderings are checked for every case, so adding a variant needs a row with both
    // strings.
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.e), c.display);
        EXPECT_EQ(protocol_error_debug(c.e), c.debug);
    }
    // ProtocolError also formats through fmt, using its display text.
    EXPECT_EQ(fmt::format("x: {}", ProtocolError::crypto()), "x: cryptographic operation failed");
}

TEST(ProtocolErrorText, KindNamesInDeclaredOrder) {
    const char* names[] = {"NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset",
                           "HostUnreachable", "NetworkUnreachable", "ConnectionAborted", "NotConnected",
                           "AddrInUse", "AddrNotAvailable", "NetworkDown", "BrokenPipe", "AlreadyExists",
                           "WouldBlock", "NotADirectory", "IsADirectory", "DirectoryNotEmpty",
                           "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput",
                           "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable", "QuotaExceeded",
                           "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock", "CrossesDevices",
                           "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted", "Unsupported",
                           "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles", "InputOutputError",
                           "Other", "Uncategorized"};
    // Checking the count first makes an added or removed kind fail here, before the names are
    // compared by index.
    ASSERT_EQ(std::size(names), static_cast<size_t>(IO_ERROR_KIND_COUNT));
    // Each index is cast to IoErrorKind, so the names must follow the enum's declared order.
    for (int i = 0; i < IO_ERROR_KIND_COUNT; ++i)
        EXPECT_EQ(io_error_kind_name(static_cast<IoErrorKind>(i)), names[i]);
}

TEST(ProtocolErrorText, FromSystemErrors) {
    // errno and Win32 codes map onto kinds on every target.
    EXPECT_EQ(io_kind_from_errno(ENOENT), IoErrorKind::NotFound);
    EXPECT_EQ(io_kind_from_errno(ECONNRESET), IoErrorKind::ConnectionReset);
    EXPECT_EQ(io_kind_from_errno(EPIPE), IoErrorKind::BrokenPipe);
    // An errno the mapping does not know falls back to Uncategorized.
    EXPECT_EQ(io_kind_from_errno(123456), IoErrorKind::Uncategorized);
    EXPECT_EQ(io_kind_from_win32(2), IoErrorKind::NotFound);
    EXPECT_EQ(io_kind_from_win32(5), IoErrorKind::PermissionDenied);
    EXPECT_EQ(io_kind_from_win32(10054), IoErrorKind::ConnectionReset);
    EXPECT_EQ(io_kind_from_win32(231), IoErrorKind::ResourceBusy);
    // Two different Win32 codes both map to ResourceBusy, so the mapping is many-to-one.
    EXPECT_EQ(io_kind_from_win32(32), IoErrorKind::ResourceBusy);

    // An OS error's text is "{system message} (os error {code})".
#ifdef _WIN32
    const int not_found = 2;  // ERROR_FILE_NOT_FOUND
#else
    const int not_found = ENOENT;
#endif
    // from_os is given only the code; the kind and the text are both derived from it.
    auto e = protocol_error_from_io(IoError::from_os(not_found));
    EXPECT_EQ(e.kind(), ProtocolError::Kind::Io);
    EXPECT_EQ(e.io_kind(), IoErrorKind::NotFound);
    // The expected text uses the same os_error_message, so only its shape is pinned, not the
    // platform's wording.
    EXPECT_EQ(e.text(), fmt::format("{} (os error {})", os_error_message(not_found), not_found));
    EXPECT_FALSE(os_error_message(not_found).empty());
    EXPECT_EQ(e.text().back(), ')');

    // A custom error keeps the given kind and message, shown in display's I/O form.
    auto custom = protocol_error_from_io(IoError::custom(IoErrorKind::InvalidData, "mine"));
    EXPECT_EQ(display(custom), "I/O error (InvalidData): mine");
    // A bare kind carries no message, so the text is the kind's own description.
    auto bare = protocol_error_from_io(IoError::from_kind(IoErrorKind::TimedOut));
    EXPECT_EQ(bare.text(), "timed out");
}

}  // namespace norva
