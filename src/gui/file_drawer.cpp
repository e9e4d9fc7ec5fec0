// The viewer's file drawer: sending files to the host, the received-files
// folder, and the session's transfers, newest first.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gui/file_drawer.hpp"
#include "gui/send_file_button.hpp"
#include "gui/theme.hpp"
#include "gui/viewer_panels.hpp"
#include "gui/viewer_toolbar.hpp"
#include "gui/widgets.hpp"
#include "gui/window_helpers.hpp"

namespace norva {

namespace {

constexpr Rgb HINT_TEXT{100, 111, 130};
constexpr const char* SEND_LABEL = "\xE2\x86\x91 Send";

// The empty-list box and every card share this frame. Only the margin differs: 12 for the empty
// hint and 10 for each card.
FrameStyle card_style(float margin) {
    return FrameStyle{palette::INNER_BOX_FILL, palette::INNER_BOX_STROKE, 1.0f,
                      Margins{margin, margin, margin, margin}, 10.0f};
}

// The strip along the panel's left edge that resizes the drawer. It lies in
// the panel's margin, where the toolkit clips items away, so it opens the
// clip to the panel's own rectangle while it is placed.
void draw_drawer_grip(App& app) {
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    // The cursor is saved and restored at the end, so the panel's contents start where they would
    // have without the grip.
    const ImVec2 back = ImGui::GetCursorScreenPos();
    const ImVec2 grip_max(pos.x + DRAWER_GRIP_WIDTH, pos.y + size.y);
    ImGui::PushClipRect(pos, grip_max, false);
    ImGui::SetCursorScreenPos(pos);
    ImGui::InvisibleButton("##drawer_grip", ImVec2(DRAWER_GRIP_WIDTH, size.y));
    // The width at the press is kept because the drag delta is measured from the press, not from
    // the last frame. Adding each frame's delta to the current width would compound it.
    if (ImGui::IsItemActivated()) app.drawer_drag_start_width = app.file_drawer_width;
    const bool dragging = ImGui::IsItemActive();
    // For example, a start of 290 dragged 40 points to the left (dx -40) gives 330, before the
    // window's bounds are applied.
    if (dragging)
        app.file_drawer_width = dragged_drawer_width(app.drawer_drag_start_width,
                                                     ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 0.0f).x,
                                                     ImGui::GetIO().DisplaySize.x);
    if (dragging || ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        // The line sits one point in from the edge with a 2-point thickness, so it stays inside
        // the pushed clip rectangle that starts at pos.x.
        ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + 1, pos.y), ImVec2(pos.x + 1, grip_max.y),
                                            palette::TEAL_STROKE.u32(), 2.0f);
    }
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(back);
}

void draw_viewer_file_buttons(App& app, const ViewerHandle& viewer) {
    ButtonStyle send = solid_button_style(Rgb{15, 157, 138}, Rgb{45, 212, 191}, WHITE, dark_theme().inactive.rounding);
    send.text_style = TextStyle::Strong;
    // The Viewer purpose makes a picked file go to this session as a viewer send.
    send_file_button_action(app, FilePickPurpose::Viewer, custom_button("Send File...", "Send File...", send));
    ImGui::SameLine();
    // Without a hub the button is still drawn, but a click opens nothing.
    if (plain_button("Received Folder") && viewer.hub) open_folder(viewer.hub->download_dir);
}

void draw_empty_transfers_hint() { wrapped_text("No file transfers yet", 12.0f, TextStyle::Body, HINT_TEXT); }

// A failure's reason, whole: wrapped at the card's edge.
void draw_failure_line(std::string_view reason) {
    wrapped_text(fmt::format("Failed: {}", reason), DEFAULT_TEXT_SIZE, TextStyle::Body, palette::ERROR_TEXT);
}

void draw_card_title(const char* direction, std::string_view filename) {
    wrapped_text(fmt::format("{}: {}", direction, filename), SMALL_TEXT_SIZE, TextStyle::Strong,
                 palette::BRIGHT_TEXT);
}

void draw_transfer_card(const TransferEntry& e) {
    draw_card_title(e.direction == TransferDirection::Outgoing ? SEND_LABEL : "\xE2\x86\x93 Recv", e.filename);
    const float f = transfer_fraction(e.transferred, e.total);
    // The value is floored, so 999 of 1000 bytes shows 99%; 100% appears only when the fraction
    // reaches 1.
    const std::string percent = fmt::format("{}%", static_cast<int>(std::floor(f * 100.0f)));
    // The bar runs from the cursor to the content's right edge, but is never under 96 points wide.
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
    // A cut-off transfer is shown the same way as a failure, with its error text.
    case TransferStatus::Kind::CutOff:
        draw_failure_line(e.status.error);
        break;
    case TransferStatus::Kind::Unconfirmed:
        // It left whole: the host may well have it.
        wrapped_text(fmt::format("Not confirmed: {}", e.status.error), DEFAULT_TEXT_SIZE, TextStyle::Body,
                     palette::WARNING_TEXT);
        break;
    }
}

// A file whose send failed before it was offered: nothing to show progress of.
void draw_unsent_card(const UnsentFile& u) {
    draw_card_title(SEND_LABEL, u.filename);
    draw_failure_line(u.reason);
}

void draw_transfer_cards(const std::vector<TransferEntry>& list, std::span<const UnsentFile> unsent) {
    if (list.empty() && unsent.empty()) {
        FramedBox box(card_style(12.0f), true);
        draw_empty_transfers_hint();
        return;
    }
    // The running number gives each card its own id scope, so widgets of cards with the same
    // filename do not collide.
    int n = 0;
    for (const DrawerCard& card : drawer_cards(list, unsent)) {
        ImGui::PushID(n++);
        {
            // The inner scope closes the frame before the spacing, so the 6-point gap falls
            // between cards, outside their frames.
            FramedBox box(card_style(10.0f), true);
            if (card.kind == DrawerCard::Kind::Row) {
                draw_transfer_card(list[card.index]);
            } else {
                draw_unsent_card(unsent[card.index]);
            }
        }
        space(6.0f);
        ImGui::PopID();
    }
}

bool same_row(const TransferEntry& row, const std::pair<TransferDirection, uint64_t>& key) {
    // Both the direction and the id must match; an id alone is not treated as unique across
    // directions.
    return row.direction == key.first && row.transfer_id == key.second;
}

}  // namespace

float transfer_fraction(uint64_t transferred, uint64_t total) {
    // A total of 0 counts as done, giving a full bar. A count past the total is capped at 1; for
    // example, 50 of 200 gives 0.25.
    if (total == 0) return 1.0f;
    return std::min(static_cast<float>(transferred) / static_cast<float>(total), 1.0f);
}

float clamp_drawer_width(float width, float window_width) {
    // For example, a window 500 wide allows up to 404, and a window 150 wide allows only the
    // minimum, 96.
    const float widest = std::max(DRAWER_MIN_WIDTH, window_width - DRAWER_MIN_WIDTH);
    if (!(width >= DRAWER_MIN_WIDTH)) return DRAWER_MIN_WIDTH;  // NaN too
    return std::min(width, widest);
}

float dragged_drawer_width(float start_width, float drag_dx, float window_width) {
    // The drawer hangs from the window's right edge: its left edge follows
    // the pointer, so a drag to the left widens it.
    return clamp_drawer_width(start_width - drag_dx, window_width);
}

std::vector<DrawerCard> drawer_cards(std::span<const TransferEntry> rows, std::span<const UnsentFile> unsent) {
    // Where each unsent file goes: above the row it names, else at the bottom.
    std::vector<std::optional<std::size_t>> above(unsent.size());
    for (std::size_t u = 0; u < unsent.size(); ++u) {
        if (!unsent[u].after_row) continue;
        // The search runs from the last row, so the newest matching row is the one picked.
        for (std::size_t r = rows.size(); r-- > 0;) {
            if (same_row(rows[r], *unsent[u].after_row)) {
                above[u] = r;
                break;
            }
        }
    }
    std::vector<DrawerCard> out;
    out.reserve(rows.size() + unsent.size());
    // Unsent files are walked from newest to oldest, so among those above the same row, the newest
    // comes first.
    auto unsent_above = [&](std::optional<std::size_t> row) {
        for (std::size_t u = unsent.size(); u-- > 0;)
            if (above[u] == row) out.push_back({DrawerCard::Kind::Unsent, u});
    };
    // For example, with rows r0, r1, r2, unsent u0 and u1 after r1, and u2 with no row, the order
    // is r2, u1, u0, r1, r0, u2.
    for (std::size_t r = rows.size(); r-- > 0;) {
        unsent_above(r);
        out.push_back({DrawerCard::Kind::Row, r});
    }
    unsent_above(std::nullopt);
    return out;
}

void note_unsent_file(AppUiState& shared, const std::shared_ptr<TransferHub>& hub, UnsentFile file) {
    auto& list = shared.unsent_files;
    // Entries of ended sessions are dropped first, so they never count toward the cap.
    std::erase_if(list, [](const AppUiState::UnsentViewerFile& u) { return u.hub.expired(); });
    list.push_back({hub, std::move(file), false});
    // Only the newest MAX_UNSENT_FILES are kept; for example, 101 entries lose the oldest one.
    if (list.size() > MAX_UNSENT_FILES) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(MAX_UNSENT_FILES));
}

std::vector<UnsentFile> take_unsent_files(AppUiState& shared, const TransferHub* hub, bool& fresh) {
    fresh = false;
    auto& list = shared.unsent_files;
    // Both entries of other sessions and entries whose hub has gone are dropped here.
    std::erase_if(list, [&](const AppUiState::UnsentViewerFile& u) { return u.hub.lock().get() != hub; });
    std::vector<UnsentFile> out;
    out.reserve(list.size());
    for (auto& u : list) {
        // fresh is true only if some entry had not yet been returned. Every entry is then marked,
        // so the next frame reports false unless a new one arrives.
        if (!u.shown) fresh = true;
        u.shown = true;
        // The entries stay in the shared list, so their cards are shown again on later frames.
        out.push_back(u.file);
    }
    return out;
}

void draw_file_drawer(App& app, const ViewerHandle& viewer, const ViewerStatus&, std::span<const UnsentFile> unsent) {
    draw_drawer_grip(app);
    text("File Transfer", 16.0f, TextStyle::Strong, palette::BRIGHT_TEXT);
    wrapped_text("Push files or drag & drop anywhere onto this window", 12.0f, TextStyle::Body, palette::MUTED_TEXT);
    space(8.0f);
    draw_viewer_file_buttons(app, viewer);
    space(10.0f);
    draw_divider();
    space(6.0f);
    // The list is copied, and it is empty when the viewer has no hub.
    const std::vector<TransferEntry> list = viewer.hub ? transfer_list_snapshot(*viewer.hub) : std::vector<TransferEntry>{};
    // The child fills the rest of the panel and scrolls the cards under the fixed header. EndChild
    // must follow BeginChild whatever it returned.
    if (ImGui::BeginChild("viewer_transfers", ImVec2(0, 0), false)) draw_transfer_cards(list, unsent);
    ImGui::EndChild();
}

}  // namespace norva
