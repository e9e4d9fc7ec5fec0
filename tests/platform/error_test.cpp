/*
 * Checks the display text each PlatformError kind produces, including a wrapped protocol error.
 * Also checks that an OS error code becomes an Io error that carries the system's message and ends
 * with "(os error N)".
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error.hpp"

namespace norva {

// Each case pairs a constructor with its prefix; an empty detail still keeps the prefix's trailing
// space.
TEST(PlatformErrorText, DisplayTexts) {
    struct Case {
        PlatformError e;
        std::string text;
    };
    const std::vector<Case> cases = {
        {PlatformError::elevated_target(), "target window is elevated (UIPI blocked input)"},
        {PlatformError::unsupported("x"), "unsupported platform operation: x"},
        {PlatformError::invalid_monitor(3), "invalid monitor index: 3"},
        {PlatformError::capture("c"), "screen capture error: c"},
        {PlatformError::input("i"), "input injection error: i"},
        {PlatformError::clipboard("b"), "clipboard error: b"},
        {PlatformError::storage(""), "storage error: "},
        {PlatformError::io("o"), "I/O error: o"},
        {PlatformError::protocol(ProtocolError::crypto()), "protocol error: cryptographic operation failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(display(c.e), c.text);
}

TEST(PlatformErrorText, OsErrorKeepsTheSystemText) {
#ifdef _WIN32
    const int missing = 2;  // ERROR_FILE_NOT_FOUND
#else
    const int missing = ENOENT;
#endif
    // For error code N, the expected text is "I/O error: <system message> (os error N)".
    auto e = os_error_to_platform_error(missing);
    EXPECT_EQ(e.kind(), PlatformError::Kind::Io);
    EXPECT_EQ(display(e), fmt::format("I/O error: {} (os error {})", os_error_message(missing), missing));
    EXPECT_TRUE(e.text().ends_with(fmt::format("(os error {})", missing)));
}

}  // namespace norva
