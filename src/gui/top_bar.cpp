/*
 * Draws the main screen's top row and its status banner with the kit's helpers (place_at, text,
 * FramedBox, RightAligned). The look functions only map relay state, service mode and banner kind
 * to captions and colours, so the draw functions just read them. draw_top_bar lays its items out
 * left to right. next_in_row places each one after the last item's right edge, centred in a
 * 28-point row, and a closing dummy gives the row its full height. Wrapped text is bounded by
 * pushing a right edge onto kit().right_edges and popping it straight after.
 */
#include "gui/top_bar.hpp"

#include <imgui.h>

#include "gui/widgets.hpp"

namespace norva {

namespace {

constexpr float ROW_HEIGHT = 28.0f;  // the brand icon's height

// Places the next item of the row `gap` after the last one, centred
// vertically for its `height`.
void next_in_row(float gap, float row_top, float height) {
    // Example: with row_top 100 and a 16-point divider, the item starts at y = 100 + (28 − 16) / 2
    // = 106. The x comes from whichever item was drawn last, so each call must follow the item it
    // is placed beside.
    place_at(ImVec2(ImGui::GetItemRectMax().x + gap, row_top + (ROW_HEIGHT - height) / 2));
}

}  // namespace

PillLook relay_pill_look(const RelayStatus& status) {
    // Dispatches on the variant's held type at compile time. Any alternative other than the three
    // named ones falls to the last branch and reads as Relay Error.
    return std::visit(
        [](const auto& s) -> PillLook {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, relay_status::Disconnected>)
                return {"Offline", palette::MUTED_TEXT, Rgb{22, 27, 36}, palette::BUTTON_STROKE};
            else if constexpr (std::is_same_v<T, relay_status::Connecting>)
                return {"Connecting...", palette::WARNING_TEXT, palette::WARNING_FILL, palette::WARNING_STROKE};
            else if constexpr (std::is_same_v<T, relay_status::Connected>)
                return {"Online", palette::SUCCESS_TEXT, palette::SUCCESS_FILL, palette::SUCCESS_STROKE};
            else
                return {"Relay Error", palette::ERROR_TEXT, palette::ERROR_FILL, palette::ERROR_STROKE};
        },
        status);
}

PillLook mode_pill_look(bool service_connected) {
    if (service_connected) return {"Service Mode", palette::ACCENT_TEXT, Rgb{19, 43, 44}, palette::TEAL_STROKE};
    return {"Portable", palette::MUTED_TEXT, Rgb{22, 27, 36}, palette::BUTTON_STROKE};
}

BannerLook banner_look(BannerKind kind) {
    if (kind == BannerKind::Error) return {palette::ERROR_FILL, palette::ERROR_STROKE, palette::ERROR_TEXT};
    return {palette::SUCCESS_FILL, palette::SUCCESS_STROKE, palette::SUCCESS_TEXT};
}

void draw_brand_text() {
    ImGui::BeginGroup();
    text("Nor", 19.5f, TextStyle::Strong, palette::BRIGHT_TEXT);
    // Starts "vale" at the right end and the top of "Nor", so the two words touch; the group makes
    // them one item for the next placement.
    place_at(ImVec2(ImGui::GetItemRectMax().x, ImGui::GetItemRectMin().y));
    text("vale", 19.5f, TextStyle::Strong, Rgb{45, 212, 191});
    ImGui::EndGroup();
}

void draw_relay_status_badge(const RelayStatus& relay) {
    const PillLook look = relay_pill_look(relay);
    {
        // The pill is drawn in its own scope, and its item rect is read only after that scope
        // ends.
        FramedBox pill(FrameStyle{look.fill, look.border, 1.0f, Margins{11, 11, 4, 4}, 12.0f});
        draw_badge_row(look.text, look.text_colour);
    }
    const auto* error = std::get_if<relay_status::Error>(&relay);
    // Only the Error state gets the clickable overlay and the popup; every other state stops after
    // drawing the pill.
    if (error == nullptr) return;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // The pill itself is the button; the popup opens below its right end.
    place_at(min);
    // An invisible button of the pill's exact size, placed over it, catches the click. Its id is
    // fixed, so there is one such pill per ID scope.
    if (ImGui::InvisibleButton("##relay_pill", ImVec2(max.x - min.x, max.y - min.y))) ImGui::OpenPopup("relay_error");
    // Pivot (1, 0) anchors the popup's top-right corner 4 points below the pill's bottom-right
    // corner, so the popup grows to the left.
    ImGui::SetNextWindowPos(ImVec2(max.x, max.y + 4), ImGuiCond_Always, ImVec2(1, 0));
    const float pad = ImGui::GetStyle().WindowPadding.x;
    // Caps the popup's width at the text width plus padding on both sides, e.g. 360 + 2 × 8 = 376
    // with 8-point padding; the height is unbounded.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(POPUP_TEXT_WIDTH + 2 * pad, FLT_MAX));
    if (ImGui::BeginPopup("relay_error")) {
        // Wrapping stops 360 points right of the popup's content start. The push and pop must stay
        // paired, or later wrapped text keeps this edge.
        kit().right_edges.push_back(ImGui::GetCursorScreenPos().x + POPUP_TEXT_WIDTH);
        wrapped_text(error->text, DEFAULT_TEXT_SIZE, TextStyle::Body, palette::BRIGHT_TEXT);
        kit().right_edges.pop_back();
        ImGui::EndPopup();
    }
}

