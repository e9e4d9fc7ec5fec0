/*
 * Runs the window's frame code headlessly in its own toolkit context and drives it the way a
 * person would. Each frame sets the time step, runs the prologue, the caller's draw and the
 * epilogue, and renders. It then clears the one-shot events and dropped files and returns the
 * widgets the registry recorded. The click, hover, type and key helpers queue input on the
 * toolkit's IO and run as many frames as that input needs to take effect. Textures are kept in
 * memory by name, so tests can count uploads and read pixels.
 */
#include "gui/harness.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

namespace norva::test {

// A texture with the same name is updated in place: it keeps its id and its upload count goes up
// by one. Only a new name gets a fresh id, and it starts at one upload.
TextureInfo FakeTextures::upload(const std::string& name, uint32_t w, uint32_t h, std::span<const uint8_t> rgba) {
    for (auto& [id, t] : textures) {
        if (t.name != name) continue;
        t.width = w;
        t.height = h;
        t.rgba.assign(rgba.begin(), rgba.end());
        ++t.uploads;
        return TextureInfo{id, w, h};
    }
    const TextureId id = next_id++;
    textures[id] = Texture{name, w, h, std::vector<uint8_t>(rgba.begin(), rgba.end()), 1};
    return TextureInfo{id, w, h};
}

void FakeTextures::remove(TextureId id) { textures.erase(id); }

Harness::Harness(ImVec2 display) {
    // The context that was current is taken before this one is made current, so the destructor can
    // set it back.
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    setup_toolkit(fonts_, kit_, std::nullopt, 1.0f);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // The font atlas is built here, before any NewFrame, so the first frame finds the fonts ready.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(1)));
    widget_registry_attach(&registry_);
    ctx_.repaint = std::make_shared<WindowRepaint>();
    ctx_.textures = &textures_;
    ctx_.fonts = &fonts_;
}

Harness::~Harness() {
    ImGui::SetCurrentContext(context_);
    widget_registry_attach(nullptr);
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
}

void Harness::follow_clock(std::function<WindowRepaint::Clock::time_point()> now) {
    clock_ = std::move(now);
    last_frame_ = clock_();
}

const std::vector<WidgetRecord>& Harness::frame(const Draw& draw) {
    ImGui::SetCurrentContext(context_);
    // With a followed clock, the step is the time since the last frame; frames 0.5 s apart give
    // DeltaTime 0.5, and two frames at the same instant give 1e-6. Without a clock, every frame
    // steps 1/60 s.
    if (clock_) {
        const auto now = clock_();
        const float step = std::chrono::duration<float>(now - last_frame_).count();
        ImGui::GetIO().DeltaTime = std::max(step, 1e-6f);  // the toolkit wants a step above 0
        last_frame_ = now;
    }
    ImGui::NewFrame();
    frame_prologue(ctx_);
    draw(ctx_);
    frame_epilogue(ctx_);
    ImGui::Render();
    // Events and dropped files last exactly one frame; clearing them after render keeps them from
    // being delivered twice.
    ctx_.events.clear();
    ctx_.dropped_files.clear();
    return registry_.widgets();
}

void Harness::frames(int n, const Draw& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
}

WidgetRecord Harness::find(std::string_view label) const {
    auto w = registry_.find(label);
    // A missing label fails the test but still returns an empty record, so the caller can go on.
    EXPECT_TRUE(w.has_value()) << "no widget labelled \"" << label << "\" in the last frame";
    return w.value_or(WidgetRecord{});
}

void Harness::hover(ImVec2 pos, const Draw& draw) {
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().AddMousePosEvent(pos.x, pos.y);
    frame(draw);
}

void Harness::click(std::string_view label, const Draw& draw) {
    // A label not drawn in the last frame gets one more frame, so widgets that have just appeared
    // can be found. Then comes one frame hovering, one pressed and one released, so the toolkit
    // sees the pointer over the widget before the press.
    if (!has(label)) frame(draw);
    const ImVec2 at = find(label).centre();
    hover(at, draw);
    ImGui::GetIO().AddMouseButtonEvent(0, true);
    frame(draw);
    ImGui::GetIO().AddMouseButtonEvent(0, false);
    frame(draw);
}

void Harness::type_into(std::string_view label, std::string_view text, const Draw& draw) {
    click(label, draw);
    ImGui::SetCurrentContext(context_);
    const std::string owned(text);
    ImGui::GetIO().AddInputCharactersUTF8(owned.c_str());
    frame(draw);
}

void Harness::press_key(ImGuiKey key, const Draw& draw) {
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().AddKeyEvent(key, true);
    frame(draw);
    ImGui::GetIO().AddKeyEvent(key, false);
    frame(draw);
}

// Reports whether any vertex in the last render has exactly this colour inside the rectangle,
// edges included; before any render it reports false.
bool Harness::painted(ImVec2 min, ImVec2 max, ImU32 colour) const {
    const ImDrawData* dd = ImGui::GetDrawData();
    if (dd == nullptr) return false;
    for (int l = 0; l < dd->CmdListsCount; ++l) {
        const ImDrawList* list = dd->CmdLists[l];
        for (const ImDrawVert& v : list->VtxBuffer)
            if (v.col == colour && v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y)
                return true;
    }
    return false;
}

}  // namespace norva::test
