// Stand-in contents of the viewer screen's panels: the canvas shows only its
// waiting placeholder, the other panels stay empty.
#include <algorithm>

#include <imgui.h>

#include "gui/viewer_panels.hpp"
#include "gui/widgets.hpp"

namespace norva {

// The toolbar, elevation banner and drawer draw nothing, so their panels stay empty; this drawer
// takes no unsent list.
void draw_viewer_toolbar(App&, const ViewerHandle&, const ViewerStatus&) {}
void draw_elevation_banner(App&, const ViewerHandle&, const ViewerStatus&) {}
void draw_file_drawer(App&, const ViewerHandle&, const ViewerStatus&) {}

void draw_viewer_canvas(App&, const ViewerHandle&, const ViewerStatus&) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const char* label = "Waiting for remote screen frame...";
    const ImVec2 label_size = text_size(label, DEFAULT_TEXT_SIZE, TextStyle::Body);
    const float spinner_size = 16.0f;
    const float block_h = spinner_size + ImGui::GetStyle().ItemSpacing.y + label_size.y;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Centres the spinner and label block vertically, clamped to the top when the area is too
    // small.
    const float top = origin.y + std::max(0.0f, (avail.y - block_h) / 2);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + std::max(0.0f, (avail.x - spinner_size) / 2), top));
    spinner(spinner_size);
    // The label's row is wherever the spinner left the cursor; it is centred only horizontally.
    ImGui::SetCursorScreenPos(
        ImVec2(origin.x + std::max(0.0f, (avail.x - label_size.x) / 2), ImGui::GetCursorScreenPos().y));
    text(label, DEFAULT_TEXT_SIZE, TextStyle::Body, dark_theme().noninteractive.text);
}

}  // namespace norva
