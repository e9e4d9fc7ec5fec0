// UTF-8 validation, UTF-8 / UTF-16 conversion, and text from outside made
// fit to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norva {

// Strict UTF-8: shortest forms only, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequences.
[[nodiscard]] bool is_valid_utf8(std::span<const uint8_t> bytes) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
    return is_valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Where strict UTF-8 first fails: the index of the first bad byte and, for an
// invalid sequence, its length; no length when the input ends inside a sequence.
struct Utf8Fault {
    size_t index = 0;
    std::optional<size_t> invalid_len;
    bool operator==(const Utf8Fault&) const = default;
};
// None for valid UTF-8 (the rules of is_valid_utf8).
std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> bytes) noexcept;
// "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3".
std::string display(const Utf8Fault& fault);

// Whether a code point has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;
// The text without Unicode white space at either end.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// Invalid UTF-8 input becomes U+FFFD, one per maximal ill-formed subsequence.
std::u16string utf8_to_utf16(std::string_view text);

// Characters a text from outside keeps when it is shown (shown_text).
inline constexpr size_t MAX_SHOWN_TEXT_CHARS = 256;

// A text that came from a peer or the relay, as this side shows and keeps
// it: line breaks and tabs (U+0009..U+000D, U+0085, U+2028, U+2029) become
// spaces; every other control character (U+0000..U+001F, U+007F..U+009F),
// every character that changes the direction of the text around it (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and every invalid UTF-8
// sequence becomes U+FFFD; a text of more than `max_chars` characters keeps
// its first max_chars - 1 followed by "…". Reads no further into `text` than
// that. The one way a side bounds and cleans the texts of others before
// they reach a banner, a transfer row or an end reason.
std::string shown_text(std::string_view text, size_t max_chars = MAX_SHOWN_TEXT_CHARS);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// The text of the code units before the first NUL (all `count` of them when
// there is none); unpaired surrogates become U+FFFD. Never fails; `p` may be
// null when `count` is 0.
std::string wide_to_string(const char16_t* p, size_t count);

#ifdef _WIN32
// wchar_t is a UTF-16 code unit on Windows; same rules as above.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);
std::string wide_to_string(const wchar_t* p, size_t count);
#endif

}  // namespace norva
