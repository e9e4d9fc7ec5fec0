/*
 * Handles a click on a Send File button. Where a file dialog exists, the click starts the
 * open-file pick; otherwise it opens a popup note. The note is then placed under the button and
 * drawn, clamped so it stays inside the display's width.
 */
#include "gui/send_file_button.hpp"

#include <algorithm>

#include <imgui.h>

#include "gui/widgets.hpp"
#include "gui/window_helpers.hpp"

namespace norva {

void send_file_button_action(App& app, FilePickPurpose purpose, bool clicked) {
    constexpr const char* NOTE_ID = "##no_file_dialog";
    if (clicked) {
        if (app.file_dialog) {
            start_file_pick(app.file_pick_rx, app.pick_purpose, purpose, app.file_dialog);
        } else {
            ImGui::OpenPopup(NOTE_ID);
        }
    }
    // Under the button, kept inside the window.
    const ImVec2 button_min = ImGui::GetItemRectMin(), button_max = ImGui::GetItemRectMax();
    // The note's width is its text at the default size plus the window padding on both sides, so
    // the clamp below fits the whole popup.
    const float note_width = text_size(NO_FILE_DIALOG_TEXT, DEFAULT_TEXT_SIZE, TextStyle::Body).x +
                             2 * ImGui::GetStyle().WindowPadding.x;
    const float right_limit = ImGui::GetIO().DisplaySize.x - 4;
    // The note starts at the button's left edge, moved left so it ends 4 px before the display's
    // right edge, and never left of 0.
    ImGui::SetNextWindowPos(ImVec2(std::max(0.0f, std::min(button_min.x, right_limit - note_width)), button_max.y + 4));
    if (ImGui::BeginPopup(NOTE_ID)) {
        draw_colored_text(NO_FILE_DIALOG_TEXT, palette::WARNING_TEXT);
        ImGui::EndPopup();
    }
}

}  // namespace norva
