/*
 * Validates, converts and cleans UTF-8 text. Every scan uses ascii_prefix to skip plain ASCII in
 * bulk and hands each non-ASCII lead byte to decode_multibyte, which returns a code point or the
 * length of the ill-formed part. The validators stop at the first bad sequence. The UTF-16
 * converters and shown_text instead substitute U+FFFD and carry on, and the UTF-16 to UTF-8 path
 * replaces unpaired surrogates the same way. Trimming and shown_text work on code points, so
 * multibyte white space and controls are recognised.
 */
#include "proto/utf.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace norva {

namespace {

constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

struct Decoded {
    char32_t cp;  // REPLACEMENT_CHAR when !ok
    size_t len;   // bytes consumed; on error the maximal ill-formed subpart (>= 1)
    bool ok;
    bool truncated = false;  // on error: the input ended inside the sequence
};

// Decodes one sequence starting at a non-ASCII byte, following the
// well-formed byte sequences table of the Unicode standard (ch. 3).
inline Decoded decode_multibyte(const uint8_t* p, const uint8_t* end) noexcept {
    const uint8_t c = p[0];
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {REPLACEMENT_CHAR, 1, false};  // continuation byte, C0, C1, F5..FF
    }
    // Counts the bytes after the lead byte; every caller passes p < end, so this never underflows.
    const size_t avail = static_cast<size_t>(end - p) - 1;
    for (size_t i = 1; i <= need; ++i) {
        // Input ends inside the sequence, and len counts the lead byte plus the continuation bytes
        // seen. For example, E2 82 at the end gives len 2 and truncated.
        if (i > avail) return {REPLACEMENT_CHAR, i, false, true};
        const uint8_t b = p[i];
        // Only the second byte has the narrowed range that excludes overlongs, surrogates and
        // values above U+10FFFF; later bytes need only the 10xxxxxx form.
        const bool in_range = i == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
        // len stops before the offending byte, so the scan resumes on it as a possible lead byte.
        // For example, E2 41 gives len 1, and 41 is then read as ASCII.
        if (!in_range) return {REPLACEMENT_CHAR, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    // For example, E2 82 AC gives cp = ((0x2 << 6 | 0x02) << 6) | 0x2C = 0x20AC with len 3.
    return {cp, need + 1, true};
}

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

// Number of leading ASCII bytes, checked 16 at a time, then byte by byte.
inline size_t ascii_prefix(const uint8_t* p, const uint8_t* end) noexcept {
    const uint8_t* q = p;
    while (end - q >= 16) {
        uint64_t a, b;
        std::memcpy(&a, q, 8);
        std::memcpy(&b, q + 8, 8);
        // Any high bit in the 16 bytes ends the fast path; memcpy avoids unaligned loads.
        if ((a | b) & HIGH_BITS) break;
        q += 16;
    }
    while (q < end && *q < 0x80) ++q;
    return static_cast<size_t>(q - p);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // For example, U+00E9 gives 0xC0|0x03 = 0xC3 and 0x80|0x29 = 0xA9.
        const char s[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(s, 2);
    } else if (cp < 0x10000) {
        const char s[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(s, 3);
    } else {
        const char s[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(s, 4);
    }
}

// Characters that reorder the text around them when it is shown.
bool is_direction_control(char32_t c) noexcept {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Covers C0 controls, DEL and C1 controls.
bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <class Unit>
std::basic_string<Unit> utf8_to_utf16_impl(std::string_view text) {
    std::basic_string<Unit> out;
    // Each input byte yields at most one UTF-16 unit (a 4-byte sequence gives two), so the input
    // size is an upper bound.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const size_t n = ascii_prefix(p, end);
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<Unit>(p[i]));
        p += n;
        if (p == end) break;
        const Decoded d = decode_multibyte(p, end);
        // An ill-formed sequence still advances by its len (at least 1) and emits U+FFFD, so the
        // loop always makes progress.
        p += d.len;
        if (d.cp >= 0x10000) {
            // For example, U+1F600 gives v = 0xF600, a high unit of 0xD800 + 0x3D = 0xD83D and a
            // low unit of 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = d.cp - 0x10000;
            out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
            out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<Unit>(d.cp));
        }
    }
    return out;
}

template <class Unit>
std::string utf16_to_utf8_impl(const Unit* p, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The cast to char16_t reduces each unit to 16 bits whatever Unit is.
        const char32_t u = static_cast<char16_t>(p[i]);
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && static_cast<char16_t>(p[i + 1]) >= 0xDC00 &&
                   static_cast<char16_t>(p[i + 1]) <= 0xDFFF) {
            const char32_t lo = static_cast<char16_t>(p[++i]);
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, REPLACEMENT_CHAR);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

template <class Unit>
std::string wide_to_string_impl(const Unit* p, size_t count) {
    // A null pointer gives an empty string whatever `count` is.
    if (p == nullptr) return {};
    // Stops at the first NUL or after `count` units, whichever comes first.
    size_t n = 0;
    while (n < count && p[n] != 0) ++n;
    return utf16_to_utf8_impl(p, n);
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) noexcept {
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        p += ascii_prefix(p, end);
        if (p == end) break;
        const Decoded d = decode_multibyte(p, end);
        // Stops at the first ill-formed or truncated sequence.
        if (!d.ok) return false;
        p += d.len;
    }
    return true;
}

std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> bytes) noexcept {
    const uint8_t* begin = bytes.data();
    const uint8_t* p = begin;
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        p += ascii_prefix(p, end);
        if (p == end) break;
        const Decoded d = decode_multibyte(p, end);
        if (!d.ok) {
            Utf8Fault fault{static_cast<size_t>(p - begin), std::nullopt};
            // A truncated sequence leaves invalid_len empty, which display reports as incomplete
            // rather than invalid.
            if (!d.truncated) fault.invalid_len = d.len;
            return fault;
        }
        p += d.len;
    }
    return std::nullopt;
}

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = begin + text.size();
    // Leading: decode forwards.
    while (begin < end) {
        // ASCII bytes are decoded inline. A bad sequence ends trimming, so it is kept in the
        // result.
        const Decoded d = *begin < 0x80 ? Decoded{*begin, 1, true} : decode_multibyte(begin, end);
        if (!d.ok || !is_unicode_white_space(d.cp)) break;
        begin += d.len;
    }
    // Trailing: step back to the start of the last sequence (at most 4 bytes).
    while (begin < end) {
        const uint8_t* start = end - 1;
        while (start > begin && end - start < 4 && (*start & 0xC0) == 0x80) --start;
        const Decoded d = *start < 0x80 ? Decoded{*start, 1, true} : decode_multibyte(start, end);
        // The candidate must decode to exactly the bytes up to `end`; otherwise the tail is
        // ill-formed and is kept.
        if (!d.ok || start + d.len != end || !is_unicode_white_space(d.cp)) break;
        end = start;
    }
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

