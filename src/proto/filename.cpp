#include "proto/filename.hpp"

#include <array>

#include "proto/utf.hpp"

namespace norva {

namespace {

// Windows also takes COM and LPT with a superscript one, two or three
// (U+00B9, U+00B2, U+00B3, here in UTF-8) for devices.
constexpr std::array<std::string_view, 28> DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
    "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3",
};

bool is_forbidden(char16_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case u'<': case u'>': case u':': case u'"': case u'/': case u'\\': case u'|': case u'?': case u'*':
            return true;
        default:
            return false;
    }
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != upper[i]) return false;
    }
    return true;
}

// The part before the first dot names a device whatever follows it. Windows
// also ignores spaces between the device name and that dot ("con .txt").
bool is_device_name(std::string_view component) {
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (const std::string_view device : DEVICE_NAMES) {
        if (equals_ascii_nocase(stem, device)) return true;
    }
    return false;
}

}  // namespace

Result<std::string, ProtocolError> validate_file_name(std::string_view name) {
    const auto invalid = Err{ProtocolError::invalid_filename()};
    if (name.empty() || !is_valid_utf8(name)) return invalid;

    const size_t sep = name.find_last_of("/\\");
    const std::string_view component = sep == std::string_view::npos ? name : name.substr(sep + 1);
    if (component.empty() || component == "." || component == "..") return invalid;

    // Each UTF-16 unit takes at most three bytes: a longer text is too long
    // without converting it.
    if (component.size() > 3 * MAX_FILE_NAME_UTF16) return invalid;
    const std::u16string units = utf8_to_utf16(component);
    if (units.size() > MAX_FILE_NAME_UTF16) return invalid;

    bool only_whitespace_and_dots = true;
    for (const char16_t c : units) {
        if (is_forbidden(c)) return invalid;
        if (c != u'.' && !is_unicode_white_space(c)) only_whitespace_and_dots = false;
    }
    if (only_whitespace_and_dots) return invalid;
    if (units.back() == u' ' || units.back() == u'.') return invalid;
    if (is_device_name(component)) return invalid;
    return std::string(component);
}

}  // namespace norva
