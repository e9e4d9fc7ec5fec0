#include "platform/desktop_session.hpp"

#include <algorithm>

#include "proto/utf.hpp"

namespace norva {

namespace {

std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lowercase_copy(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string normalize_desktop_name(std::string_view name) {
    const std::string_view t = trim(name);
    if (t.empty()) return std::string(DEFAULT_DESKTOP);
    const size_t slash = t.find('\\');
    if (slash == std::string_view::npos) return "winsta0\\" + ascii_lowercase_copy(t);
    const std::string_view station = trim(t.substr(0, slash));
    const std::string_view desktop = trim(t.substr(slash + 1));
    if (desktop.empty()) return std::string(DEFAULT_DESKTOP);
    return (station.empty() ? std::string("winsta0") : ascii_lowercase_copy(station)) + "\\" +
           ascii_lowercase_copy(desktop);
}

bool is_winlogon_desktop(std::string_view name) {
    const std::string_view t = trim(name);
    if (t.size() == WINLOGON_DESKTOP.size() && eq_ignore_ascii_case(t, WINLOGON_DESKTOP)) return true;
    const size_t slash = t.rfind('\\');
    return eq_ignore_ascii_case(slash == std::string_view::npos ? t : t.substr(slash + 1), "winlogon");
}

}  // namespace norva
