// The remote-screen canvas: the last remote frame, fitted and centred or 1:1
// in a scroll area (or a waiting placeholder before the first frame), and
// the person's pointer, wheel and keyboard over it as session input.
#include "gui/canvas_input.hpp"
#include "gui/theme.hpp"
#include "gui/toolkit.hpp"
#include "gui/viewer_panels.hpp"
#include "gui/widget_registry.hpp"
#include "gui/widgets.hpp"

namespace norva {

namespace {

constexpr const char* WAITING_TEXT = "Waiting for remote screen frame...";
// InvisibleButton reacts to the left button only by default. Adding right and middle lets all
// three count as interaction with the canvas.
constexpr ImGuiButtonFlags ALL_BUTTONS =
    ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle;

void draw_placeholder() {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float spin = 16.0f;
    const ImVec2 ts = text_size(WAITING_TEXT, DEFAULT_TEXT_SIZE, TextStyle::Body);
    const float gap = ImGui::GetStyle().ItemSpacing.y;
    // Centres the spinner, gap and label block vertically, e.g. 400 available, spinner 16, gap 4
    // and text 16 give top = p.y + 182. A small area clamps to its top.
    const float top = p.y + std::max(0.0f, (avail.y - (spin + gap + ts.y)) / 2);
    ImGui::SetCursorScreenPos(ImVec2(p.x + std::max(0.0f, (avail.x - spin) / 2), top));
    spinner(spin);
    ImGui::SetCursorScreenPos(ImVec2(p.x + std::max(0.0f, (avail.x - ts.x) / 2), top + spin + gap));
    text(WAITING_TEXT, DEFAULT_TEXT_SIZE, TextStyle::Body, dark_theme().noninteractive.text);
}

CanvasRect item_rect() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return CanvasRect{a.x, a.y, b.x, b.y};
}

void paint(const TextureInfo& t, const CanvasRect& r) {
    const ImVec2 min(r.left, r.top), max(r.right, r.bottom);
    ImGui::GetWindowDrawList()->AddImage(t.imgui_id(), min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
    // When a registry exists, it records the drawn frame's bounds under this label.
    if (WidgetRegistry* reg = widget_registry()) reg->note("remote frame", min, max);
}

// Maps this frame's events to commands and sends them.
void viewer_canvas_input(App& app, const ViewerHandle& viewer, const CanvasRect& image, bool canvas_hovered) {
    const WindowContext* ctx = frame_context();
    const ImGuiIO& io = ImGui::GetIO();
    CanvasFrame frame;
    if (ctx != nullptr) {
        // Without a frame context the events stay empty and `focused` keeps CanvasFrame's default.
        frame.events = ctx->events;
        frame.focused = ctx->focused;
    }
    frame.image = image;
    frame.canvas_hovered = canvas_hovered;
    frame.keyboard_taken = io.WantTextInput;
    frame.ctrl_down = io.KeyCtrl;
    // Clipboard sync counts only when the flag exists and loads as set.
    frame.clipboard_sync = viewer.clipboard_sync && viewer.clipboard_sync->load();
    frame.access_mode = viewer.access_mode;
    // Each command is moved into the viewer's command channel; the send results are discarded.
    for (ViewerCommand& c : viewer_canvas_commands(app, frame)) (void)send_viewer_command(viewer.commands, std::move(c));
}

}  // namespace

void draw_viewer_canvas(App& app, const ViewerHandle& viewer, const ViewerStatus&) {
    // Until a texture exists only the placeholder shows, and no input is sent.
    if (!app.remote_texture) {
        draw_placeholder();
        return;
    }
    const TextureInfo tex = *app.remote_texture;
    const auto tw = static_cast<float>(tex.width), th = static_cast<float>(tex.height);
    CanvasRect image;
    bool hovered = false;
    if (app.scale_to_fit) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        // Fit mode: the button fills the available area, at least 1×1 since ImGui rejects a zero
        // size, and the image is fitted inside it. Hover therefore covers the margins around the
        // image too.
        ImGui::InvisibleButton("viewer_canvas", ImVec2(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)), ALL_BUTTONS);
        hovered = ImGui::IsItemHovered();
        image = fit_image_rect(item_rect(), tw, th);
        paint(tex, image);
    } else {
        // 1:1 mode: the button has the texture's pixel size inside a scrolling child, so the image
        // rect is the button itself and scrolls with it.
        ImGui::BeginChild("viewer_canvas_scroll", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
        ImGui::InvisibleButton("viewer_canvas", ImVec2(std::max(tw, 1.0f), std::max(th, 1.0f)), ALL_BUTTONS);
        hovered = ImGui::IsItemHovered();
        image = item_rect();
        paint(tex, image);
        ImGui::EndChild();
    }
    // Input is mapped after drawing, using this frame's image rect in either mode.
    viewer_canvas_input(app, viewer, image, hovered);
}

}  // namespace norva
