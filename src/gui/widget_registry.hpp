// Where each labelled widget was drawn in the current frame: the toolkit
// reports every item with its label and rectangle to these hooks while a
// registry is attached (tests); the window itself attaches none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace norva {

struct WidgetRecord {
    std::string label;  // as passed to the toolkit, "##" part included
    ImGuiID id = 0;
    ImVec2 min, max;  // screen rectangle, points
    int status_flags = 0;
    ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

class WidgetRegistry {
public:
    // The widgets of the last frame, in drawing order.
    const std::vector<WidgetRecord>& widgets() const noexcept { return frame_; }
    // The first widget whose visible label (the text before "##") or full
    // label equals `label`.
    std::optional<WidgetRecord> find(std::string_view label) const;
    // Extra records for things drawn without a toolkit item (text, badges).
    void note(std::string label, ImVec2 min, ImVec2 max);

    // Hooks' side: a frame's records become visible when the frame ends.
    void begin_frame() { current_.clear(); }
    void end_frame() { frame_.swap(current_); }
    void record(WidgetRecord r) { current_.push_back(std::move(r)); }

private:
    std::vector<WidgetRecord> current_, frame_;
};

// Attaches `registry` to the current toolkit context (nullptr detaches).
void widget_registry_attach(WidgetRegistry* registry);
// The attached registry of the current context, if any.
WidgetRegistry* widget_registry();

}  // namespace norva
