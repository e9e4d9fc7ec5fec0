// The "Send File..." action that the This Desk card and the viewer's file
// drawer share: the open-file dialog where there is one, else a note that
// says to drop the file on the window.
#pragma once

#include "gui/app.hpp"

namespace norva {

// What "Send File..." says when clicked where there is no open-file dialog.
inline constexpr const char* NO_FILE_DIALOG_TEXT = "no file dialog here: drop the file on the window";

// To be called right after a "Send File..." button, with whether it was
// clicked. A click starts the open-file dialog (`app.file_dialog`) for
// `purpose`; where there is none it opens a note by the button instead,
// which a click elsewhere closes.
void send_file_button_action(App& app, FilePickPurpose purpose, bool clicked);

}  // namespace norva
