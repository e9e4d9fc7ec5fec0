// Plain text on the system clipboard. Only text is handled; other formats are
// neither read nor preserved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "runtime/result.hpp"

namespace norva {

// Puts `text` on the clipboard as Unicode text. Blocking; may wait about 40 ms
// while another program holds the clipboard. Needs no window.
Result<void, PlatformError> clipboard_set_text(std::string_view text);

// The clipboard's Unicode text up to its first NUL (possibly empty), or none
// when the clipboard holds no text. Blocking like clipboard_set_text.
Result<std::optional<std::string>, PlatformError> clipboard_get_text();

// --- Pieces shared by the OS backends -----------------------------------

inline constexpr int CLIPBOARD_OPEN_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds CLIPBOARD_RETRY_PAUSE{8};

// One attempt to open the clipboard: none when it opened, else the system
// error code of the failure.
using ClipboardOpener = std::function<std::optional<uint32_t>()>;
using ClipboardPause = std::function<void(std::chrono::milliseconds)>;

// Up to CLIPBOARD_OPEN_ATTEMPTS attempts with a pause of CLIPBOARD_RETRY_PAUSE
// between two of them; then Clipboard "OpenClipboard failed after retries: {}"
// with the description of the last error.
Result<void, PlatformError> open_clipboard_with_retry(const ClipboardOpener& open, const ClipboardPause& pause);

// The clipboard block for `text`: its UTF-16 code units and one NUL.
std::u16string clipboard_block(std::string_view text);

// The text of a clipboard block of `bytes` bytes (an odd last byte is
// ignored): the units up to the first NUL, or all when there is none; none
// when the block is shorter than one code unit.
std::optional<std::string> clipboard_block_text(const char16_t* units, size_t bytes);

}  // namespace norva
