// Setting up the toolkit context the same way for the window and for tests:
// no ini or log files, the dark theme, the fonts and the widget kit; and
// what every frame does before and after the application draws.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "gui/fonts.hpp"
#include "gui/widgets.hpp"
#include "gui/window.hpp"

namespace norva {

// Configures the current toolkit context. `fonts` and `kit` must outlive it.
void setup_toolkit(FontSet& fonts, KitContext& kit, const std::optional<std::filesystem::path>& fonts_dir,
                   float scale);

// Before the application draws (after the toolkit's NewFrame): the kit's and
// the registry's per-frame state, and the context's per-frame requests.
void frame_prologue(WindowContext& ctx);
// After it drew (before Render): turns the kit's flags into the context's
// requests (animate; one more frame while a measured size settles or after
// a frame that took input, or while input waits; a repaint when the caret
// of the text field being edited next blinks).
void frame_epilogue(WindowContext& ctx);

// After a text field (ImGui::InputText and kin): while it is being edited,
// notes it as where the caret blinks, for WindowContext::caret_area.
void note_text_field();

// How long until a text caret whose blink clock stands at `blink_clock`
// seconds next shows or hides, a moment past the change; none when carets
// do not blink. The toolkit's caret stays shown while the clock is at or
// below 0 (it is set back to -0.3 on every edit), then shows for the first
// 0.8 s of every 1.2 s.
std::optional<std::chrono::nanoseconds> caret_blink_delay(float blink_clock, bool blinks);

// The context of the frame being drawn (between the prologue and the
// epilogue); none outside a frame.
WindowContext* frame_context();

}  // namespace norva
