// The viewer's file drawer: sending files to the host, the received-files
// folder, and the session's transfers, newest first.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gui/theme.hpp"
#include "gui/viewer_panels.hpp"
#include "gui/viewer_toolbar.hpp"
#include "gui/widgets.hpp"
#include "gui/window_helpers.hpp"

namespace norva {

namespace {

constexpr Rgb HINT_TEXT{100, 111, 130};

FrameStyle card_style(float margin) {
    return FrameStyle{palette::INNER_BOX_FILL, palette::INNER_BOX_STROKE, 1.0f,
                      Margins{margin, margin, margin, margin}, 10.0f};
}

void draw_viewer_file_buttons(App& app, const ViewerHandle& viewer) {
    ButtonStyle send = solid_button_style(Rgb{15, 157, 138}, Rgb{45, 212, 191}, WHITE, dark_theme().inactive.rounding);
    send.text_style = TextStyle::Strong;
    if (custom_button("Send File...", "Send File...", send))
        start_file_pick(app.file_pick_rx, app.pick_purpose, FilePickPurpose::Viewer, app.file_dialog);
    ImGui::SameLine();
    if (plain_button("Received Folder") && viewer.hub) open_folder(viewer.hub->download_dir);
}

void draw_empty_transfers_hint() { wrapped_text("No file transfers yet", 12.0f, TextStyle::Body, HINT_TEXT); }

void draw_transfer_card(const TransferEntry& e) {
    const char* direction = e.direction == TransferDirection::Outgoing ? "\xE2\x86\x91 Send" : "\xE2\x86\x93 Recv";
    wrapped_text(fmt::format("{}: {}", direction, e.filename), SMALL_TEXT_SIZE, TextStyle::Strong,
                 palette::BRIGHT_TEXT);
    const float f = transfer_fraction(e.transferred, e.total);
    const std::string percent = fmt::format("{}%", static_cast<int>(std::floor(f * 100.0f)));
    const float width = std::max(96.0f, content_right() - ImGui::GetCursorScreenPos().x);
    ImGui::ProgressBar(f, ImVec2(width, 0), percent.c_str());
    switch (e.status.kind) {
    case TransferStatus::Kind::InProgress:
        draw_small_label(fmt::format("{} / {} bytes", e.transferred, e.total));
        break;
    case TransferStatus::Kind::Completed:
        draw_colored_text("Completed (SHA-256 verified)", palette::SUCCESS_TEXT);
        break;
    case TransferStatus::Kind::Failed:
        draw_colored_text(fmt::format("Failed: {}", e.status.error), palette::ERROR_TEXT);
        break;
    }
}

void draw_transfer_cards(const std::vector<TransferEntry>& list) {
    if (list.empty()) {
        FramedBox box(card_style(12.0f), true);
        draw_empty_transfers_hint();
        return;
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        ImGui::PushID(static_cast<int>(it - list.rbegin()));
        {
            FramedBox box(card_style(10.0f), true);
            draw_transfer_card(*it);
        }
        space(6.0f);
        ImGui::PopID();
    }
}

}  // namespace

float transfer_fraction(uint64_t transferred, uint64_t total) {
    if (total == 0) return 1.0f;
    return std::min(static_cast<float>(transferred) / static_cast<float>(total), 1.0f);
}

void draw_file_drawer(App& app, const ViewerHandle& viewer, const ViewerStatus&) {
    text("File Transfer", 16.0f, TextStyle::Strong, palette::BRIGHT_TEXT);
    wrapped_text("Push files or drag & drop anywhere onto this window", 12.0f, TextStyle::Body, palette::MUTED_TEXT);
    space(8.0f);
    draw_viewer_file_buttons(app, viewer);
    space(10.0f);
    draw_divider();
    space(6.0f);
    const std::vector<TransferEntry> list = viewer.hub ? transfer_list_snapshot(*viewer.hub) : std::vector<TransferEntry>{};
    if (ImGui::BeginChild("viewer_transfers", ImVec2(0, 0), false)) draw_transfer_cards(list);
    ImGui::EndChild();
}

}  // namespace norva
