/*
 * Draws the window's dialogs (the SAS notice, the unattended password form and the incoming access
 * request) together with the checks behind them. DialogWindow wraps ImGui::Begin and End as a
 * scoped object: construct it, draw the dialog's contents while it lives, and its destructor
 * closes the window. The password form validates through checked_unattended_password before
 * sending. The request dialog shows the peer and a key fingerprint and keeps its three answer
 * buttons disabled until approval_buttons_armed reports that the request has been on screen for
 * App's arm delay.
 */
#include "gui/dialogs.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <misc/cpp/imgui_stdlib.h>

#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "proto/identity.hpp"
#include "proto/utf.hpp"
#include "session/sha256.hpp"

namespace norva {

namespace {

constexpr Rgb DIALOG_FILL{19, 23, 32};
constexpr Rgb DIALOG_BORDER{38, 47, 64};

ButtonStyle accept_style() {
    ButtonStyle s = solid_button_style(Rgb{15, 157, 138}, Rgb{45, 212, 191}, WHITE, 8.0f);
    s.text_style = TextStyle::Strong;
    return s;
}

ButtonStyle reject_style() {
    ButtonStyle s = solid_button_style(Rgb{185, 28, 28}, Rgb{239, 68, 68}, WHITE, 8.0f);
    s.text_style = TextStyle::Strong;
    return s;
}

// Disabled looks: the same colours, dimmed.
ButtonStyle dimmed(ButtonStyle s) {
    // Only the disabled look changes, so an unarmed button shows the darker colours and an armed
    // one keeps its normal style.
    s.disabled.fill = s.disabled.fill.scaled(0.55f);
    s.disabled.stroke = s.disabled.stroke.scaled(0.55f);
    s.disabled.text = s.disabled.text.scaled(0.6f);
    return s;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx); e.g. "héllo" is 6 bytes but
// 5 scalars.
size_t scalar_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void masked_entry(const char* id, std::string& value) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
    // Stretches the field to the right content edge, never narrower than 1 point.
    ImGui::SetNextItemWidth(std::max(1.0f, content_right() - ImGui::GetCursorScreenPos().x));
    ImGui::InputText(id, &value, ImGuiInputTextFlags_Password);
    note_text_field();
    ImGui::PopStyleVar();
}

}  // namespace

Result<std::string, std::string> checked_unattended_password(std::string_view password, std::string_view confirm) {
    // Both entries are trimmed before the checks, and the length rule counts scalars, so six
    // accented letters pass although they take twelve bytes; the trimmed password is what is
    // returned.
    const std::string_view p = trim_unicode_white_space(password);
    if (scalar_count(p) < 6) return Err{std::string(PASSWORD_TOO_SHORT_TEXT)};
    if (p != trim_unicode_white_space(confirm)) return Err{std::string(PASSWORDS_DIFFER_TEXT)};
    return std::string(p);
}

