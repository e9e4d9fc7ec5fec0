/*
 * Builds the window's look. A single static Theme holds colours, radii and spacing.
 * apply_dark_theme resets an ImGui style, starts from the toolkit's dark colours and overrides
 * them with the theme's panel, window, selection and per-state widget colours. It then sets radii,
 * border sizes and spacing, and scales them.
 */
#include "gui/theme.hpp"

namespace norva {

const Theme& dark_theme() {
    // A function-local static, built on the first call and shared by every caller.
    static const Theme theme;
    return theme;
}

void apply_dark_theme(ImGuiStyle& style, float scale) {
    const Theme& t = dark_theme();
    // Reset first so that sizes from an earlier call are not scaled a second time by
    // ScaleAllSizes.
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    ImVec4* c = style.Colors;

    c[ImGuiCol_WindowBg] = t.panel_fill.vec4();
    // Transparent child backgrounds let child regions show the panel fill beneath them.
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = t.window_fill.vec4();
    c[ImGuiCol_Border] = t.window_border.vec4();
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TitleBg] = t.window_fill.vec4();
    c[ImGuiCol_TitleBgActive] = t.window_fill.vec4();
    c[ImGuiCol_TitleBgCollapsed] = t.window_fill.vec4();
    c[ImGuiCol_MenuBarBg] = t.faint_fill.vec4();
    c[ImGuiCol_ScrollbarBg] = t.extreme_fill.vec4();
    c[ImGuiCol_ScrollbarGrab] = t.inactive.fill.vec4();
    c[ImGuiCol_ScrollbarGrabHovered] = t.hovered.fill.vec4();
    c[ImGuiCol_ScrollbarGrabActive] = t.active.fill.vec4();

    // Body text uses the inactive state's text colour; disabled text uses the noninteractive one.
    c[ImGuiCol_Text] = t.inactive.text.vec4();
    c[ImGuiCol_TextDisabled] = t.noninteractive.text.vec4();
    c[ImGuiCol_Separator] = t.noninteractive.border.vec4();
    c[ImGuiCol_SeparatorHovered] = t.hovered.border.vec4();
    c[ImGuiCol_SeparatorActive] = t.active.border.vec4();

    // Text entries and other frames sit on the extreme background.
    c[ImGuiCol_FrameBg] = t.extreme_fill.vec4();
    c[ImGuiCol_FrameBgHovered] = t.hovered.fill.vec4();
    c[ImGuiCol_FrameBgActive] = t.active.fill.vec4();
    c[ImGuiCol_Button] = t.inactive.weak_fill.vec4();
    c[ImGuiCol_ButtonHovered] = t.hovered.weak_fill.vec4();
    c[ImGuiCol_ButtonActive] = t.active.weak_fill.vec4();
    c[ImGuiCol_Header] = t.selection_fill.vec4();
    c[ImGuiCol_HeaderHovered] = t.hovered.fill.vec4();
    c[ImGuiCol_HeaderActive] = t.active.fill.vec4();
    c[ImGuiCol_CheckMark] = t.selection_stroke.vec4();
    c[ImGuiCol_SliderGrab] = t.selection_stroke.vec4();
    c[ImGuiCol_SliderGrabActive] = t.active.border.vec4();
    c[ImGuiCol_TextSelectedBg] = t.selection_fill.vec4();
    c[ImGuiCol_PlotHistogram] = t.selection_fill.vec4();
    c[ImGuiCol_NavHighlight] = t.selection_stroke.vec4();
    c[ImGuiCol_ResizeGrip] = t.inactive.fill.vec4();
    c[ImGuiCol_ResizeGripHovered] = t.hovered.border.vec4();
    c[ImGuiCol_ResizeGripActive] = t.active.border.vec4();

    style.WindowRounding = t.window_rounding;
    style.PopupRounding = t.window_rounding;
    style.WindowBorderSize = t.window_border_width;
    style.PopupBorderSize = t.window_border_width;
    // Every rounded widget takes the inactive state's radius; the radii of the other states are
    // not read here.
    style.ChildRounding = t.inactive.rounding;
    style.FrameRounding = t.inactive.rounding;
    style.GrabRounding = t.inactive.rounding;
    style.ScrollbarRounding = t.inactive.rounding;
    style.TabRounding = t.inactive.rounding;
    style.FrameBorderSize = t.inactive.border_width;
    style.ItemSpacing = ImVec2(t.item_spacing_x, t.item_spacing_y);
    style.FramePadding = ImVec2(t.button_padding_x, t.button_padding_y);
    // Runs last so that every size set above is multiplied by `scale`; colours are not affected.
    style.ScaleAllSizes(scale);
}

}  // namespace norva