void draw_top_bar(const std::optional<TextureInfo>& brand_icon, bool service_connected, const RelayStatus& relay) {
    // The row's top, saved before any item is drawn, is what every later item is centred against
    // and where the row's end returns to.
    const float top = ImGui::GetCursorScreenPos().y;
    if (brand_icon) {
        ImGui::Image(brand_icon->imgui_id(), ImVec2(28, 28));
    } else {
        // A dummy of the same size keeps the brand text in the same place when there is no icon
        // texture.
        ImGui::Dummy(ImVec2(28, 28));
    }
    // Centred by the height of "Nor" at the brand size, which stands for both words.
    next_in_row(6, top, text_size("Nor", 19.5f, TextStyle::Strong).y);
    draw_brand_text();
    // The vertical divider: 1 x 16 with a line through its centre.
    next_in_row(6, top, 16);
    const ImVec2 d = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(1, 16));
    // The line is drawn straight onto the window's draw list over the dummy, which only reserves
    // layout space.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(d.x + 0.5f, d.y), ImVec2(d.x + 0.5f, d.y + 16), palette::CARD_STROKE.u32(),
                                        1.0f);
    const PillLook mode = mode_pill_look(service_connected);
    next_in_row(6, top, text_size(mode.text, 11.0f, TextStyle::Strong).y + 6);
    draw_pill(mode.text, mode.fill, mode.border, mode.text_colour);
    ImGui::SameLine();
    {
        // Scoped so that the right alignment covers only the relay pill and ends before the row is
        // closed below.
        RightAligned right("relay_pill", top, ROW_HEIGHT);
        draw_relay_status_badge(relay);
    }
    // The row keeps its full height whatever was centred in it.
    place_at(ImVec2(ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x, top));
    ImGui::Dummy(ImVec2(0, ROW_HEIGHT));
}

bool banner_dismiss_button() { return plain_button("Dismiss"); }

void draw_banner_text(std::string_view s, BannerKind kind, SharedUiState& shared) {
    const BannerLook look = banner_look(kind);
    const float top = ImGui::GetCursorScreenPos().y;
    // The Dismiss button's height: one body text line plus frame padding above and below. The text
    // is centred against it.
    const float button_h = text_size("Dismiss", DEFAULT_TEXT_SIZE, TextStyle::Body).y +
                           2 * ImGui::GetStyle().FramePadding.y;
    // The height of one line of 13-point body text, measured on sample glyphs.
    const float text_h = text_size("Ag", 13.0f, TextStyle::Body).y;
    // The text wraps before the button.
    const float button_w = text_size("Dismiss", DEFAULT_TEXT_SIZE, TextStyle::Body).x +
                           2 * ImGui::GetStyle().FramePadding.x;
    // Lowers the text so its first line sits centred beside the button, e.g. a 23-point button and
    // 16-point text give 3.5. Text taller than the button is not raised.
    place_at(ImVec2(ImGui::GetCursorScreenPos().x, top + std::max(0.0f, (button_h - text_h) / 2)));
    // The wrap edge stops one item spacing short of the button's left edge, which leaves room for
    // the button at the right.
    kit().right_edges.push_back(content_right() - button_w - ImGui::GetStyle().ItemSpacing.x);
    wrapped_text(s, 13.0f, TextStyle::Body, look.text);
    kit().right_edges.pop_back();
    ImGui::SameLine();
    RightAligned right("banner_dismiss", top, button_h);
    // Only the text is cleared under the lock; banner_kind keeps its value.
    if (banner_dismiss_button()) {
        std::lock_guard lk(shared.mu);
        shared.banner.reset();
    }
}

}  // namespace norva
