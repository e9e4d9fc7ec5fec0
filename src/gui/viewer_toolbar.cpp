// The viewer toolbar (whom the window views, with which rights, and every
// control of the session) and the elevation banner under it.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "gui/theme.hpp"
#include "gui/viewer_panels.hpp"
#include "gui/viewer_toolbar.hpp"
#include "gui/widget_registry.hpp"
#include "gui/widgets.hpp"
#include "proto/identity.hpp"

namespace norva {

namespace {

void send(const ViewerHandle& viewer, ViewerCommand c) { (void)send_viewer_command(viewer.commands, std::move(c)); }

// Puts the next item of the row, `height` high, in the middle of the row.
void centre_in_row(float row_top, float row_height, float height) {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top + (row_height - height) / 2));
}

// A framed badge of the toolbar, centred in the row.
void row_badge(float row_top, float row_height, const FrameStyle& style, float text_height,
               const std::function<void()>& contents) {
    centre_in_row(row_top, row_height, text_height + style.margins.top + style.margins.bottom + 2 * style.stroke_width);
    FramedBox box(style);
    contents();
}

const char* access_caption(AccessMode mode) {
    return mode == AccessMode::FullControl ? "Full Control" : "View-Only";
}
constexpr Margins ACCESS_BADGE_MARGINS{8, 8, 2, 2};

void draw_access_badge(AccessMode mode, float row_top, float row_height) {
    const bool full = mode == AccessMode::FullControl;
    const char* caption = access_caption(mode);
    const Rgb text_colour = full ? palette::ACCENT_TEXT : palette::WARNING_TEXT;
    const Rgb stroke = full ? palette::TEAL_STROKE : palette::WARNING_STROKE;
    const Rgb fill = full ? Rgb{19, 43, 44} : palette::WARNING_FILL;
    row_badge(row_top, row_height, FrameStyle{fill, stroke, 1.0f, ACCESS_BADGE_MARGINS, 10.0f},
              text_size(caption, 11.0f, TextStyle::Strong).y, [&] { draw_toolbar_caption(caption, text_colour); });
}

constexpr float MONITOR_COMBO_MAX_WIDTH = 220.0f;
// Between one row of controls and the next.
constexpr float ROW_GAP = 6.0f;

// Places the toolbar's controls from the left, row by row: a control that
// would reach into the right end starts a new row under the last, so that
// every control is shown whole however narrow the window is.
class ControlRows {
public:
    ControlRows(ImVec2 start, float limit, float row_height)
        : left_(start.x), limit_(limit), top_(start.y), row_height_(row_height) {
        ImGui::SetCursorScreenPos(start);
    }
    // Moves the cursor to where the next control, `width` wide, goes: after
    // the previous one, or at the start of a new row. Gives its row's top.
    float next(float width) {
        if (first_) {
            first_ = false;
            return top_;
        }
        ImGui::SameLine();
        float x = ImGui::GetCursorScreenPos().x;
        if (x + width > limit_) {
            top_ += row_height_ + ROW_GAP;
            x = left_;
        }
        ImGui::SetCursorScreenPos(ImVec2(x, top_));
        return top_;
    }

private:
    float left_, limit_, top_, row_height_;
    bool first_ = true;
};

// Widths of the toolbar's controls, as they are drawn below.
float plain_button_width(std::string_view caption) {
    return text_size(caption, DEFAULT_TEXT_SIZE, TextStyle::Body).x + 2 * ImGui::GetStyle().FramePadding.x;
}
float checkbox_width(const char* label) {
    return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
}

// A combo box just wide enough for `preview` and its arrow.
float combo_width(std::string_view preview) {
    return ImGui::CalcTextSize(preview.data(), preview.data() + preview.size(), false).x +
           ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight() + 4.0f;
}

// Sets the width of the combo box drawn next and tells an attached widget
// registry (tests) where it is: combo boxes report no item of their own.
void place_combo(const char* id, float width) {
    ImGui::SetNextItemWidth(width);
    if (WidgetRegistry* r = widget_registry()) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        r->note(id, p, ImVec2(p.x + width, p.y + ImGui::GetFrameHeight()));
    }
}

