// The main screen's top bar (brand icon and name, mode badge, relay status
// pill with its error popup) and its status banner.
#pragma once

#include <optional>
#include <string_view>

#include "control/ipc_records.hpp"
#include "gui/palette.hpp"
#include "gui/window.hpp"
#include "session/ui_state.hpp"

namespace norva {

// A pill's caption and colours.
struct PillLook {
    std::string_view text;
    Rgb text_colour, fill, border;
    bool operator==(const PillLook&) const = default;
};

// The relay pill for a relay state: Offline, Connecting..., Online, Relay Error.
PillLook relay_pill_look(const RelayStatus& status);
// The mode badge: "Service Mode" while attached to the service, else "Portable".
PillLook mode_pill_look(bool service_connected);

// The banner's colours by kind.
struct BannerLook {
    Rgb fill, border, text;
    bool operator==(const BannerLook&) const = default;
};
BannerLook banner_look(BannerKind kind);

// The widest a relay error popup's text gets, in points.
inline constexpr float POPUP_TEXT_WIDTH = 360.0f;

// The top bar's row: brand icon (when created), brand text, divider, mode
// badge and, at the right end, the relay pill. Only in the Error state does
// the pill open a popup with the error's text.
void draw_top_bar(const std::optional<TextureInfo>& brand_icon, bool service_connected, const RelayStatus& relay);
// "Nor" and "vale", bold, size 19.5, without a gap.
void draw_brand_text();
// The relay pill (and its popup in the Error state).
void draw_relay_status_badge(const RelayStatus& relay);

// The banner's row: its text and, at the right end, "Dismiss", which removes
// the banner from `shared` (the kind is kept).
void draw_banner_text(std::string_view text, BannerKind kind, SharedUiState& shared);
// True when "Dismiss" was clicked.
bool banner_dismiss_button();

}  // namespace norva
