// The This Desk card: this computer's workspace ID and temporary password,
// unattended access and the service, and the incoming session.
#include <fmt/format.h>
#include <imgui.h>

#include "gui/main_screen.hpp"
#include "gui/send_file_button.hpp"
#include "gui/widgets.hpp"
#include "gui/window_helpers.hpp"
#include "proto/identity.hpp"

namespace norva {

namespace {

// How long "Copied!" shows, and also the delay of the repaint that turns the caption back.
constexpr auto COPY_FEEDBACK = std::chrono::seconds(2);

// "Copy ID", or "Copied!" in the success colours for 2 s after a click.
void copy_id_button(App& app, WindowContext& ctx, const std::string& formatted_id, float row_top, float row_h) {
    // still_copied decides from the last click time and the current clock whether the caption and
    // colours still show the copy.
    const bool copied = still_copied(app.id_copied_at, app.clock());
    ButtonStyle style = copied ? solid_button_style(palette::SUCCESS_FILL, palette::SUCCESS_STROKE,
                                                    palette::SUCCESS_TEXT, 8.0f)
                               : solid_button_style(palette::BUTTON_FILL, palette::BUTTON_STROKE,
                                                    palette::BRIGHT_TEXT, 8.0f);
    style.text_size = 12.0f;
    style.text_style = TextStyle::Strong;
    RightAligned right("copy_id", row_top, row_h);
    if (custom_button("copy_id", copied ? "Copied!" : "Copy ID", style)) {
        copy_to_clipboard(formatted_id);
        app.id_copied_at = app.clock();
        // Without this delayed repaint, an idle window would keep showing "Copied!" until
        // something else redraws it.
        if (ctx.repaint) ctx.repaint->request_repaint_after(COPY_FEEDBACK);
    }
}

void draw_id_box(App& app, WindowContext& ctx, PeerId id) {
    FramedBox box(FrameStyle{palette::ID_BOX_FILL, palette::DARK_TEAL_STROKE, 1.0f, Margins{14, 14, 14, 14}, 10},
                  true);
    // The same formatted text is shown and copied, so the clipboard gets exactly what is on
    // screen.
    const std::string formatted = format_peer_id(id.value);
    // The row's top and the text's height let the Copy button line up on the ID's row.
    const float top = ImGui::GetCursorScreenPos().y;
    text(formatted, 28.0f, TextStyle::Mono, palette::ACCENT_TEXT);
    const float h = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    copy_id_button(app, ctx, formatted, top, h);
}

void draw_password_box(App& app, WindowContext& ctx, const std::string& password) {
    FramedBox box(FrameStyle{palette::INNER_BOX_FILL, palette::INNER_BOX_STROKE, 1.0f, Margins{12, 12, 12, 12}, 10},
                  true);
    const float top = ImGui::GetCursorScreenPos().y;
    // When hidden, a fixed text that does not depend on the password is shown, so its length isn't
    // revealed.
    text(app.show_temp_password ? std::string_view(password) : std::string_view("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                                                                                 "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                                                                                 "\xE2\x80\xA2\xE2\x80\xA2"),
         16.5f, TextStyle::Mono, palette::BRIGHT_TEXT);
    const float h = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    RightAligned right("password_buttons", top, h);
    // From the right edge leftwards: New, Copy, Show/Hide.
    if (plain_button(app.show_temp_password ? "Hide" : "Show")) app.show_temp_password = !app.show_temp_password;
    ImGui::SameLine();
    if (custom_button("copy_password", still_copied(app.password_copied_at, app.clock()) ? "Copied!" : "Copy",
                      plain_button_style())) {
        copy_to_clipboard(password);
        app.password_copied_at = app.clock();
        if (ctx.repaint) ctx.repaint->request_repaint_after(COPY_FEEDBACK);
    }
    ImGui::SameLine();
    // Only sends the command; the shown password changes when the status snapshot does.
    if (plain_button("New")) send_ui_command(app, ui_cmd::RegenerateTempPassword{});
}

void draw_unattended_section(App& app, const MainSnapshot& snap) {
    const float top = ImGui::GetCursorScreenPos().y;
    text("Unattended Access", 13.0f, TextStyle::Strong, palette::SECTION_TEXT);
    const float h = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    {
        RightAligned right("unattended_pill", top, h);
        if (snap.status.has_unattended_password) {
            draw_pill("Protected", palette::SUCCESS_FILL, palette::SUCCESS_STROKE, palette::SUCCESS_TEXT);
        } else {
            draw_pill("Not Set", palette::WARNING_FILL, palette::WARNING_STROKE, palette::WARNING_TEXT);
        }
    }
    space(8);
    // Opening the dialog resets both inputs with wipe_text and clears the last error, so each
    // opening starts blank.
    if (plain_button("Set Password")) {
        app.unattended_dialog_open = true;
        wipe_text(app.unattended_password_input);
        wipe_text(app.unattended_confirm_input);
        app.unattended_error.reset();
    }
    ImGui::SameLine();
    // While connected, the install button is replaced by a disabled one whose disabled text colour
    // is set to the success colour, so it reads as a status.
    if (snap.service_connected) {
        ButtonStyle style = plain_button_style();
        style.disabled.text = palette::SUCCESS_TEXT;
        custom_button("Service Active", "Service Active", style, false);
    } else if (plain_button(snap.service_installed ? "Reinstall Service" : "Install Service")) {
        send_ui_command(app, ui_cmd::InstallService{});
    }
}

void draw_session_section(App& app, const MainSnapshot& snap) {
    // Computed once for both branches: Received Folder and Received Files open the same folder.
    const std::filesystem::path folder = received_folder(snap.status.host_download_dir);
    // An active viewer switches the card to the session view and returns early; otherwise only the
    // idle line with Received Files is drawn.
    if (snap.status.active_viewer) {
        text(fmt::format("\xE2\x97\x8F Active session: {}", format_peer_id(snap.status.active_viewer->value)), 13.0f,
             TextStyle::Strong, palette::ACCENT_TEXT);
        space(6);
        // The button's click result goes straight in, so send_file_button_action runs right after
        // its button, as it requires.
        send_file_button_action(app, FilePickPurpose::Host, plain_button("Send File..."));
        ImGui::SameLine();
        if (plain_button("Received Folder")) open_folder(folder);
        const auto& list = snap.status.host_transfers;
        if (!list.empty()) {
            space(6);
            ScrollArea area("host_transfers", 68.0f);
            // Rows are drawn in reverse list order inside a scroll area 68 px high.
            for (auto it = list.rbegin(); it != list.rend(); ++it) draw_small_label(transfer_row_text(*it));
        }
        return;
    }
    const float top = ImGui::GetCursorScreenPos().y;
    text("\xE2\x97\x8F Ready for connection", 12.5f, TextStyle::Body, palette::MUTED_TEXT);
    const float h = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    RightAligned right("received_files", top, h);
    if (plain_button("Received Files")) open_folder(folder);
}

}  // namespace

// The sections are laid out top to bottom with fixed gaps; card_height is not used.
void draw_this_desk_card(App& app, WindowContext& ctx, const MainSnapshot& snap, float /*card_height*/) {
    card_title("This Desk", "Share your ID to allow remote support");
    card_label("YOUR WORKSPACE ID");
    space(4);
    draw_id_box(app, ctx, snap.status.peer_id);
    space(12);
    card_label("TEMPORARY PASSWORD");
    space(4);
    draw_password_box(app, ctx, snap.status.temp_password);
    space(16);
    draw_divider();
    space(12);
    draw_unattended_section(app, snap);
    space(16);
    draw_divider();
    space(10);
    draw_session_section(app, snap);
}

}  // namespace norva