// The closed combo box's text, drawn as it is (never as a label).
void draw_combo_preview(std::string_view preview) {
    if (ImGui::BeginComboPreview()) {
        text(preview, DEFAULT_TEXT_SIZE, TextStyle::Body, dark_theme().inactive.text);
        ImGui::EndComboPreview();
    }
}

void draw_monitor_combo_items(App& app, const ViewerHandle& viewer, std::span<const MonitorInfo> monitors,
                              uint32_t selected) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (selectable_text("##monitor", monitor_label(monitors[i]), monitors[i].id == selected)) {
            app.selected_monitor = monitors[i].id;
            send(viewer, viewer_cmd::SelectMonitor{monitors[i].id});
        }
        ImGui::PopID();
    }
}

// The monitor combo's width for its text: a long name is cut at the box's
// edge rather than taking a row of its own.
float monitor_combo_width(std::string_view preview) {
    return std::min(MONITOR_COMBO_MAX_WIDTH, combo_width(preview));
}

void draw_monitor_combo(App& app, const ViewerHandle& viewer, std::span<const MonitorInfo> monitors,
                        const std::string& preview) {
    const uint32_t selected = app.selected_monitor.value_or(0);
    place_combo("##monitor_combo", monitor_combo_width(preview));
    // The monitor's name is the host's text.
    if (ImGui::BeginCombo("##monitor_combo", "", ImGuiComboFlags_CustomPreview)) {
        draw_monitor_combo_items(app, viewer, monitors, selected);
        ImGui::EndCombo();
    }
    draw_combo_preview(preview);
}

constexpr std::pair<const char*, QualityPreset> QUALITY_ITEMS[] = {
    {"Fast (Low Latency)", QualityPreset::Fast},
    {"Balanced (WebP)", QualityPreset::Balanced},
    {"Sharp (Lossless)", QualityPreset::Sharp},
};

void draw_quality_combo_items(App& app, const ViewerHandle& viewer) {
    for (auto [caption, preset] : QUALITY_ITEMS) {
        if (ImGui::Selectable(caption, app.quality == preset)) {
            app.quality = preset;
            send(viewer, viewer_cmd::SetQuality{preset});
        }
    }
}

void draw_quality_combo(App& app, const ViewerHandle& viewer, const std::string& preview) {
    place_combo("##quality_combo", combo_width(preview));
    if (ImGui::BeginCombo("##quality_combo", "", ImGuiComboFlags_CustomPreview)) {
        draw_quality_combo_items(app, viewer);
        ImGui::EndCombo();
    }
    draw_combo_preview(preview);
}

// The "Shortcuts" menu's contents; true when an item was used.
bool special_keys_menu(App& app, const ViewerHandle& viewer) {
    static const KeyCode LOCK[] = {KeyCode::named(KeyKind::Meta), KeyCode::raw(0x4C, 0)};
    static const KeyCode ALT_TAB[] = {KeyCode::named(KeyKind::Alt), KeyCode::named(KeyKind::Tab)};
    static const KeyCode TASK_MANAGER[] = {KeyCode::named(KeyKind::Ctrl), KeyCode::named(KeyKind::Shift),
                                           KeyCode::named(KeyKind::Escape)};
    ButtonStyle style = plain_button_style();
    style.size = ImVec2(-1, 0);
    bool used = false;
    auto item = [&](const char* caption, const std::function<void()>& action) {
        if (!custom_button(caption, caption, style)) return;
        action();
        used = true;
    };
    item("Win + L (Lock Screen)", [&] { send_key_combo(viewer.commands, LOCK); });
    item("Alt + Tab", [&] { send_key_combo(viewer.commands, ALT_TAB); });
    item("Ctrl + Shift + Esc (Task Manager)", [&] { send_key_combo(viewer.commands, TASK_MANAGER); });
    item("Ctrl + Alt + Del (Info)", [&] { app.sas_notice_open = true; });  // nothing is sent
    ImGui::Separator();
    item("Refresh Keyframe", [&] { send(viewer, viewer_cmd::RequestKeyframe{}); });
    item("Release Stuck Modifiers", [&] { send(viewer, viewer_cmd::Input{input::ReleaseAll{}}); });
    return used;
}

