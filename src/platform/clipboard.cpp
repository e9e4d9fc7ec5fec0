#include "platform/clipboard.hpp"

#include "proto/error.hpp"
#include "proto/utf.hpp"

namespace norva {

Result<void, PlatformError> open_clipboard_with_retry(const ClipboardOpener& open, const ClipboardPause& pause) {
    for (int attempt = 1;; ++attempt) {
        const std::optional<uint32_t> error = open();
        if (!error) return Ok{};
        if (attempt == CLIPBOARD_OPEN_ATTEMPTS) {
            return Err{PlatformError::clipboard(fmt::format("OpenClipboard failed after retries: {}",
                                                            IoError::from_os(static_cast<int>(*error)).message))};
        }
        pause(CLIPBOARD_RETRY_PAUSE);
    }
}

std::u16string clipboard_block(std::string_view text) {
    std::u16string units = utf8_to_utf16(text);
    units.push_back(u'\0');
    return units;
}

std::optional<std::string> clipboard_block_text(const char16_t* units, size_t bytes) {
    if (bytes < sizeof(char16_t)) return std::nullopt;
    return wide_to_string(units, bytes / sizeof(char16_t));
}

}  // namespace norva
