// The Windows clipboard as CF_UNICODETEXT in movable global memory, opened
// without an owner window.

#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/clipboard.hpp"
#include "proto/error.hpp"

namespace norva {

namespace {

// Formats the calling thread's last Win32 error as IoError text, with the kind from
// io_kind_from_win32 and "(os error N)" appended, so it has to run before any other call can
// overwrite that error.
std::string last_error_text() { return IoError::from_os(static_cast<int>(GetLastError())).message; }

// A block the program still owns, freed on every path that does not hand it
// to the clipboard.
void free_clipboard_memory(HGLOBAL block) {
    if (block) GlobalFree(block);
}

// Opens with no owner window; each attempt returns nullopt on success or the Win32 error, and
// open_clipboard_with_retry decides whether to try again and how long to sleep, blocking the
// calling thread between attempts.
Result<void, PlatformError> open_clipboard() {
    return open_clipboard_with_retry(
        []() -> std::optional<uint32_t> {
            if (OpenClipboard(nullptr)) return std::nullopt;
            return static_cast<uint32_t>(GetLastError());
        },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

}  // namespace

// The block is allocated and filled before the clipboard is opened, so the clipboard stays open
// only for EmptyClipboard and SetClipboardData; every failure frees the block, and only a
// successful SetClipboardData passes it on.
Result<void, PlatformError> clipboard_set_text(std::string_view text) {
    const std::u16string units = clipboard_block(text);
    // A byte count, not a unit count: 5 UTF-16 units need 10 bytes.
    const size_t bytes = units.size() * sizeof(char16_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return Err{PlatformError::clipboard(fmt::format("GlobalAlloc failed: {}", last_error_text()))};
    void* dst = GlobalLock(block);
    if (!dst) {
        free_clipboard_memory(block);
        return Err{PlatformError::clipboard("GlobalLock failed on allocated clipboard buffer")};
    }
    std::memcpy(dst, units.data(), bytes);
    GlobalUnlock(block);

    if (auto opened = open_clipboard(); !opened) {
        free_clipboard_memory(block);
        return opened;
    }
    if (!EmptyClipboard()) {
        // The error text is taken first because GlobalFree and CloseClipboard may overwrite the
        // thread's last error.
        auto error = PlatformError::clipboard(fmt::format("EmptyClipboard failed: {}", last_error_text()));
        free_clipboard_memory(block);
        CloseClipboard();
        return Err{std::move(error)};
    }
    if (!SetClipboardData(CF_UNICODETEXT, block)) {
        auto error = PlatformError::clipboard(fmt::format("SetClipboardData failed: {}", last_error_text()));
        free_clipboard_memory(block);
        CloseClipboard();
        return Err{std::move(error)};
    }
    // The clipboard owns the block from here on.
    CloseClipboard();
    return Ok{};
}

Result<std::optional<std::string>, PlatformError> clipboard_get_text() {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::optional<std::string>{};
    NORVA_TRY(open_clipboard());
    // Starts as "no text", so a null handle or a block under two bytes also returns an empty
    // optional rather than an error.
    Result<std::optional<std::string>, PlatformError> result = std::optional<std::string>{};
    if (HANDLE handle = GetClipboardData(CF_UNICODETEXT)) {
        const size_t size = GlobalSize(handle);
        if (size >= sizeof(char16_t)) {
            if (const void* units = GlobalLock(handle)) {
                result = clipboard_block_text(static_cast<const char16_t*>(units), size);
                GlobalUnlock(handle);
            } else {
                result = Err{PlatformError::clipboard("GlobalLock failed on CF_UNICODETEXT handle")};
            }
        }
    }
    CloseClipboard();
    return result;
}

}  // namespace norva