void draw_shortcuts_menu(App& app, const ViewerHandle& viewer) {
    if (plain_button("Shortcuts")) ImGui::OpenPopup("shortcuts_menu");
    const ImVec2 below(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 2);
    if (ImGui::IsPopupOpen("shortcuts_menu")) ImGui::SetNextWindowPos(below);
    if (ImGui::BeginPopup("shortcuts_menu")) {
        // As wide as its widest item.
        float widest = 0;
        for (const char* c : {"Ctrl + Shift + Esc (Task Manager)", "Release Stuck Modifiers"})
            widest = std::max(widest, text_size(c, DEFAULT_TEXT_SIZE, TextStyle::Body).x);
        ImGui::Dummy(ImVec2(widest + ImGui::GetStyle().FramePadding.x * 2, 0));
        if (special_keys_menu(app, viewer)) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

std::string files_toggle_label(const ViewerHandle& viewer) {
    std::size_t count = 0;
    if (viewer.hub) {
        std::lock_guard lk(viewer.hub->mu);
        count = viewer.hub->state.transfers.size();
    }
    return files_label(count);
}

void draw_files_toggle(App& app, const std::string& label) {
    ImGui::AlignTextToFramePadding();
    if (ImGui::Selectable((label + "##files").c_str(), app.file_drawer_open, 0, ImGui::CalcTextSize(label.c_str())))
        app.file_drawer_open = !app.file_drawer_open;
}

// Draws the right end (round-trip badge, "Disconnect") at the row's right
// edge; gives its left edge.
float draw_toolbar_right(const ViewerHandle& viewer, const ViewerStatus& status, uint32_t fps, float row_top,
                         float row_height) {
    {
        RightAligned right("toolbar_right", row_top, row_height);
        const RttLook look = rtt_look(status.rtt_ms);
        const float label_h = text_size("RTT", 11.5f, TextStyle::Mono).y;
        row_badge(row_top, row_height, FrameStyle{look.fill, look.stroke, 1.0f, Margins{9, 9, 3, 3}, 10.0f}, label_h,
                  [&] { draw_rtt_fps_label(look.text, fps, look.text_colour); });
        ImGui::SameLine();
        ButtonStyle disconnect = solid_button_style(Rgb{185, 28, 28}, Rgb{239, 68, 68}, WHITE, 8.0f);
        disconnect.text_style = TextStyle::Strong;
        centre_in_row(row_top, row_height, ImGui::GetFrameHeight());
        if (custom_button("Disconnect", "Disconnect", disconnect))
            send(viewer, viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    }
    return ImGui::GetItemRectMin().x;
}

}  // namespace

void send_key_combo(const rt::Sender<ViewerCommand>& commands, std::span<const KeyCode> keys) {
    for (const KeyCode& k : keys) (void)send_viewer_command(commands, viewer_cmd::Input{input::KeyDown{k}});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        (void)send_viewer_command(commands, viewer_cmd::Input{input::KeyUp{*it}});
}

RttLook rtt_look(std::optional<uint64_t> rtt) {
    if (!rtt) return {"-- ms", palette::MUTED_TEXT, palette::BUTTON_STROKE, Rgb{22, 27, 36}};
    std::string text = fmt::format("{} ms", *rtt);
    if (*rtt < 50) return {std::move(text), palette::SUCCESS_TEXT, palette::SUCCESS_STROKE, palette::SUCCESS_FILL};
    if (*rtt < 150) return {std::move(text), palette::WARNING_TEXT, palette::WARNING_STROKE, palette::WARNING_FILL};
    return {std::move(text), palette::ERROR_TEXT, palette::ERROR_STROKE, palette::ERROR_FILL};
}

std::string monitor_label(const MonitorInfo& m) { return fmt::format("{} ({}x{})", m.name, m.width, m.height); }

std::string selected_monitor_label(std::span<const MonitorInfo> monitors, uint32_t id) {
    for (const auto& m : monitors)
        if (m.id == id) return monitor_label(m);
    return fmt::format("Monitor {}", id);
}

std::string_view quality_short_name(QualityPreset q) {
    switch (q) {
    case QualityPreset::Fast: return "Fast";
    case QualityPreset::Balanced: return "Balanced";
    case QualityPreset::Sharp: return "Sharp";
    }
    return "Balanced";
}

std::string files_label(std::size_t n) { return n == 0 ? std::string("Files") : fmt::format("Files ({})", n); }

void draw_viewer_toolbar(App& app, const ViewerHandle& viewer, const ViewerStatus& status) {
    // A little tighter than the theme's spacing, so that the row fits the
    // viewer window's width more often than not.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, ImGui::GetStyle().ItemSpacing.y));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f, ImGui::GetStyle().FramePadding.y));
    const ImVec2 row_start = ImGui::GetCursorScreenPos();
    const float row_h = ImGui::GetFrameHeight();
    // The right end first, whole at the right edge of the first row; the
    // controls from the left stop short of it, in as many rows as they need.
    const float right_end = draw_toolbar_right(viewer, status, app.fps, row_start.y, row_h);
    const float limit = right_end - ImGui::GetStyle().ItemSpacing.x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGui::PushClipRect(dl->GetClipRectMin(), ImVec2(limit, dl->GetClipRectMax().y), true);
    ControlRows rows(row_start, limit, row_h);

    const char* toggle = app.toolbar_expanded ? "\xE2\x96\xB2" : "\xE2\x96\xBC Toolbar";
    rows.next(plain_button_width(toggle));
    if (plain_button(toggle)) app.toolbar_expanded = !app.toolbar_expanded;
    const std::string remote = fmt::format("Remote: {}", format_peer_id(viewer.peer_id.value));
    float top = rows.next(text_size(remote, DEFAULT_TEXT_SIZE, TextStyle::Strong).x);
    ImGui::AlignTextToFramePadding();
    text(remote, DEFAULT_TEXT_SIZE, TextStyle::Strong, palette::BRIGHT_TEXT);
    const char* access = access_caption(viewer.access_mode);
    top = rows.next(text_size(access, 11.0f, TextStyle::Strong).x + ACCESS_BADGE_MARGINS.left +
                    ACCESS_BADGE_MARGINS.right);
    draw_access_badge(viewer.access_mode, top, row_h);
    if (app.toolbar_expanded) {
        top = rows.next(1.0f);
        centre_in_row(top, row_h, row_h);
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
        if (!status.monitors.empty()) {
            const std::string preview = selected_monitor_label(status.monitors, app.selected_monitor.value_or(0));
            top = rows.next(monitor_combo_width(preview));
            centre_in_row(top, row_h, row_h);
            draw_monitor_combo(app, viewer, status.monitors, preview);
        }
        const std::string quality = fmt::format("Quality: {}", quality_short_name(app.quality));
        top = rows.next(combo_width(quality));
        centre_in_row(top, row_h, row_h);
        draw_quality_combo(app, viewer, quality);
        const char* scale = app.scale_to_fit ? "Scale: Fit" : "Scale: 1:1";
        top = rows.next(plain_button_width(scale));
        centre_in_row(top, row_h, row_h);
        if (plain_button(scale)) app.scale_to_fit = !app.scale_to_fit;
        top = rows.next(plain_button_width("Shortcuts"));
        centre_in_row(top, row_h, row_h);
        draw_shortcuts_menu(app, viewer);
        top = rows.next(checkbox_width("Clipboard"));
        centre_in_row(top, row_h, row_h);
        bool sync = viewer.clipboard_sync && viewer.clipboard_sync->load();
        if (ImGui::Checkbox("Clipboard", &sync) && viewer.clipboard_sync) viewer.clipboard_sync->store(sync);
        const std::string files = files_toggle_label(viewer);
        top = rows.next(ImGui::CalcTextSize(files.c_str()).x);
        centre_in_row(top, row_h, row_h);
        draw_files_toggle(app, files);
    }
    ImGui::PopClipRect();
    ImGui::PopStyleVar(2);
}

void draw_elevation_banner(App&, const ViewerHandle& viewer, const ViewerStatus& status) {
    if (!status.elevation_detail) return;
    const float row_top = ImGui::GetCursorScreenPos().y;
    const float row_h = ImGui::GetFrameHeight();
    ImGui::AlignTextToFramePadding();
    draw_colored_text(fmt::format("\xE2\x9A\xA0 {} \xE2\x80\x94 Install Background Service on the Host PC for "
                                  "UAC/Admin control.",
                                  *status.elevation_detail),
                      palette::WARNING_TEXT);
    ImGui::SameLine();
    RightAligned right("elevation_dismiss", row_top, row_h);
    if (plain_button("Dismiss")) send(viewer, viewer_cmd::DismissElevationNotice{});
}

}  // namespace norva
