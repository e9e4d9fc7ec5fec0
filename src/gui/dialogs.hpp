// The window's three dialogs: the Ctrl+Alt+Del notice, the unattended
// password, and the incoming connection request; and the dialog window
// frame app_update opens them in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/ipc_records.hpp"
#include "gui/app.hpp"

namespace norva {

inline constexpr std::string_view PASSWORD_TOO_SHORT_TEXT = "Password must be at least 6 characters";
inline constexpr std::string_view PASSWORDS_DIFFER_TEXT = "Passwords do not match";

// The checked new unattended password (trimmed), or the dialog's error:
// fewer than 6 characters after trimming, then a differing confirmation.
Result<std::string, std::string> checked_unattended_password(std::string_view password, std::string_view confirm);

// The first 6 bytes of the key's SHA-256 in lower-case hexadecimal.
std::string key_fingerprint(const Key32& public_key);

// Whether the prompt for `request_id` takes answers at `now`: only once that
// same request has been on screen for the App's arming delay; a new request
// id starts the delay again. Asks for a repaint when the delay will end.
bool approval_buttons_armed(App& app, WindowContext& ctx, uint64_t request_id);

// A dialog window: centred, neither collapsible nor resizable, with the
// dialog frame; `open` adds the close button. `width` > 0 fixes the width.
class DialogWindow {
public:
    DialogWindow(const char* title, bool* open, float padding = 20.0f, float width = 0.0f);
    ~DialogWindow();
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;
    // Whether its contents are to be drawn.
    explicit operator bool() const { return visible_; }

private:
    bool visible_ = false;
};

void draw_sas_notice(bool& sas_notice_open);
void draw_unattended_password_dialog(App& app);
void draw_incoming_request_dialog(App& app, WindowContext& ctx, const IpcApprovalPrompt& prompt);

// Their button rows.
void unattended_password_dialog_buttons(App& app);
void incoming_request_buttons(App& app, uint64_t request_id, bool armed);

}  // namespace norva
