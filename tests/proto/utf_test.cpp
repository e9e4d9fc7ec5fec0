/*
 * Tests the UTF helpers: strict UTF-8 validation, and conversion between UTF-8 and UTF-16 with
 * U+FFFD put in place of ill-formed input. It also tests that wide_to_string reads only up to its
 * count and stops at a NUL. shown_text must clean and shorten outside text for display, and the
 * wchar_t overloads are tested on Windows.
 */
#include "proto/utf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norva {
namespace {

TEST(Utf, Utf8Validity) {
    const std::string ascii(40, 'a');
    struct Case {
        std::string bytes;
        bool valid;
        const char* what;
    };
    // Valid cases cover each sequence length and the edges of the scalar range. Invalid ones cover
    // overlong forms, surrogates, values past U+10FFFF, bad lead or continuation bytes and
    // truncation. Some sit after 40-byte ASCII runs or at a 16-byte block edge.
    const Case cases[] = {
        {"", true, "empty"},
        {ascii, true, "ascii run"},
        {std::string("a\0b", 3), true, "embedded NUL"},
        {"\xC3\xA9", true, "2-byte"},
        {"\xE2\x82\xAC", true, "3-byte"},
        {"\xED\x9F\xBF\xEE\x80\x80", true, "U+D7FF, U+E000 around the surrogates"},
        {"\xEF\xBF\xBF", true, "U+FFFF"},
        {"\xF0\x9F\x98\x80", true, "4-byte"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {ascii + "\xE2\x82\xAC" + ascii, true, "non-ASCII between ASCII runs"},
        {"\xC0\x80", false, "overlong NUL"},
        {"\xC1\xBF", false, "overlong 2-byte"},
        {"\xE0\x9F\xBF", false, "overlong 3-byte"},
        {"\xF0\x8F\xBF\xBF", false, "overlong 4-byte"},
        {"\xED\xA0\x80", false, "surrogate D800"},
        {"\xED\xBF\xBF", false, "surrogate DFFF"},
        {"\xF4\x90\x80\x80", false, "U+110000"},
        {"\xF5\x80\x80\x80", false, "lead F5"},
        {"\xFF\xFE\xFD", false, "FF FE FD"},
        {"\x80", false, "lone continuation"},
        {"\xC3", false, "truncated 2-byte"},
        {"\xE2\x82", false, "truncated 3-byte"},
        {"\xF0\x9F\x98", false, "truncated 4-byte"},
        {"\xE2\x82" "a", false, "continuation replaced by ASCII"},
        {"\xC3\xA9\xA9", false, "extra continuation"},
        {std::string(15, 'a') + "\x80", false, "bad byte ending the first 16-byte block"},
        {ascii + "\xC0\x80", false, "bad sequence after an ASCII run"},
        {ascii + "\xF0\x9F\x98", false, "truncated at the end after an ASCII run"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf, RoundTrips) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"plain ascii text, longer than sixteen bytes", u"plain ascii text, longer than sixteen bytes"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", u"\u00E9t\u00E9 \u20AC"},
        {"\xF0\x9F\x98\x80x\xF0\x90\x80\x80", u"\U0001F600x\U00010000"},
        {"\xF4\x8F\xBF\xBF\xEF\xBF\xBF", u"\U0010FFFF\uFFFF"},
    };
    // Each pair is checked in both directions; a four-byte UTF-8 sequence becomes a UTF-16
    // surrogate pair.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf, InvalidInputBecomesReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::u16string in;
        std::string out;
    } from16[] = {
        {u"\xD800", R},
        {u"a\xDC00" "b", "a" + R + "b"},
        {u"\xDC00\xD800", R + R},
        {u"\xD800\xD800\xDC00", R + "\xF0\x90\x80\x80"},
    };
    // From UTF-16, each unpaired surrogate becomes one U+FFFD. In D800 D800 DC00 the first high
    // surrogate is unpaired, and the second pairs with DC00 to give U+10000.
    for (const auto& c : from16) EXPECT_EQ(utf16_to_utf8(c.in), c.out);

    // One U+FFFD per maximal ill-formed subsequence.
    const struct {
        std::string in;
        std::u16string out;
    } from8[] = {
        {"\xC0\x80", u"\uFFFD\uFFFD"},
        {"\xE2\x82" "a", u"\uFFFDa"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"a\xF0\x9F\x98", u"a\uFFFD"},
    };
    // C0 can never start a sequence, so C0 80 gives two replacements, and ED cannot be followed by
    // A0, so all three bytes are replaced. E2 82 before 'a' and the cut-off F0 9F 98 are each one
    // ill-formed run, so each gives one replacement.
    for (const auto& c : from8) EXPECT_EQ(utf8_to_utf16(c.in), c.out);
}

TEST(Utf, WideToStringStopsAtFirstNul) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::u16string units;
        size_t count;
        std::string text;
    } cases[] = {
        {u"abc", 3, "abc"},
        {u"abc", 2, "ab"},
        {std::u16string(u"ab\0cd", 5), 5, "ab"},
        {std::u16string(u"\0ab", 3), 3, ""},
        {std::u16string(u"a\xD800\0", 3), 3, "a" + R},
        {u"\xDC00z", 2, R + "z"},
        {u"\xD83D\xDE00", 2, "\xF0\x9F\x98\x80"},
        {u"\xD83D\xDE00", 1, R},
    };
    // count bounds the read and a NUL ends it earlier. A high surrogate cut off by count, as in
    // the last case, is replaced rather than read past.
    for (const auto& c : cases) EXPECT_EQ(wide_to_string(c.units.data(), c.count), c.text) << c.text;
    // A null pointer with count zero reads as empty.
    EXPECT_EQ(wide_to_string(static_cast<const char16_t*>(nullptr), 0), "");
}

