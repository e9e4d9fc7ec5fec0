#include "gui/send_file_button.hpp"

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
    if (ImGui::BeginPopup(NOTE_ID)) {
        draw_colored_text(NO_FILE_DIALOG_TEXT, palette::WARNING_TEXT);
        ImGui::EndPopup();
    }
}

}  // namespace norva
