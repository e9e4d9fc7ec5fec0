/*
 * Draws the Remote Desk card, where the user enters a peer ID, chooses password or approval, adds
 * an optional alias and connects. It also lists recent peers that can be picked back into the
 * form. The entries edit fields of App directly. A click on Connect, or Enter in any entry while
 * no connection is under way, passes those fields to connect_request. The result is either sent as
 * a UI command or kept in app.connect_error, which is shown under the button until a later valid
 * request or a Select clears it. The status line below reflects the ConnectStatus passed in.
 */
#include "gui/remote_desk_card.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <misc/cpp/imgui_stdlib.h>

#include "gui/main_screen.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "proto/identity.hpp"
#include "proto/utf.hpp"

namespace norva {

namespace {

constexpr Rgb CHOSEN_FILL{19, 43, 44};
constexpr Rgb CONNECT_FILL{15, 157, 138}, CONNECT_FILL_BUSY{15, 118, 110};
constexpr Rgb CONNECT_STROKE{45, 212, 191}, CONNECT_STROKE_BUSY{20, 184, 166};
constexpr Rgb RECENT_ROW_FILL{13, 17, 25};
constexpr Rgb COUNT_PILL_FILL{22, 27, 36};
constexpr Rgb EMPTY_HINT{100, 111, 130};

bool blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

// A single-line entry across the available width; true when Enter ended it.
bool entry(const char* id, const char* hint, std::string& value, TextStyle style, float size, ImVec2 padding,
           bool masked = false) {
    // Falls back to the current font while the kit has no font set loaded.
    ImGui::PushFont(kit().fonts ? kit().fonts->get(style, size) : ImGui::GetFont());
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    // Stretches the entry to the content's right edge, and never below 1 point, even when the
    // cursor is already past that edge.
    ImGui::SetNextItemWidth(std::max(1.0f, content_right() - ImGui::GetCursorScreenPos().x));
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (masked) flags |= ImGuiInputTextFlags_Password;
    const bool entered = ImGui::InputTextWithHint(id, hint, &value, flags);
    note_text_field();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    return entered;
}

// "Use Password" | "Ask Approval", the chosen one highlighted.
void draw_auth_choice(App& app) {
    FramedBox box(FrameStyle{palette::INNER_BOX_FILL, palette::INNER_BOX_STROKE, 1.0f, Margins{4, 4, 4, 4}, 9}, true);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Two equal columns share the width left after one item spacing between them.
    const float column = std::max(1.0f, (content_right() - ImGui::GetCursorScreenPos().x - spacing) / 2);
    const auto style = [&](bool chosen) {
        ButtonLook look = chosen ? ButtonLook{CHOSEN_FILL, palette::TEAL_STROKE, palette::BRIGHT_TEXT}
                                 : ButtonLook{{}, {}, palette::MUTED_TEXT, 1.0f, true, true};
        ButtonStyle s;
        // One look for every state, so a button's appearance depends only on whether it is chosen,
        // not on hover or press.
        s.inactive = s.hovered = s.active = s.disabled = look;
        s.rounding = 6.0f;
        s.text_size = 12.5f;
        s.text_style = TextStyle::Strong;
        s.size = ImVec2(column, 30);
        return s;
    };
    if (custom_button("use_password", "Use Password", style(!app.ask_approval))) app.ask_approval = false;
    ImGui::SameLine(0, spacing);
    if (custom_button("ask_approval", "Ask Approval", style(app.ask_approval))) app.ask_approval = true;
}

bool connect_button(bool connecting) {
    ButtonStyle s = solid_button_style(connecting ? CONNECT_FILL_BUSY : CONNECT_FILL,
                                       connecting ? CONNECT_STROKE_BUSY : CONNECT_STROKE, WHITE, 9.0f);
    s.text_size = 14.5f;
    s.text_style = TextStyle::Strong;
    s.size = ImVec2(-1, 42);
    // While connecting, the busy colours and label show and custom_button gets false as its last
    // argument.
    return custom_button("connect", connecting ? "Connecting..." : "Connect to Desk  \xE2\x86\x92", s, !connecting);
}

void draw_connect_status_line(const ConnectStatus& status) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float h = text_size(status.text, SMALL_TEXT_SIZE, TextStyle::Body).y;
    const float spin = 14.0f;
    // Whichever of the spinner and the text is shorter is shifted down by half the difference:
    // with text 16 high, the spinner starts 1 point down and the text at the top.
    place_at(ImVec2(at.x, at.y + std::max(0.0f, (h - spin) / 2)));
    spinner(spin);
    place_at(ImVec2(at.x + spin + 8, at.y + std::max(0.0f, (spin - h) / 2)));
    wrapped_text(status.text, SMALL_TEXT_SIZE, TextStyle::Body, palette::MUTED_TEXT);
}

void recent_peer_select_button(App& app, const RecentPeer& peer, size_t index) {
    // The ID carries the row index, for example "select-3", so each row's button is distinct.
    if (!custom_button(fmt::format("select-{}", index), "Select", plain_button_style())) return;
    app.peer_id_input = format_peer_id(peer.peer_id);
    // A peer without an alias leaves the alias field as it was. The connect error is cleared,
    // since the ID field now holds a saved peer.
    if (peer.alias) app.alias_input = *peer.alias;
    app.connect_error.reset();
}

void draw_recent_targets_list(App& app, const std::vector<RecentPeer>& peers) {
    // The empty case returns from inside the scroll area's scope, so the hint is drawn within the
    // same 104-point area as the list.
    ScrollArea area("recent_peers_list", 104.0f);
    if (peers.empty()) {
        FramedBox box(FrameStyle{palette::INNER_BOX_FILL, palette::INNER_BOX_STROKE, 1.0f, Margins{14, 14, 14, 14}, 10},
                      true);
        wrapped_text("Saved desks will appear here after your first connection.", 12.0f, TextStyle::Body, EMPTY_HINT);
        return;
    }
    for (size_t i = 0; i < peers.size(); ++i) {
        const RecentPeer& peer = peers[i];
        ImGui::PushID(static_cast<int>(i));
        {
            FramedBox row(FrameStyle{RECENT_ROW_FILL, palette::INNER_BOX_STROKE, 1.0f, Margins{12, 12, 9, 9}, 9}, true);
            const float top = ImGui::GetCursorScreenPos().y;
            // Tightens the vertical spacing to 2 so the alias and the ID sit close as a pair.
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
            ImGui::BeginGroup();
            if (peer.alias && !blank(*peer.alias)) text(*peer.alias, 13.0f, TextStyle::Strong, palette::BRIGHT_TEXT);
            text(format_peer_id(peer.peer_id), 12.0f, TextStyle::Mono, palette::ACCENT_TEXT);
            ImGui::EndGroup();
            ImGui::PopStyleVar();
            // The group's height, with the row's top, lets RightAligned place the Select button
            // against the full alias-and-ID block.
            const float h = ImGui::GetItemRectSize().y;
            ImGui::SameLine();
            RightAligned right("select", top, h);
            recent_peer_select_button(app, peer, i);
        }
        ImGui::PopID();
        space(5);
    }
}

void draw_recent_targets_section(App& app, const std::vector<RecentPeer>& peers) {
    const float top = ImGui::GetCursorScreenPos().y;
    card_label("RECENT TARGETS");
    if (!peers.empty()) {
        const float h = ImGui::GetItemRectSize().y;
        // The pill's height is one line of 11-point bold text plus 6, and it is centred on the
        // label's row just right of the label.
        const float pill_h = text_size("0", 11.0f, TextStyle::Strong).y + 6;
        place_at(ImVec2(ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x, top + (h - pill_h) / 2));
        draw_pill(fmt::format("{}", peers.size()), COUNT_PILL_FILL, palette::BUTTON_STROKE, palette::SECTION_TEXT);
    }
    space(6);
    draw_recent_targets_list(app, peers);
}

}  // namespace

