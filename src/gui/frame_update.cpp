/*
 * Draws each frame of the window. app_update first collects a finished file pick, then checks
 * under the shared mutex whether a viewer session exists and draws either the viewer screen or the
 * main screen, resizing the window and resetting viewer state when that answer changes. Each
 * screen copies what it needs from app.shared under the mutex and releases it before drawing. It
 * then lays out Panels from the top down, placing each one after a fitted panel by that panel's
 * height from the previous frame, and opens its DialogWindows after the panels. The free functions
 * hold the decisions for frame uploads, FPS, the default monitor and file commands.
 */
#include "gui/frame_update.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/brand_icon.hpp"
#include "gui/dialogs.hpp"
#include "gui/file_drawer.hpp"
#include "gui/main_screen.hpp"
#include "gui/top_bar.hpp"
#include "gui/viewer_panels.hpp"
#include "gui/widgets.hpp"

namespace norva {

namespace {

// A panel: a window at a fixed place with a fill, an optional border and
// symmetric inner margins. With `fit_height` its height follows its
// contents (as measured on the previous frame).
struct PanelStyle {
    Rgb fill;
    // Without a border, the border is drawn in the fill colour at size 0, so bordered and
    // borderless panels push the same set of styles.
    std::optional<Rgb> border;
    ImVec2 margins;
};

class Panel {
public:
    Panel(const char* id, ImVec2 pos, ImVec2 size, bool fit_height, const PanelStyle& style, bool scrolls = false)
        : fit_(fit_height) {
        ImGui::SetNextWindowPos(pos);
        if (fit_height) {
            // A fitted panel has a fixed width and a free height, which AlwaysAutoResize then sets
            // from the contents.
            ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0), ImVec2(size.x, FLT_MAX));
        } else {
            ImGui::SetNextWindowSize(size);
        }
        // Begin reads these values when it sets up the window. Popping them right after Begin
        // keeps them away from the panel's contents and from any window nested in it.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, style.margins);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, style.border ? 1.0f : 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, style.fill.vec4());
        ImGui::PushStyleColor(ImGuiCol_Border, style.border.value_or(style.fill).vec4());
        // A scrolling panel takes the NoDecoration flags except NoScrollbar, so its contents can
        // scroll. NoBringToFrontOnFocus keeps a clicked panel behind the dialog windows.
        ImGuiWindowFlags flags = (scrolls ? ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse
                                          : ImGuiWindowFlags_NoDecoration) |
                                 ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                 ImGuiWindowFlags_NoFocusOnAppearing;
        if (fit_height) flags |= ImGuiWindowFlags_AlwaysAutoResize;
        // The shell clears the window to the panel colour before each frame:
        // a panel of that colour without a border need not fill itself again,
        // which spares a software renderer most of a frame's pixels.
        if (!style.border && style.fill == dark_theme().panel_fill) flags |= ImGuiWindowFlags_NoBackground;
        // Begin's result is ignored because End must run in the destructor whether or not the
        // window is visible.
        ImGui::Begin(id, nullptr, flags);
        ImGui::PopStyleColor(2);
        ImGui::PopStyleVar(3);
    }
    ~Panel() {
        // A fitted panel takes the height of its contents on the next frame,
        // and the panels placed after it move with it: contents of another
        // height than last frame's lay the screen out again. (Compared with
        // the last contents, not with the panel's height, which the toolkit
        // rounds and bounds by the display, so that it may never match.)
        if (fit_) {
            const ImGuiWindow* w = ImGui::GetCurrentWindow();
            // The contents' height is measured from the first item to the lowest point the cursor
            // reached.
            record_size(w->ID, ImVec2(0, w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y));
        }
        ImGui::End();
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

private:
    bool fit_;
};

// A fitted panel's height as last drawn.
float panel_height(const char* id, float fallback) {
    const ImGuiWindow* w = ImGui::FindWindowByName(id);
    return w && w->Size.y > 0 ? w->Size.y : fallback;
}

const PanelStyle BAR_STYLE{palette::CARD_FILL, palette::CARD_STROKE, ImVec2(22, 13)};

void collect_file_pick(App& app) {
    if (!app.file_pick_rx) return;
    if (auto result = app.file_pick_rx->try_recv()) {
        // The purpose is taken out with the result, so a later pick is never routed by this one's
        // purpose.
        const auto purpose = std::exchange(app.pick_purpose, std::nullopt);
        app.file_pick_rx.reset();
        // An empty result, or a pick that had no purpose, sends nothing.
        if (*result) {
            if (auto command = picked_file_command(purpose, std::move(**result)))
                send_ui_command(app, std::move(*command));
        }
        return;
    }
    // A channel that closed without a result clears the pick state, so nothing waits on it any
    // longer.
    if (app.file_pick_rx->is_closed()) {
        app.file_pick_rx.reset();
        app.pick_purpose.reset();
    }
}

void send_all(App& app, std::vector<UiCommand> commands) {
    for (auto& c : commands) send_ui_command(app, std::move(c));
}

void upload_remote_frame(App& app, WindowContext& ctx, FrameBuffer& frame) {
    // Without a texture store nothing is marked as seen or uploaded, so the frame stays pending.
    if (ctx.textures == nullptr) return;
    // Cleared before the picture is read, so that a frame published from
    // now on asks for a repaint again.
    frame.frame_seen();
    // The shared lock is held across the decision and the upload, so the counter, size and pixels
    // all belong to one frame.
    std::shared_lock lk(frame.mu);
    const FrameUpload decision = frame_upload_decision(frame.frame_counter, app.last_frame_seq, frame.width,
                                                       frame.height, frame.pixels.size(),
                                                       ctx.textures->max_texture_size());
    // On Unchanged or Skip, both the texture and last_frame_seq stay as they are. A skipped frame
    // is therefore judged again only when a newer counter arrives.
    if (decision != FrameUpload::Upload) return;
    app.remote_texture = ctx.textures->upload("remote_desktop_frame", frame.width, frame.height, frame.pixels);
    app.last_frame_seq = frame.frame_counter;
    // The count saturates instead of wrapping around.
    if (app.frames_in_window != std::numeric_limits<uint32_t>::max()) ++app.frames_in_window;
}

void update_fps(App& app) {
    // measured_fps gives a value only after at least a second has passed. The window and the count
    // restart only then, so frames keep accumulating until a value is given.
    const App::Instant now = app.clock();
    const std::chrono::duration<double> elapsed = now - app.fps_window_start;
    if (auto fps = measured_fps(app.frames_in_window, elapsed.count())) {
        app.fps = *fps;
        app.frames_in_window = 0;
        app.fps_window_start = now;
    }
}

void draw_viewer_screen(App& app, WindowContext& ctx) {
    std::optional<ViewerHandle> viewer;
    std::vector<UnsentFile> unsent;
    bool fresh_unsent = false;
    {
        // The handle and the unsent files are copied under the lock. Drawing then uses these
        // copies without holding the mutex.
        std::lock_guard lk(app.shared->mu);
        viewer = app.shared->viewer;
        if (viewer) unsent = take_unsent_files(*app.shared, viewer->hub.get(), fresh_unsent);
    }
    if (!viewer) return;  // ended since the screen check
    // Dropped files, and a send that failed before it had a row, open the drawer.
    if (!ctx.dropped_files.empty() || fresh_unsent) app.file_drawer_open = true;
    send_all(app, dropped_file_commands(ctx.dropped_files, true, false));
    if (viewer->screen) upload_remote_frame(app, ctx, *viewer->screen);
    update_fps(app);
    const ViewerStatus status = viewer->status_snapshot ? viewer->status_snapshot->snapshot() : ViewerStatus{};
    // The monitor is chosen once per session, since reset_viewer_view clears it. With no monitors
    // listed, it stays unset and is tried again on the next frame.
    if (!app.selected_monitor) app.selected_monitor = default_monitor(status.monitors);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    float top = 0;
    {
        Panel p("viewer_toolbar", ImVec2(0, top), ImVec2(display.x, 0), true,
                PanelStyle{palette::CARD_FILL, palette::CARD_STROKE, ImVec2(14, 8)});
        draw_viewer_toolbar(app, *viewer, status);
    }
    // Each fitted panel's height from the previous frame pushes the next panel down.
    top += panel_height("viewer_toolbar", 44);
    if (status.elevation_detail) {
        {
            Panel p("elevation_warning_banner", ImVec2(0, top), ImVec2(display.x, 0), true,
                    PanelStyle{palette::WARNING_FILL, palette::WARNING_STROKE, ImVec2(14, 7)});
            draw_elevation_banner(app, *viewer, status);
        }
        top += panel_height("elevation_warning_banner", 36);
    }
    float right = display.x;
    if (app.file_drawer_open) {
        // The width is clamped again on each frame because the window may have shrunk since the
        // drag. For example, a display 800 wide with a width of 290 leaves the canvas 510.
        app.file_drawer_width = clamp_drawer_width(app.file_drawer_width, display.x);
        right = display.x - app.file_drawer_width;
        Panel p("viewer_file_drawer", ImVec2(right, top), ImVec2(app.file_drawer_width, display.y - top), false,
                PanelStyle{palette::CARD_FILL, palette::CARD_STROKE, ImVec2(14, 14)});
        draw_file_drawer(app, *viewer, status, unsent);
    }
    {
        // Sizes are kept at least 1, so a tiny or collapsing window never asks for a zero or
        // negative panel.
        Panel p("viewer_canvas", ImVec2(0, top), ImVec2(std::max(1.0f, right), std::max(1.0f, display.y - top)), false,
                PanelStyle{dark_theme().panel_fill, std::nullopt, ImVec2(0, 0)});
        draw_viewer_canvas(app, *viewer, status);
    }
    if (app.sas_notice_open) {
        DialogWindow w("Ctrl+Alt+Del (SAS) Notice", &app.sas_notice_open, 18.0f);
        if (w) draw_sas_notice(app.sas_notice_open);
    }
}

void draw_main_screen(App& app, WindowContext& ctx) {
    // The brand icon is uploaded only once, and only when a texture store exists. Until then the
    // top bar gets no icon.
    if (!app.brand_icon && ctx.textures)
        app.brand_icon =
            ctx.textures->upload("norvale_brand_icon", BRAND_ICON_SIZE, BRAND_ICON_SIZE, brand_icon_rgba());
    MainSnapshot snap;
    {
        std::lock_guard lk(app.shared->mu);
        const AppUiState& s = *app.shared;
        snap.status = s.status;
        snap.service_connected = s.service_connected;
        snap.service_installed = s.service_installed;
        snap.recent_peers = s.recent_peers;
        snap.connect_status = s.connect_status;
        snap.banner = s.banner;
        snap.banner_kind = s.banner_kind;
    }
    // Dropped files go to the host only while it is in a session; otherwise none are sent.
    send_all(app, dropped_file_commands(ctx.dropped_files, false, snap.status.in_session));

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    {
        Panel p("main_top_bar", ImVec2(0, 0), ImVec2(display.x, 0), true, BAR_STYLE);
        draw_top_bar(app.brand_icon, snap.service_connected, snap.status.relay_status);
    }
    const float top = panel_height("main_top_bar", 56);
    float bottom = display.y;
    if (snap.banner) {
        const BannerLook look = banner_look(snap.banner_kind);
        // The banner sits at the bottom edge, so it must be placed before it is drawn. Its height
        // from the previous frame gives the top edge, and a new banner uses 50 on its first frame.
        const float h = panel_height("main_banner", 50);
        bottom = display.y - h;
        Panel p("main_banner", ImVec2(0, bottom), ImVec2(display.x, 0), true,
                PanelStyle{look.fill, look.border, ImVec2(20, 9)});
        draw_banner_text(*snap.banner, snap.banner_kind, *app.shared);
    }
    {
        Panel p("main_central", ImVec2(0, top), ImVec2(display.x, std::max(1.0f, bottom - top)), false,
                PanelStyle{dark_theme().panel_fill, std::nullopt, ImVec2(22, 22)}, true);
        draw_main_central(app, ctx, snap);
    }
    if (snap.status.pending_approval) {
        // With a null open flag the request dialog has no close button; it can be left only
        // through its answers.
        DialogWindow w("Incoming Connection Request", nullptr);
        if (w) draw_incoming_request_dialog(app, ctx, *snap.status.pending_approval);
    } else {
        // The shown request's id is cleared whenever no request is pending.
        app.approval_shown_id.reset();
    }
    if (app.unattended_dialog_open) {
        DialogWindow w("Set Unattended Password", &app.unattended_dialog_open, 20.0f, 340.0f);
        if (w) draw_unattended_password_dialog(app);
    }
}

}  // namespace