std::string shown_text(std::string_view text, size_t max_chars) {
    // A max_chars of zero gives an empty string, without the ellipsis.
    if (max_chars == 0) return {};
    std::string out;
    out.reserve(std::min(text.size(), size_t{1024}));
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    size_t chars = 0;
    size_t last = 0;  // where the last character kept begins in `out`
    while (p < end) {
        // Ill-formed input decodes to U+FFFD, which counts as one character.
        const Decoded d = *p < 0x80 ? Decoded{*p, 1, true} : decode_multibyte(p, end);
        p += d.len;
        // Truncation happens only on finding a character past the limit, so text of exactly
        // max_chars characters is kept whole. Otherwise the last kept character is dropped to make
        // room for the ellipsis: "abcd" with max 3 gives "ab…".
        if (chars == max_chars) {
            out.resize(last);
            out += "\xE2\x80\xA6";  // …
            break;
        }
        char32_t c = d.cp;
        if (c == 0x2028 || c == 0x2029 || is_control(c)) {
            // Line and paragraph separators, and white-space controls such as tab or newline,
            // become a plain space; other controls become U+FFFD.
            c = is_unicode_white_space(c) ? U' ' : REPLACEMENT_CHAR;
        } else if (is_direction_control(c)) {
            // Direction controls are replaced so the shown text cannot reorder what surrounds it.
            c = REPLACEMENT_CHAR;
        }
        last = out.size();
        append_utf8(out, c);
        ++chars;
    }
    return out;
}

std::string display(const Utf8Fault& fault) {
    if (fault.invalid_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.invalid_len, fault.index);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
}

std::u16string utf8_to_utf16(std::string_view text) { return utf8_to_utf16_impl<char16_t>(text); }

std::string utf16_to_utf8(std::u16string_view text) { return utf16_to_utf8_impl(text.data(), text.size()); }

std::string wide_to_string(const char16_t* p, size_t count) { return wide_to_string_impl(p, count); }

#ifdef _WIN32
// wchar_t is 16 bits on Windows, so the same UTF-16 routines serve std::wstring.
std::wstring to_wide(std::string_view text) { return utf8_to_utf16_impl<wchar_t>(text); }

std::string from_wide(std::wstring_view text) { return utf16_to_utf8_impl(text.data(), text.size()); }

std::string wide_to_string(const wchar_t* p, size_t count) { return wide_to_string_impl(p, count); }
#endif

}  // namespace norva
