/*
 * Tests the clipboard text helpers and the retry loop for opening the clipboard without touching a
 * real clipboard. clipboard_block turns UTF-8 into UTF-16 with one terminator, and
 * clipboard_block_text reads a block of a given byte size back into text.
 * open_clipboard_with_retry is driven by lambdas that fail a set number of times and record each
 * pause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "proto/error.hpp"

namespace norva {
namespace {

using namespace std::string_literals;

// The whole input is converted, embedded NUL included, and exactly one terminator is appended;
// empty text yields just the terminator.
TEST(ClipboardBlock, TextBecomesUtf16WithOneTerminator) {
    struct Case {
        std::string text;
        std::u16string block;
    };
    const std::vector<Case> cases = {
        {"", u"\0"s},
        {"h\xC3\xA9", u"h\u00E9\0"s},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00\0"s},  // astral: two surrogates
        {"a\0b"s, u"a\0b\0"s},                       // written whole
    };
    for (const auto& c : cases) EXPECT_EQ(clipboard_block(c.text), c.block);
}

// bytes counts bytes, not UTF-16 units. Fewer than 2 bytes gives no text, an odd final byte is
// dropped (5 bytes → "ab" with no terminator), text stops at the first NUL, and an unpaired
// surrogate becomes the replacement character.
TEST(ClipboardBlock, BlockBecomesTextUpToTheFirstNul) {
    struct Case {
        const char* name;
        std::u16string units;
        size_t bytes;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"no bytes", u"", 0, std::nullopt},
        {"one byte", u"a", 1, std::nullopt},
        {"only the terminator", u"\0"s, 2, ""},
        {"terminated", u"ab\0"s, 6, "ab"},
        {"not terminated", u"ab", 4, "ab"},
        {"odd last byte ignored", u"ab\0"s, 5, "ab"},
        {"embedded NUL", u"a\0b\0"s, 8, "a"},
        {"astral", u"\xD83D\xDE00\0"s, 6, "\xF0\x9F\x98\x80"},
        {"unpaired surrogate", u"\xD83D" "a", 4, "\xEF\xBF\xBD" "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clipboard_block_text(c.units.data(), c.bytes), c.text);
    }
    // Round trip of a text outside the Basic Multilingual Plane.
    const std::string text = "x \xF0\x9F\x98\x80 \xF0\x90\x8D\x88";
    const std::u16string block = clipboard_block(text);
    // size()*2 converts the unit count into the byte count that the reader takes.
    EXPECT_EQ(clipboard_block_text(block.data(), block.size() * 2), text);
}

TEST(ClipboardRetry, SixAttemptsWithFivePauses) {
    struct Case {
        int failures;  // before the clipboard opens
        bool opens;
        int pauses;
    };
    // At most 6 attempts are made, with an 8 ms pause between attempts and none after the last. So
    // 5 failures give 5 pauses and an open, while 6 or more failures give up after 5 pauses with
    // the last error's message.
    const std::vector<Case> cases = {{0, true, 0}, {5, true, 5}, {6, false, 5}, {100, false, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        int attempts = 0;
        std::vector<std::chrono::milliseconds> pauses;
        const auto r = open_clipboard_with_retry(
            [&]() -> std::optional<uint32_t> {
                // A returned code marks a failed attempt; nullopt means the clipboard opened.
                return attempts++ < c.failures ? std::optional<uint32_t>(5) : std::nullopt;
            },
            [&](std::chrono::milliseconds p) { pauses.push_back(p); });
        EXPECT_EQ(r.has_value(), c.opens);
        EXPECT_EQ(attempts, std::min(c.failures + 1, 6));
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::milliseconds(8)));
        if (!c.opens) {
            EXPECT_EQ(r.error().kind(), PlatformError::Kind::Clipboard);
            EXPECT_EQ(r.error().text(), "OpenClipboard failed after retries: " + IoError::from_os(5).message);
        }
    }
}

}  // namespace
}  // namespace norva