std::string key_fingerprint(const Key32& key) {
    const Sha256::Digest d = Sha256::of(std::span<const uint8_t>(key.data(), key.size()));
    std::string out;
    // Only the first 6 digest bytes are shown, as 12 lowercase hex digits.
    for (size_t i = 0; i < 6; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

bool approval_buttons_armed(App& app, WindowContext& ctx, uint64_t request_id) {
    const App::Instant now = app.clock();
    // A new request id restarts the timer, so each request is on screen for the full delay before
    // its buttons work.
    if (app.approval_shown_id != request_id) {
        app.approval_shown_id = request_id;
        app.approval_shown_since = now;
    }
    const auto shown = now - app.approval_shown_since;
    if (shown >= app.approval_arm_delay) return true;
    // Asks for a repaint when the delay runs out so the buttons arm without any input; e.g. a 1 s
    // delay shown for 300 ms asks for a repaint in 700 ms.
    if (ctx.repaint) ctx.repaint->request_repaint_after(app.approval_arm_delay - shown);
    return false;
}

DialogWindow::DialogWindow(const char* title, bool* open, float padding, float width) {
    const ImGuiIO& io = ImGui::GetIO();
    // Re-centred on every frame with a centre pivot, and NoMove keeps it there.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A positive width fixes the width and leaves the height free for AlwaysAutoResize.
    if (width > 0) ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, DIALOG_FILL.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, DIALOG_BORDER.vec4());
    visible_ = ImGui::Begin(title, open,
                            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                                ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
    // The pushed values are read by Begin, so they are popped right after it and do not leak into
    // the dialog's contents.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
}

// End runs whether or not Begin reported the window visible, since ImGui requires every Begin to
// be matched by End.
DialogWindow::~DialogWindow() { ImGui::End(); }

void draw_sas_notice(bool& open) {
    const Rgb colour = dark_theme().noninteractive.text;
    text("Windows Secure Attention Sequence (Ctrl+Alt+Del) cannot be injected by a portable user process.",
         DEFAULT_TEXT_SIZE, TextStyle::Body, colour);
    text("Use Win+L to lock, Ctrl+Shift+Esc for Task Manager, or install Norvale Background Service on the Host.",
         DEFAULT_TEXT_SIZE, TextStyle::Body, colour);
    space(8);
    if (plain_button("OK")) open = false;
}

void unattended_password_dialog_buttons(App& app) {
    if (custom_button("save_password", "Save Password", accept_style())) {
        auto checked = checked_unattended_password(app.unattended_password_input, app.unattended_confirm_input);
        // On success the error is cleared, the trimmed password sent and the dialog closed; on
        // failure the dialog stays open showing the error.
        if (checked) {
            app.unattended_error.reset();
            send_unattended_password(app, std::move(checked).value());
            app.unattended_dialog_open = false;
        } else {
            app.unattended_error = std::move(checked).error();
        }
    }
    ImGui::SameLine();
    if (plain_button("Cancel")) app.unattended_dialog_open = false;
}

void draw_unattended_password_dialog(App& app) {
    wrapped_text("Allow unattended login using a permanent password:", 12.5f, TextStyle::Body, palette::MUTED_TEXT);
    space(10);
    text("NEW PASSWORD", 10.5f, TextStyle::Strong, palette::MUTED_TEXT);
    masked_entry("##unattended_password", app.unattended_password_input);
    space(6);
    text("CONFIRM PASSWORD", 10.5f, TextStyle::Strong, palette::MUTED_TEXT);
    masked_entry("##unattended_confirm", app.unattended_confirm_input);
    if (app.unattended_error) {
        space(6);
        draw_error_label(*app.unattended_error);
    }
    space(12);
    unattended_password_dialog_buttons(app);
}

void incoming_request_buttons(App& app, uint64_t request_id, bool armed) {
    const auto answer = [&](ApprovalDecision d) { send_ui_command(app, ui_cmd::RespondApproval{request_id, d}); };
    // The three answers are enabled only when armed; Accept (Full Control) and Reject show dimmed
    // colours while disabled, and View Only keeps the plain style.
    if (custom_button("accept_full", "Accept (Full Control)", dimmed(accept_style()), armed))
        answer(ApprovalDecision::AcceptFullControl);
    ImGui::SameLine();
    if (custom_button("accept_view", "Accept (View Only)", plain_button_style(), armed))
        answer(ApprovalDecision::AcceptViewOnly);
    ImGui::SameLine();
    if (custom_button("reject", "Reject", dimmed(reject_style()), armed)) answer(ApprovalDecision::Reject);
}

void draw_incoming_request_dialog(App& app, WindowContext& ctx, const IpcApprovalPrompt& prompt) {
    text(fmt::format("Remote peer {} is requesting access to your desktop.", format_peer_id(prompt.peer_id.value)),
         13.5f, TextStyle::Body, palette::BRIGHT_TEXT);
    space(4);
    text(fmt::format("Key fingerprint: {}...", key_fingerprint(prompt.peer_pubkey)), 11.5f, TextStyle::Body,
         palette::MUTED_TEXT);
    space(14);
    // Called every frame while the prompt is shown, which keeps approval_shown_id and the pending
    // repaint current.
    incoming_request_buttons(app, prompt.request_id, approval_buttons_armed(app, ctx, prompt.request_id));
}

}  // namespace norva
