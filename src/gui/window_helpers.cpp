/*
 * Carries the parts of the window helpers that are the same on every system: the clipboard copy
 * goes through the platform layer, and a file pick runs at most one at a time, its single result
 * coming back over a one-slot channel from a detached thread. The folder opener creates the
 * folder, makes its path absolute and hands it to the system's shell call only if it is an
 * existing directory that is not a network path.
 */
#include "gui/window_helpers.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "platform/clipboard.hpp"

namespace norva {

// The system side, in window_helpers_win32.cpp and window_helpers_linux.cpp.
void show_folder_in_shell(const std::filesystem::path& folder);
bool is_network_path(const std::filesystem::path& path);

void copy_to_clipboard(std::string_view text) { (void)clipboard_set_text(text); }

void start_file_pick(std::optional<FilePickReceiver>& file_pick_rx, std::optional<FilePickPurpose>& pick_purpose,
                     FilePickPurpose purpose, FileDialog dialog) {
    // While a receiver is stored a pick is pending, so a second request opens no dialog and leaves
    // the stored purpose as it was.
    if (file_pick_rx) return;  // one pick at a time
    auto [tx, rx] = rt::make_channel<FilePickResult>(1);
    file_pick_rx.emplace(std::move(rx));
    pick_purpose = purpose;
    // An empty dialog falls back to the system one.
    if (!dialog) dialog = open_file_dialog;
    std::thread(pick_file_thread, std::move(tx), std::move(dialog)).detach();
}

void pick_file_thread(rt::Sender<FilePickResult> tx, const FileDialog& dialog) {
    FilePickResult result = dialog();
    (void)tx.try_send(std::move(result));
}

bool may_open_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // The network check runs before the directory test, so a share's path is refused without being
    // touched.
    if (folder.empty() || is_network_path(folder)) return false;
    return std::filesystem::is_directory(folder, ec);
}

void open_folder(const std::filesystem::path& folder) {
    if (folder.empty() || is_network_path(folder)) return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An absolute path, so that no folder name is ever taken for an option.
    const auto absolute = std::filesystem::absolute(folder, ec);
    if (ec || !may_open_folder(absolute)) return;
    show_folder_in_shell(absolute);
}

}  // namespace norva
