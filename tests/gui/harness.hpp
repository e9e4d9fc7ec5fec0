// The window's test rig without a GPU: a toolkit context with the real fonts
// and theme that runs the real frame code against a counting repaint handle
// and a fake texture store, with a registry of where each labelled widget
// was drawn, so a test can click, type and press keys and then look at the
// commands sent and the state published.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/toolkit.hpp"
#include "gui/widget_registry.hpp"
#include "gui/window.hpp"

namespace norva::test {

class FakeTextures final : public TextureStore {
public:
    struct Texture {
        std::string name;
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgba;
        int uploads = 0;
    };
    TextureInfo upload(const std::string& name, uint32_t w, uint32_t h, std::span<const uint8_t> rgba) override;
    void remove(TextureId id) override;
    uint32_t max_texture_size() const override { return max_size; }
    uint32_t max_size = 16384;

    std::map<TextureId, Texture> textures;
    TextureId next_id = 1;
};

class Harness {
public:
    using Draw = std::function<void(WindowContext&)>;

    explicit Harness(ImVec2 display = ImVec2(940, 600));
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // One frame of `draw`; returns the widgets drawn in it.
    const std::vector<WidgetRecord>& frame(const Draw& draw);
    void frames(int n, const Draw& draw);

    // Where the widget labelled `label` was drawn in the last frame; fails
    // the test when there is none.
    WidgetRecord find(std::string_view label) const;
    bool has(std::string_view label) const { return registry_.find(label).has_value(); }

    // Moves the pointer onto the widget and clicks it, over three frames.
    void click(std::string_view label, const Draw& draw);
    // Moves the pointer to `pos` (one frame).
    void hover(ImVec2 pos, const Draw& draw);
    // Clicks the entry labelled `label` and types `text` into it.
    void type_into(std::string_view label, std::string_view text, const Draw& draw);
    // Presses and releases `key` over two frames.
    void press_key(ImGuiKey key, const Draw& draw);

    // From now on each frame's time step (the toolkit's delta time, which
    // drives its caret's blink) is the time `now` moved since the frame
    // before, and a step too small to see while it stands still.
    void follow_clock(std::function<WindowRepaint::Clock::time_point()> now);

    WindowContext& ctx() { return ctx_; }
    WindowRepaint& repaint() { return *ctx_.repaint; }
    FakeTextures& textures() { return textures_; }
    const WidgetRegistry& registry() const { return registry_; }
    // The draw data of the last frame (vertex colours show what was painted).
    ImDrawData* draw_data() const { return ImGui::GetDrawData(); }
    // Whether some vertex of the last frame inside `min`..`max` has `colour`.
    bool painted(ImVec2 min, ImVec2 max, ImU32 colour) const;

private:
    ImGuiContext* context_ = nullptr;
    ImGuiContext* previous_ = nullptr;
    FontSet fonts_;
    KitContext kit_;
    WidgetRegistry registry_;
    FakeTextures textures_;
    WindowContext ctx_;
    std::function<WindowRepaint::Clock::time_point()> clock_;
    WindowRepaint::Clock::time_point last_frame_{};
};

}  // namespace norva::test
