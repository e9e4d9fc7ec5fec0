// Screenshots of the real window shell: runs it for a few frames under the
// test display, reads the last frame's pixels and writes them as a PNG image
// into the build tree (the last run's images stay there to be looked at).
// Tests probe pixels at widget rectangles instead of comparing whole images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/palette.hpp"
#include "gui/widget_registry.hpp"
#include "gui/window.hpp"

namespace norva::test {

struct Image {
    int width = 0, height = 0;
    float scale = 1.0f;          // pixels per point
    std::vector<uint8_t> rgb;    // rows top-down
    Rgb at(float x_points, float y_points) const;
};

// Skips the test, saying why, where the shell could not open a window.
#define SKIP_WITHOUT_WINDOW(shot) \
    if (!(shot).ran) GTEST_SKIP() << "[ NOTE ] window screenshots not taken: " << (shot).skip_reason

struct Shot {
    bool ran = false;
    std::string skip_reason;   // why the shell could not run here
    Image image;
    std::vector<WidgetRecord> widgets;  // of the last frame
    const WidgetRecord* find(const std::string& label) const;
};

// Opens the window with `settings` (frame count and pixel reading are set
// here), runs `draw` for `frames` frames and keeps the last one as `name`.png.
Shot take_screenshot(const std::string& name, WindowSettings settings, int frames,
                     std::function<void(WindowContext&)> draw);
// The same with an application made by `create`, as the window mode makes it.
Shot take_app_screenshot(const std::string& name, WindowSettings settings, int frames, const AppCreator& create);

// Whether two colours are within `tolerance` in every channel.
bool close_to(Rgb a, Rgb b, int tolerance = 2);
std::string to_string(Rgb c);

}  // namespace norva::test