// A text from outside keeps its words and loses what would break, turn or
// stretch the line it is shown in.
TEST(Utf, ShownTextIsCleanedAndCut) {
    const std::string replaced = "\xEF\xBF\xBD";  // U+FFFD
    const std::string ellipsis = "\xE2\x80\xA6";
    auto times = [](const std::string& unit, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    // CR, LF, tab and the Unicode line and paragraph separators each become one space, so CR LF
    // gives two. Other C0 and C1 controls, DEL, the seven direction controls and each ill-formed
    // piece become U+FFFD.
    const Case cases[] = {
        {"plain", "host session ended", "host session ended"},
        {"accents and emoji stay", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"line breaks and tabs", "a\r\nb\tc\xC2\x85" "d\xE2\x80\xA8" "e\xE2\x80\xA9", "a  b c d e "},
        {"other controls", std::string("a\0b\x1B[2Jc\x7F" "d\xC2\x9B", 12),
         "a" + replaced + "b" + replaced + "[2Jc" + replaced + "d" + replaced},
        {"direction controls",
         "\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9x",
         times(replaced, 7) + "x"},
        {"invalid UTF-8", "a\xFF\xC3(\xED\xA0\x80\xF0\x9F\x98", "a" + times(replaced, 2) + "(" + times(replaced, 4)},
        {"exactly the longest", std::string(256, 'a'), std::string(256, 'a')},
        {"one character more", std::string(257, 'a'), std::string(255, 'a') + ellipsis},
        {"cut between wide characters", times("\xE2\x82\xAC", 300), times("\xE2\x82\xAC", 255) + ellipsis},
        {"a huge text", "\xE2\x80\xAE" + std::string(2u << 20, 'x'), replaced + std::string(254, 'x') + ellipsis},
    };
    // The default limit is 256 characters, counted as code points, not bytes. A longer text keeps
    // 255 characters and adds the ellipsis, so 300 three-byte euro signs keep 255 of them.
    for (const auto& c : cases) EXPECT_EQ(shown_text(c.text), c.shown) << c.what;
    EXPECT_EQ(MAX_SHOWN_TEXT_CHARS, 256u);
    // An explicit limit works the same way: 4 keeps 3 characters plus the ellipsis, and 0 gives an
    // empty string.
    EXPECT_EQ(shown_text("abcdef", 4), "abc" + ellipsis);
    EXPECT_EQ(shown_text("abcd", 4), "abcd");
    EXPECT_EQ(shown_text("abc", 0), "");
}

#ifdef _WIN32
TEST(Utf, WideStringOverloads) {
    // wchar_t is 16-bit on Windows, so the emoji becomes a surrogate pair in the wide string.
    EXPECT_EQ(to_wide("\xC3\xA9\xF0\x9F\x98\x80"), L"\u00E9\U0001F600");
    EXPECT_EQ(from_wide(L"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
    const wchar_t units[] = {L'a', 0xD800, 0, L'b'};
    // The NUL at index 2 stops the read before 'b', and the lone D800 becomes U+FFFD.
    EXPECT_EQ(wide_to_string(units, 4), "a\xEF\xBF\xBD");
}
#endif

}  // namespace
}  // namespace norva
