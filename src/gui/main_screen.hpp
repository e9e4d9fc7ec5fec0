// The main screen: the relay banner and the two cards, This Desk (this
// computer's ID, temporary password, unattended access and incoming session)
// and Remote Desk (connecting to another computer).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/ipc_records.hpp"
#include "gui/app.hpp"
#include "gui/palette.hpp"
#include "gui/window.hpp"

namespace norva {

// What the main screen shows in one frame, copied from the shared state
// under its lock.
struct MainSnapshot {
    IpcHostStatus status;
    bool service_connected = false;
    bool service_installed = false;
    std::vector<RecentPeer> recent_peers;
    ConnectStatus connect_status;
    std::optional<std::string> banner;
    BannerKind banner_kind = BannerKind::Info;
};

// The two cards' widths and height for the space available to them: the
// width less the 18-point gap (at least 200), 46 % of it (rounded down) to
// the left card, the rest to the right; the height at least 430.
struct CardLayout {
    float left = 0, right = 0, height = 0;
    bool operator==(const CardLayout&) const = default;
};
CardLayout card_layout(float available_width, float available_height);

// The folder received files go to: the status's text unless blank, else the
// default received-files folder.
std::filesystem::path received_folder(const std::string& status_dir);

// One row of the host transfer list: "↑ name — 12/100 B", "... — Done",
// "... — Failed: reason".
std::string transfer_row_text(const IpcTransferEntry& entry);

// Whether a copy made at `copied_at` still shows "Copied!" at `now` (2 s).
bool still_copied(const std::optional<App::Instant>& copied_at, App::Instant now);

// A colour drawn over an opaque background with a premultiplied alpha:
// what the screen shows where they meet.
Rgb blend_premultiplied(Rgb premultiplied, uint8_t alpha, Rgb background);

// The whole central panel of the main screen.
// The cards' own texts: the title and subtitle that open a card, and the
// small bold label over one of its fields.
void card_title(std::string_view title, std::string_view subtitle);
void card_label(std::string_view label);

void draw_main_central(App& app, WindowContext& ctx, const MainSnapshot& snap);
// The left card's contents.
void draw_this_desk_card(App& app, WindowContext& ctx, const MainSnapshot& snap, float card_height);

// The heights the cards' contents keep at least.
float card_content_min_height(float card_height);

}  // namespace norva