Result<ui_cmd::Connect, std::string> connect_request(const ConnectFields& f) {
    auto id = parse_peer_id(f.peer_id);
    // Any ID that parse_peer_id rejects yields the fixed invalid-ID text, so the other fields are
    // not checked.
    if (!id) return Err{std::string(INVALID_PEER_ID_TEXT)};
    ui_cmd::Connect c;
    c.peer_id = *id;
    // The password is sent unchanged (not trimmed), and only in password mode when it is not
    // blank. In approval mode it is dropped even if the hidden field still holds text.
    if (!f.ask_approval && !blank(f.password)) c.password = std::string(f.password);
    const std::string_view alias = trim_unicode_white_space(f.alias);
    // The alias is trimmed: "  Office " is sent as "Office", and an all-space alias is not sent.
    if (!alias.empty()) c.alias = std::string(alias);
    c.ask_approval = f.ask_approval;
    return c;
}

void draw_remote_desk_card(App& app, float /*card_height*/, const ConnectStatus& status,
                           const std::vector<RecentPeer>& recent_peers) {
    const bool connecting = status.kind == ConnectStatus::Kind::Connecting;
    card_title("Remote Desk", "Enter a 9-digit Peer ID to connect");
    card_label("REMOTE PARTNER ID");
    space(4);
    bool entered = entry("##peer_id", "123 456 789", app.peer_id_input, TextStyle::Mono, 18.5f, ImVec2(14, 10));
    space(10);
    draw_auth_choice(app);
    if (!app.ask_approval) {
        space(10);
        card_label("PASSWORD");
        space(4);
        // Chained with |= so Enter in any of the three entries counts, and the password entry is
        // only offered in password mode.
        entered |= entry("##connect_password", "Temporary or unattended password", app.connect_password_input,
                         TextStyle::Body, DEFAULT_TEXT_SIZE, ImVec2(12, 8), true);
    }
    space(10);
    card_label("ALIAS (OPTIONAL)");
    space(4);
    entered |= entry("##alias", "e.g. Accounting PC", app.alias_input, TextStyle::Body, DEFAULT_TEXT_SIZE,
                     ImVec2(12, 8));
    space(14);
    const bool clicked = connect_button(connecting);
    // Enter is ignored while connecting; a click goes through whatever the button reports.
    if (clicked || (entered && !connecting)) {
        auto request = connect_request(
            ConnectFields{app.peer_id_input, app.connect_password_input, app.alias_input, app.ask_approval});
        if (request) {
            app.connect_error.reset();
            send_ui_command(app, std::move(request).value());
        } else {
            app.connect_error = std::move(request).error();
        }
    }
    if (app.connect_error) {
        space(6);
        draw_error_label(*app.connect_error);
    }
    if (connecting) {
        space(6);
        draw_connect_status_line(status);
    } else if (status.kind == ConnectStatus::Kind::ConnectFailed) {
        space(6);
        draw_error_label(status.text);
    }
    space(14);
    draw_divider();
    space(10);
    draw_recent_targets_section(app, recent_peers);
}

}  // namespace norva
