// The Remote Desk card: the partner's peer ID, password or approval, alias,
// the connect button with its validation and status line, and the recent
// targets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gui/app.hpp"
#include "runtime/result.hpp"

namespace norva {

inline constexpr std::string_view INVALID_PEER_ID_TEXT = "Enter a valid 9-digit Peer ID (e.g. 123 456 789)";

// What the card's fields hold when a connect is asked for.
struct ConnectFields {
    std::string_view peer_id;
    std::string_view password;
    std::string_view alias;
    bool ask_approval = false;
};
// The Connect command for the fields, or the validation message: the peer
// ID as parse_peer_id reads it; the password as typed unless blank (never
// with Ask Approval); the alias trimmed unless empty.
Result<ui_cmd::Connect, std::string> connect_request(const ConnectFields& fields);

// The card's contents; sends Connect when asked and valid.
void draw_remote_desk_card(App& app, float card_height, const ConnectStatus& connect_status,
                           const std::vector<RecentPeer>& recent_peers);

}  // namespace norva
