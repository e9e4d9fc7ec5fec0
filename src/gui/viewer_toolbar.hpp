// The viewer toolbar's and file drawer's pieces that tests and other panels
// share: the shortcut key sequences, the round-trip badge's looks, the
// monitor and transfer texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/palette.hpp"
#include "proto/session_messages.hpp"
#include "runtime/channel.hpp"
#include "session/transfer_hub.hpp"
#include "session/viewer_handle.hpp"

namespace norva {

// Sends KeyDown for each key in order, then KeyUp for each in reverse
// order, each as its own command; a closed queue drops them.
void send_key_combo(const rt::Sender<ViewerCommand>& commands, std::span<const KeyCode> keys);

// The round-trip badge: its text and colours.
struct RttLook {
    std::string text;
    Rgb text_colour, stroke, fill;
};
RttLook rtt_look(std::optional<uint64_t> rtt_ms);

// "{name} ({w}x{h})".
std::string monitor_label(const MonitorInfo& m);
// The monitor combo's text for the selected id: its label, or "Monitor {id}"
// when no monitor has it.
std::string selected_monitor_label(std::span<const MonitorInfo> monitors, uint32_t id);
// "Fast", "Balanced" or "Sharp".
std::string_view quality_short_name(QualityPreset q);

// "Files", or "Files ({n})" with n transfers.
std::string files_label(std::size_t transfers);
// A transfer's progress: 1 when the total is 0, else transferred/total at most 1.
float transfer_fraction(uint64_t transferred, uint64_t total);

}  // namespace norva
