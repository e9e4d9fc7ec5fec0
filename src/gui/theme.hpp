// The window's dark theme: the toolkit's dark defaults with the window's
// panel, floating-window, selection and widget-state colours, corner radii
// and spacing.
#pragma once

#include <imgui.h>

#include "gui/palette.hpp"

namespace norva {

// One widget state's look.
struct WidgetVisuals {
    Rgb fill;
    Rgb weak_fill;  // buttons
    float border_width = 1.0f;
    Rgb border;
    float text_width = 1.0f;
    Rgb text;
    float rounding = 8.0f;
};

struct Theme {
    Rgb panel_fill{9, 11, 15};  // also what the window is cleared to before each frame
    Rgb window_fill{17, 20, 27};
    float window_rounding = 14.0f;
    float window_border_width = 1.0f;
    Rgb window_border{31, 36, 48};
    Rgb faint_fill{22, 27, 36};
    Rgb extreme_fill{11, 14, 20};
    Rgb selection_fill{15, 118, 110};
    float selection_stroke_width = 1.0f;
    Rgb selection_stroke{45, 212, 191};
    WidgetVisuals noninteractive{{17, 20, 27}, {22, 27, 36}, 1.0f, {31, 36, 48}, 1.0f, {134, 144, 162}, 8.0f};
    WidgetVisuals inactive{{24, 29, 39}, {20, 25, 34}, 1.0f, {38, 45, 61}, 1.0f, {243, 245, 248}, 8.0f};
    WidgetVisuals hovered{{31, 38, 52}, {31, 38, 52}, 1.0f, {45, 212, 191}, 1.5f, WHITE, 8.0f};
    WidgetVisuals active{{38, 48, 66}, {38, 48, 66}, 1.0f, {20, 184, 166}, 1.5f, WHITE, 8.0f};
    float item_spacing_x = 10.0f, item_spacing_y = 10.0f;
    float button_padding_x = 12.0f, button_padding_y = 6.0f;
};

// The one theme of the window.
const Theme& dark_theme();

// Installs the theme into `style`, starting from the toolkit's dark
// defaults, whatever the system's light or dark setting; every size is
// multiplied by `scale` (the display's content scale).
void apply_dark_theme(ImGuiStyle& style, float scale);

}  // namespace norva
