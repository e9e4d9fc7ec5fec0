// The viewer screen's panels: toolbar, elevation banner, file drawer and
// the remote-screen canvas.
#pragma once

#include "gui/app.hpp"
#include "session/viewer_handle.hpp"

namespace norva {

// Contents of the viewer screen's panels; app_update lays out the panels and calls these in order.
void draw_viewer_toolbar(App& app, const ViewerHandle& viewer, const ViewerStatus& status);
void draw_elevation_banner(App& app, const ViewerHandle& viewer, const ViewerStatus& status);
void draw_file_drawer(App& app, const ViewerHandle& viewer, const ViewerStatus& status);
void draw_viewer_canvas(App& app, const ViewerHandle& viewer, const ViewerStatus& status);

}  // namespace norva
