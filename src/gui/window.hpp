// The window shell's interface to what it shows: the per-frame context an
// application draws with, the texture store, the window settings, and the
// entry that opens the window and runs its event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/fonts.hpp"
#include "gui/input_recorder.hpp"
#include "gui/partial_frame.hpp"
#include "gui/repaint.hpp"
#include "runtime/result.hpp"

namespace norva {

// Texture handles of the window's images (brand icon, remote screen).
using TextureId = uint64_t;

struct TextureInfo {
    TextureId id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    ImTextureID imgui_id() const { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(id)); }
};

// Creates and updates named RGBA textures: linear filtering, clamped edges,
// no mipmaps. Window thread only.
class TextureStore {
public:
    virtual ~TextureStore() = default;
    // Creates the texture `name` or replaces its pixels (width x height x 4 bytes).
    virtual TextureInfo upload(const std::string& name, uint32_t width, uint32_t height,
                               std::span<const uint8_t> rgba) = 0;
    // Frees the texture; unknown ids are ignored.
    virtual void remove(TextureId id) = 0;
    // The largest width or height a texture may have.
    virtual uint32_t max_texture_size() const = 0;
};

// The window's OpenGL texture store; needs a current OpenGL context, which
// must outlive it.
std::unique_ptr<TextureStore> make_gl_texture_store();

// What an application gets on every frame. The shell (or a test harness)
// fills it before the frame; the application sets the requests during it.
struct WindowContext {
    std::shared_ptr<WindowRepaint> repaint;
    TextureStore* textures = nullptr;
    const FontSet* fonts = nullptr;
    // Files dropped on the window since the last frame, in the order dropped.
    std::vector<std::string> dropped_files;
    // This frame's input events in order, for the remote-screen canvas.
    std::vector<RecordedEvent> events;
    // Whether the native window has keyboard focus now.
    bool focused = true;

    // Requests for the shell, made during the frame:
    // a new inner size in points (the shell keeps the window within the
    // work area of its monitor, so it may get less);
    std::optional<ImVec2> inner_size_request;
    // keep drawing at the display rate (something animates or the remote
    // screen is shown); cleared before each frame.
    bool animate = false;
    // Where the caret of the text field being edited blinks (the field), so
    // that a frame that only the blink changes redraws the field alone; set
    // after each frame.
    std::optional<ScreenArea> caret_area;
};

class WindowApp {
public:
    virtual ~WindowApp() = default;
    // Draws one frame into the toolkit's current frame.
    virtual void update(WindowContext& ctx) = 0;
};

// Builds the application once the window and its toolkit context exist; an
// error text makes the shell give up.
using AppCreator = std::function<Result<std::unique_ptr<WindowApp>, std::string>(WindowContext&)>;

// The native window's settings; sizes in logical points.
struct WindowSettings {
    std::string app_name;
    std::string title;
    float inner_width = 0, inner_height = 0;
    float min_width = 0, min_height = 0;
    std::span<const uint8_t> icon_rgba;  // icon_size x icon_size x 4 bytes
    int icon_size = 0;
    // Stops the loop after this many frames (screenshot tests); 0 = until closed.
    int max_frames = 0;
    // Called after each frame has been drawn, before it is shown, with the
    // framebuffer size (screenshot tests read the pixels there).
    std::function<void(int frame, int fb_width, int fb_height)> after_frame;
    // Tests: which frames the shell treats as drawn only for the caret's
    // blink (by their number from 1), where the caret's timing cannot be
    // waited for.
    std::function<bool(int frame)> blink_frame;
    // Tests: which frames the shell draws at 0 x 0 (by their number from 1),
    // as Windows has it for a minimised window, where the display cannot
    // minimise it.
    std::function<bool(int frame)> minimised_frame;
};

// The application's window: the name (also the application id), title, sizes
// and the built-in 64 x 64 brand image as icon.
WindowSettings norvale_window_settings();
inline constexpr float MAIN_INNER_WIDTH = 940.0f;
inline constexpr float MAIN_INNER_HEIGHT = 600.0f;
inline constexpr float VIEWER_INNER_WIDTH = 1180.0f;
inline constexpr float VIEWER_INNER_HEIGHT = 760.0f;

// Opens the window with GLFW, OpenGL 3 and the toolkit (fonts, theme, no ini
// or log files), creates the application and runs the event loop until the
// window closes. The window's size, at the start and on every request, is
// no larger than the work area of the monitor it is on. The loop sleeps
// while nothing changes and draws at the display rate while the application
// animates. An error is the toolkit's error text.
Result<void, std::string> run_window(const WindowSettings& settings, const AppCreator& create);

}  // namespace norva
