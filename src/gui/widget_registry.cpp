/*
 * Keeps a per-frame list of labelled widget rectangles for tests. widget_registry_attach puts the
 * registry in the toolkit context's test-engine slot and turns item hooks on. The info hook then
 * appends each labelled item to the frame being drawn, and note adds rectangles for drawing that
 * has no toolkit item; the other hooks do nothing.
 */
#include "gui/widget_registry.hpp"

#include <imgui_internal.h>

namespace norva {

// Searches only the last finished frame, in drawing order, so the first of two equal labels wins;
// "Files##files" matches both "Files" and itself.
std::optional<WidgetRecord> WidgetRegistry::find(std::string_view label) const {
    for (const auto& w : frame_) {
        std::string_view l = w.label;
        const auto hash = l.find("##");
        if (l == label || (hash != std::string_view::npos && l.substr(0, hash) == label)) return w;
    }
    return std::nullopt;
}

void WidgetRegistry::note(std::string label, ImVec2 min, ImVec2 max) {
    current_.push_back(WidgetRecord{std::move(label), 0, min, max, 0});
}

void widget_registry_attach(WidgetRegistry* registry) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    g.TestEngine = registry;
    g.TestEngineHookItems = registry != nullptr;
}

WidgetRegistry* widget_registry() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    return g ? static_cast<WidgetRegistry*>(g->TestEngine) : nullptr;
}

}  // namespace norva

// The toolkit's hooks.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext*, ImGuiID, const ImRect&, const ImGuiLastItemData*) {}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* ctx, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    auto* registry = static_cast<norva::WidgetRegistry*>(ctx->TestEngine);
    if (registry == nullptr || label == nullptr) return;
    const ImRect& r = ctx->LastItemData.Rect;
    registry->record(norva::WidgetRecord{label, id, r.Min, r.Max, flags});
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }
