/*
 * Draws the main screen's central panel and holds the small helpers it and the cards share.
 * draw_main_central paints a hairline above the content, shows the relay banner when the relay is
 * down, and places two card columns side by side at the widths card_layout gives. Each column
 * wraps its card in a framed box, pads it to the card's minimum content height and adds a faint
 * highlight along its top edge. The other functions turn data into text, paths or colours:
 * transfer rows, the received-files folder, the two-second "Copied!" window and a premultiplied
 * blend.
 */
#include "gui/main_screen.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/remote_desk_card.hpp"
#include "gui/widgets.hpp"
#include "proto/utf.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

namespace {

constexpr float CARD_GAP = 18.0f;

FrameStyle card_frame() { return FrameStyle{palette::CARD_FILL, palette::CARD_STROKE, 1.0f, Margins{22, 22, 22, 22}, 14}; }

// Shown only while the relay connection is down: a warning with the fixed
// text, or an error box with the relay's own text.
void draw_relay_banner(const RelayStatus& relay) {
    // Error carries the relay's own message. Disconnected uses the fixed text. Any other status
    // draws nothing and adds no spacing.
    const auto* error = std::get_if<relay_status::Error>(&relay);
    const bool down = std::holds_alternative<relay_status::Disconnected>(relay);
    if (!error && !down) return;
    const Rgb fill = error ? palette::ERROR_FILL : palette::WARNING_FILL;
    const Rgb stroke = error ? palette::ERROR_STROKE : palette::WARNING_STROKE;
    const Rgb colour = error ? palette::ERROR_TEXT : palette::WARNING_TEXT;
    {
        FramedBox box(FrameStyle{fill, stroke, 1.0f, Margins{14, 14, 10, 10}, 10}, true);
        if (error) {
            draw_colored_label(error->text, colour);
        } else {
            draw_colored_label("Relay disconnected. Check network connectivity or try again shortly.", colour);
        }
    }
    // The gap below the banner is only added when a banner was drawn, so a connected relay leaves
    // the cards at the top.
    space(14);
}

// A 1-point line in white at alpha 14 along a card's top edge.
void draw_card_highlight(ImVec2 card_min, ImVec2 card_max) {
    // The line is inset 14 points on each side, so a card 32 points wide or less would get at most
    // 4 points of line and is skipped.
    if (card_max.x - card_min.x <= 32) return;
    const float y = card_min.y + 1.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(card_min.x + 14, y), ImVec2(card_max.x - 14, y),
                                        IM_COL32(255, 255, 255, 14), 1.0f);
}

// A column of `width` at the cursor holding one card, whose contents are at
// least card_content_min_height high.
template <class F>
void draw_card_column(const char* id, float width, float height, F&& contents) {
    ImGui::PushID(id);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    // The column's right edge stays on kit().right_edges while contents() runs and is popped
    // before the outer group closes, so the stack is balanced whatever the card draws.
    kit().right_edges.push_back(at.x + width);
    {
        FramedBox card(card_frame(), true);
        ImGui::BeginGroup();
        contents();
        ImGui::EndGroup();
        // Pads only when the shortfall exceeds one item spacing, and by the shortfall less that
        // spacing: with a minimum of 380, contents 300 high and a spacing of 8, missing is 80 and
        // space(72) is added.
        const float missing = card_content_min_height(height) - ImGui::GetItemRectSize().y;
        if (missing > ImGui::GetStyle().ItemSpacing.y) space(missing - ImGui::GetStyle().ItemSpacing.y);
    }
    // Read after the framed box's scope has closed, so the last item's rectangle gives the edges
    // the highlight is drawn along.
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    kit().right_edges.pop_back();
    ImGui::EndGroup();
    draw_card_highlight(min, max);
    ImGui::PopID();
}

}  // namespace

void card_title(std::string_view title, std::string_view subtitle) {
    text(title, 17.5f, TextStyle::Strong, palette::BRIGHT_TEXT);
    space(2);
    text(subtitle, 12.0f, TextStyle::Body, palette::MUTED_TEXT);
    space(14);
}

void card_label(std::string_view label) { text(label, 10.5f, TextStyle::Strong, palette::MUTED_TEXT); }

CardLayout card_layout(float available_width, float available_height) {
    // Example: 1000 points available gives w = 982, left = floor(451.72) = 451 and right = 531.
    // Narrow windows still get a width of 200 to split.
    const float w = std::max(available_width - CARD_GAP, 200.0f);
    const float left = std::floor(0.46f * w);
    return CardLayout{left, w - left, std::max(available_height, 430.0f)};
}

// 44 is the card frame's top and bottom margins of 22 added together. Below that, contents keep
// 380.
float card_content_min_height(float card_height) { return std::max(card_height - 44.0f, 380.0f); }

std::filesystem::path received_folder(const std::string& status_dir) {
    // Only the blank check uses the trimmed text; a non-blank status path is used exactly as
    // given, surrounding spaces included.
    if (!trim_unicode_white_space(status_dir).empty()) return std::filesystem::u8path(status_dir);
    return received_files_dir();
}

std::string transfer_row_text(const IpcTransferEntry& e) {
    const char* arrow = e.direction == TransferDirection::Outgoing ? "\xE2\x86\x91" : "\xE2\x86\x93";
    std::string status;
    switch (e.status.kind) {
        // An in-progress transfer of 12 out of 100 bytes reads "12/100 B". Failed and CutOff share
        // the "Failed:" wording.
        case TransferStatus::Kind::InProgress: status = fmt::format("{}/{} B", e.transferred, e.total); break;
        case TransferStatus::Kind::Completed: status = "Done"; break;
        case TransferStatus::Kind::Failed:
        case TransferStatus::Kind::CutOff: status = "Failed: " + e.status.error; break;
        case TransferStatus::Kind::Unconfirmed: status = "Not confirmed: " + e.status.error; break;
    }
    return fmt::format("{} {} \xE2\x80\x94 {}", arrow, e.filename, status);
}

bool still_copied(const std::optional<App::Instant>& copied_at, App::Instant now) {
    if (!copied_at) return false;
    const std::chrono::duration<double> elapsed = now - *copied_at;
    // Strict comparison: exactly 2 s after the copy, the label is already gone.
    return elapsed.count() < 2.0;
}

Rgb blend_premultiplied(Rgb p, uint8_t alpha, Rgb bg) {
    const auto mix = [&](uint8_t c, uint8_t b) {
        // The background is weighted by the remaining coverage (255 - alpha) and added to the
        // premultiplied channel, then rounded and capped at 255. With alpha 46, c = 4 and b = 20:
        // 4 + 20 × 209 / 255 ≈ 20.39, which gives 20.
        return static_cast<uint8_t>(std::min(255.0f, c + b * (255 - alpha) / 255.0f + 0.5f));
    };
    return Rgb{mix(p.r, bg.r), mix(p.g, bg.g), mix(p.b, bg.b)};
}

void draw_main_central(App& app, WindowContext& ctx, const MainSnapshot& snap) {
    // The hairline just below the panel's top edge (the panel's margin is 22).
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float right = content_right();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Replaces the clip with the whole window (not intersected), because the line sits above the
    // cursor in the panel's margin, outside the content clip.
    dl->PushClipRect(ImGui::GetWindowPos(),
                     ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                            ImGui::GetWindowPos().y + ImGui::GetWindowHeight()),
                     false);
    const Rgb hairline = blend_premultiplied(Rgb{4, 83, 74}, 46, dark_theme().panel_fill);
    dl->AddLine(ImVec2(top.x, top.y - 20.5f), ImVec2(right, top.y - 20.5f), hairline.u32(), 1.0f);
    dl->PopClipRect();

    draw_relay_banner(snap.status.relay_status);

    const ImVec2 row = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const CardLayout layout = card_layout(avail.x, avail.y);
    draw_card_column("this_desk", layout.left, layout.height,
                     [&] { draw_this_desk_card(app, ctx, snap, layout.height); });
    // The right column starts at the row's original top, one gap to the right of the left column,
    // because the left column moved the cursor below itself.
    place_at(ImVec2(row.x + layout.left + CARD_GAP, row.y));
    draw_card_column("remote_desk", layout.right, layout.height, [&] {
        draw_remote_desk_card(app, layout.height, snap.connect_status, snap.recent_peers);
    });
}

}  // namespace norva
