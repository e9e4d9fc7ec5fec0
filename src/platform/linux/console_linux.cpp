#include <fstream>
#include <iterator>
#include <string>

#include "platform/console.hpp"
#include "platform/service_files.hpp"
#include "proto/utf.hpp"

namespace norva {

std::u16string process_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // NUL-separated, the program first; the program's own path is not needed.
    std::string line = "norva";
    size_t start = raw.find('\0');
    while (start != std::string::npos && start + 1 < raw.size()) {
        const size_t end = raw.find('\0', start + 1);
        const size_t len = (end == std::string::npos ? raw.size() : end) - start - 1;
        line += ' ';
        line += quote_windows_arg(std::string_view(raw).substr(start + 1, len));
        start = end;
    }
    return utf8_to_utf16(line);
}

void attach_parent_console() {}

}  // namespace norva
