// The viewer screen's panel contents: app_update lays out the panels and
// calls these in order.
#pragma once

#include <span>

#include "gui/app.hpp"
#include "session/viewer_handle.hpp"

namespace norva {

// Contents of the viewer screen's panels; app_update lays out the panels and calls these in order.
void draw_viewer_toolbar(App& app, const ViewerHandle& viewer, const ViewerStatus& status);
void draw_elevation_banner(App& app, const ViewerHandle& viewer, const ViewerStatus& status);
// The drawer also lists `unsent`, the session's sends that failed before they had a row.
void draw_file_drawer(App& app, const ViewerHandle& viewer, const ViewerStatus& status,
                      std::span<const UnsentFile> unsent);
void draw_viewer_canvas(App& app, const ViewerHandle& viewer, const ViewerStatus& status);

}  // namespace norva