std::optional<UiCommand> picked_file_command(std::optional<FilePickPurpose> purpose, std::filesystem::path path) {
    // A pick without a purpose produces no command. Host goes to the host, and every other purpose
    // sends to the viewer session.
    if (!purpose) return std::nullopt;
    if (*purpose == FilePickPurpose::Host) return ui_cmd::SendHostFile{std::move(path)};
    return ui_cmd::SendViewerFile{std::move(path)};
}

std::vector<UiCommand> dropped_file_commands(std::span<const std::string> dropped, bool viewer_screen,
                                             bool host_in_session) {
    std::vector<UiCommand> out;
    // Dropped files are ignored unless the viewer screen is up or the host is in a session.
    if (!viewer_screen && !host_in_session) return out;
    for (const auto& p : dropped) {
        if (p.empty()) continue;
        // The dropped names are read as UTF-8 text.
        const auto path = std::filesystem::u8path(p);
        if (viewer_screen) {
            out.emplace_back(ui_cmd::SendViewerFile{path});
        } else {
            out.emplace_back(ui_cmd::SendHostFile{path});
        }
    }
    return out;
}

void reset_viewer_view(App& app, TextureStore* textures, App::Instant now) {
    // The texture is removed from the store only when both exist. The handle is reset either way,
    // so the next session starts with no picture.
    if (app.remote_texture && textures) textures->remove(app.remote_texture->id);
    app.remote_texture.reset();
    app.last_frame_seq = 0;
    app.selected_monitor.reset();
    app.file_drawer_open = false;
    app.sas_notice_open = false;
    app.last_pointer.reset();
    app.frames_in_window = 0;
    app.fps = 0;
    // Held buttons and keys are forgotten, so none carry into the next session.
    app.buttons_held.fill(false);
    app.combo_keys_held.fill(false);
    app.character_keys_down.reset();
    app.fps_window_start = now;
}

