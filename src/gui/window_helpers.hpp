// Window helpers that act outside the toolkit: copying to the clipboard,
// picking a file with the system's open-file dialog on a thread of its own,
// and showing a folder in the desktop shell.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "runtime/channel.hpp"

namespace norva {

// What a picked file is for: sent to the viewer of this machine's host, or
// to the host that this window views.
enum class FilePickPurpose { Host, Viewer };

// The picker's one result: a path, or none when cancelled or failed.
using FilePickResult = std::optional<std::filesystem::path>;
using FilePickReceiver = rt::Receiver<FilePickResult>;
// Shows the open-file dialog and blocks until it closes.
using FileDialog = std::function<FilePickResult()>;

// Puts `text` on the system clipboard, once: through the platform layer
// only, not also through the toolkit. Failures are ignored.
void copy_to_clipboard(std::string_view text);

// Starts the open-file dialog for `purpose` unless a pick is pending
// (`file_pick_rx` present): stores the result's receiving end and the
// purpose, and runs `pick_file_thread` on a detached thread.
void start_file_pick(std::optional<FilePickReceiver>& file_pick_rx, std::optional<FilePickPurpose>& pick_purpose,
                     FilePickPurpose purpose, FileDialog dialog = {});

// The picker thread's body: shows the dialog and sends its one result; a
// result nobody waits for any more is dropped.
void pick_file_thread(rt::Sender<FilePickResult> tx, const FileDialog& dialog);

// The system's open-file dialog: any file that exists, the working directory
// left as it was. The Linux stand-in has no dialog and gives none.
FilePickResult open_file_dialog();
// The system's open-file dialog as a FileDialog; empty where there is none
// (the Linux stand-in).
FileDialog system_file_dialog();

// Creates the folder and its missing parents (errors ignored), then shows it
// in the desktop shell. Only an existing local directory is opened, never a
// file or a network path; nothing is reported.
void open_folder(const std::filesystem::path& folder);

// Whether `folder` may be opened: an existing directory that is not on a
// network share.
bool may_open_folder(const std::filesystem::path& folder);

}  // namespace norva
