// The viewer's file drawer: its width and how dragging its left edge changes
// it, the order of its cards, and the sends that failed before they had a
// row.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "gui/app.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

inline constexpr float DRAWER_DEFAULT_WIDTH = 290.0f;
inline constexpr float DRAWER_MIN_WIDTH = 96.0f;
// The strip along the drawer's left edge that takes the drag.
inline constexpr float DRAWER_GRIP_WIDTH = 8.0f;
// Failed sends without a row kept for the drawer, the newest.
inline constexpr std::size_t MAX_UNSENT_FILES = 100;

// `width` within the drawer's bounds in a window `window_width` wide: at
// least the minimum, and at most what leaves the canvas the minimum too
// (never less than the minimum).
float clamp_drawer_width(float width, float window_width);

// The drawer's width while its left edge is dragged `drag_dx` points to the
// right (negative: to the left) of where the drag began, when the width was
// `start_width`; within the bounds above.
float dragged_drawer_width(float start_width, float drag_dx, float window_width);

// One card of the drawer's list: a row of the transfer list or an unsent
// file, by its index in its own list.
struct DrawerCard {
    enum class Kind { Row, Unsent };
    Kind kind = Kind::Row;
    std::size_t index = 0;
    bool operator==(const DrawerCard&) const = default;
};

// The drawer's cards, newest first: the rows from the last to the first, and
// each unsent file (oldest first in `unsent`) just above the row that was
// the newest when it failed; one whose row is gone, or that failed while the
// list was empty, at the bottom.
std::vector<DrawerCard> drawer_cards(std::span<const TransferEntry> rows, std::span<const UnsentFile> unsent);

// Keeps `file` for the drawer of the viewer session whose transfer hub is
// `hub` (unsent files of sessions that have gone are dropped; at most
// MAX_UNSENT_FILES are kept). With the shared state's lock held.
void note_unsent_file(AppUiState& shared, const std::shared_ptr<TransferHub>& hub, UnsentFile file);

// The unsent files of the session whose hub is `hub`, oldest first, for this
// frame; those of other sessions are dropped. `fresh` tells whether one has
// not been shown before (the drawer then opens). With the shared state's
// lock held.
std::vector<UnsentFile> take_unsent_files(AppUiState& shared, const TransferHub* hub, bool& fresh);

}  // namespace norva