FrameUpload frame_upload_decision(uint64_t frame_counter, uint64_t last_seq, uint32_t width, uint32_t height,
                                  std::size_t byte_length, uint32_t max_texture) {
    // The checks run in order: the same counter means nothing new arrived, and that is reported
    // before any size is looked at.
    if (frame_counter == last_seq) return FrameUpload::Unchanged;
    if (width == 0 || height == 0) return FrameUpload::Skip;
    // A max_texture of 0 sets no size limit.
    if (max_texture > 0 && (width > max_texture || height > max_texture)) return FrameUpload::Skip;
    // Four bytes per pixel, computed in 64 bits so large sizes cannot overflow. For example, 1920
    // by 1080 expects 8,294,400 bytes, and any other length is skipped.
    const uint64_t expected = static_cast<uint64_t>(width) * height * 4;
    if (static_cast<uint64_t>(byte_length) != expected) return FrameUpload::Skip;
    return FrameUpload::Upload;
}

std::optional<uint32_t> measured_fps(uint32_t frames, double elapsed_seconds) {
    // Less than a second, or a NaN elapsed time, gives no value yet.
    if (!(elapsed_seconds >= 1.0)) return std::nullopt;
    // For example, 45 frames over 1.5 seconds round to 30.
    const double rate = std::round(frames / elapsed_seconds);
    // Zero frames, or a NaN rate, report 0.
    if (!(rate > 0)) return 0u;
    // Rates beyond the range are capped at the uint32 maximum.
    if (rate >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(rate);
}

std::optional<uint32_t> default_monitor(const std::vector<MonitorInfo>& monitors) {
    // The primary monitor wins, then the first one listed; an empty list gives nothing.
    for (const auto& m : monitors)
        if (m.is_primary) return m.id;
    if (monitors.empty()) return std::nullopt;
    return monitors.front().id;
}

void app_update(App& app, WindowContext& ctx) {
    collect_file_pick(app);
    bool viewer_present = false;
    {
        std::lock_guard lk(app.shared->mu);
        viewer_present = app.shared->viewer.has_value();
    }
    // The window is resized and viewer state reset only when the screen changes, not on every
    // frame.
    if (viewer_present != app.viewer_screen) {
        app.viewer_screen = viewer_present;
        ctx.inner_size_request =
            viewer_present ? ImVec2(VIEWER_INNER_WIDTH, VIEWER_INNER_HEIGHT) : ImVec2(MAIN_INNER_WIDTH, MAIN_INNER_HEIGHT);
        // Viewer state is cleared only when the viewer screen is left. The next session then
        // starts from a clean state, with its first FPS window opening now.
        if (!viewer_present) reset_viewer_view(app, ctx.textures, app.clock());
    }
    if (viewer_present) {
        draw_viewer_screen(app, ctx);
    } else {
        draw_main_screen(app, ctx);
    }
}

}  // namespace norva
