// The native window: GLFW with an OpenGL 3 context and the toolkit's GLFW and
// OpenGL 3 backends. The toolkit works in logical points: the display's
// content scale is applied once, here, to the window size, the mouse
// position and the glyph rasterisation.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#if defined(_WIN32)
#include <windows.h>
#endif
#include <GL/gl.h>

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "gui/brand_icon.hpp"
#include "gui/theme.hpp"
#include "gui/toolkit.hpp"
#include "gui/window.hpp"
#include "gui/window_placement.hpp"
#include "platform/libraries.hpp"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace norva {

namespace {

std::mutex g_error_mu;
std::string g_last_error;

void on_glfw_error(int code, const char* text) {
    std::lock_guard lk(g_error_mu);
    g_last_error = text ? text : ("GLFW error " + std::to_string(code));
}

std::string last_glfw_error(const char* what) {
    std::lock_guard lk(g_error_mu);
    return g_last_error.empty() ? std::string(what) : std::string(what) + ": " + g_last_error;
}

class GlTextureStore final : public TextureStore {
public:
    ~GlTextureStore() override {
        for (auto& [name, t] : by_name_) {
            GLuint id = static_cast<GLuint>(t.id);
            glDeleteTextures(1, &id);
        }
    }

    TextureInfo upload(const std::string& name, uint32_t w, uint32_t h, std::span<const uint8_t> rgba) override {
        auto it = by_name_.find(name);
        GLuint id = 0;
        if (it == by_name_.end()) {
            glGenTextures(1, &id);
            glBindTexture(GL_TEXTURE_2D, id);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        } else {
            id = static_cast<GLuint>(it->second.id);
            glBindTexture(GL_TEXTURE_2D, id);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (it != by_name_.end() && it->second.width == w && it->second.height == h) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                            GL_UNSIGNED_BYTE, rgba.data());
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, rgba.data());
        }
        TextureInfo info{id, w, h};
        by_name_[name] = info;
        return info;
    }

    uint32_t max_texture_size() const override {
        GLint size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
        return size > 0 ? static_cast<uint32_t>(size) : 0;
    }

    void remove(TextureId id) override {
        for (auto it = by_name_.begin(); it != by_name_.end(); ++it) {
            if (it->second.id != id) continue;
            GLuint gl = static_cast<GLuint>(id);
            glDeleteTextures(1, &gl);
            by_name_.erase(it);
            return;
        }
    }

private:
    std::map<std::string, TextureInfo> by_name_;
};

// Everything the callbacks need, reached through the window's user pointer.
struct Shell {
    GLFWwindow* window = nullptr;
    float scale = 1.0f;
    InputRecorder recorder{[] () -> std::optional<std::string> {
        const char* text = ImGui::GetClipboardText();
        if (text == nullptr) return std::nullopt;
        return std::string(text);
    }};
    std::vector<std::string> dropped;
    bool input = false;  // an event arrived since the last frame
};

Shell* shell_of(GLFWwindow* w) { return static_cast<Shell*>(glfwGetWindowUserPointer(w)); }

KeyMods mods_of(int mods) {
    return KeyMods{(mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_SHIFT) != 0,
                   (mods & GLFW_MOD_SUPER) != 0};
}

void install_callbacks(GLFWwindow* w) {
    glfwSetWindowFocusCallback(w, [](GLFWwindow* w, int focused) {
        shell_of(w)->input = true;
        shell_of(w)->recorder.on_focus(focused != 0);
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* w, int entered) {
        shell_of(w)->input = true;
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    });
    glfwSetCursorPosCallback(w, [](GLFWwindow* w, double x, double y) {
        Shell* s = shell_of(w);
        s->input = true;
        const double px = x / s->scale, py = y / s->scale;
        s->recorder.on_pointer(static_cast<float>(px), static_cast<float>(py));
        ImGui_ImplGlfw_CursorPosCallback(w, px, py);
    });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* w, int button, int action, int mods) {
        shell_of(w)->input = true;
        static constexpr recorded::Button BUTTONS[] = {recorded::Button::Primary, recorded::Button::Secondary,
                                                       recorded::Button::Middle, recorded::Button::Extra1,
                                                       recorded::Button::Extra2};
        if (button >= 0 && button < 5) shell_of(w)->recorder.on_button(BUTTONS[button], action == GLFW_PRESS);
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
    });
    glfwSetScrollCallback(w, [](GLFWwindow* w, double dx, double dy) {
        shell_of(w)->input = true;
        shell_of(w)->recorder.on_wheel(static_cast<float>(dx), static_cast<float>(dy));
        ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
    });
    glfwSetKeyCallback(w, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        shell_of(w)->input = true;
        const KeyNames layout = [key, scancode](int k) -> const char* {
            if (k == GLFW_KEY_SPACE) return nullptr;
            return glfwGetKeyName(k, k == key ? scancode : 0);
        };
        shell_of(w)->recorder.on_key(recorded_key(key, layout), action != GLFW_RELEASE, mods_of(mods));
        ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    });
    glfwSetCharCallback(w, [](GLFWwindow* w, unsigned int c) {
        shell_of(w)->input = true;
        shell_of(w)->recorder.on_char(static_cast<char32_t>(c));
        ImGui_ImplGlfw_CharCallback(w, c);
    });
    glfwSetDropCallback(w, [](GLFWwindow* w, int count, const char** paths) {
        shell_of(w)->input = true;
        for (int i = 0; i < count; ++i) shell_of(w)->dropped.emplace_back(paths[i] ? paths[i] : "");
    });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow* w) { shell_of(w)->input = true; });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow* w, int, int) { shell_of(w)->input = true; });
}

// The game-controller libraries GLFW may load on Windows.
constexpr const char* GAME_CONTROLLER_LIBRARIES[] = {"dinput8.dll",   "xinput1_4.dll", "xinput1_3.dll",
                                                     "xinput9_1_0.dll", "xinput1_2.dll", "xinput1_1.dll"};

// The picture of the last frame, kept in an offscreen framebuffer that a
// frame is drawn into and then copied to the window, so that the next frame
// may redraw a part of it alone. Without framebuffer objects (a context that
// lacks them) frames go straight to the window and are always drawn whole.
class FrameCache {
public:
    FrameCache() {
        gen_ = load<GenFn>("glGenFramebuffers");
        delete_ = load<GenFn>("glDeleteFramebuffers");
        bind_ = load<BindFn>("glBindFramebuffer");
        attach_ = load<AttachFn>("glFramebufferTexture2D");
        status_ = load<StatusFn>("glCheckFramebufferStatus");
        blit_ = load<BlitFn>("glBlitFramebuffer");
    }
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
    ~FrameCache() { drop(); }

    // Whether the kept picture holds the last frame drawn, at `width` x
    // `height`.
    bool holds_last_frame(int width, int height) const {
        return drawn_ && width == width_ && height == height_;
    }

    // Directs this frame's drawing into the kept picture when `keep` (made
    // anew at `width` x `height`, at least a pixel each, when its size
    // changed), else straight to the window: true when it goes into the
    // kept picture.
    bool begin(int width, int height, bool keep) {
        drawn_ = false;
        if (!keep || !usable()) return false;
        if (fbo_ == 0 || width != width_ || height != height_) {
            drop();
            if (!make(width, height)) {
                drop();
                broken_ = true;  // draw straight to the window from now on
                return false;
            }
        }
        bind_(GL_FRAMEBUFFER_ID, fbo_);
        drawn_ = true;
        return true;
    }

    // Copies this frame's picture to the window's back buffer (a no-op when
    // it went straight there) and leaves the window's framebuffer bound.
    void present() {
        if (!drawn_) return;
        bind_(GL_READ_FRAMEBUFFER_ID, fbo_);
        bind_(GL_DRAW_FRAMEBUFFER_ID, 0);
        blit_(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        bind_(GL_FRAMEBUFFER_ID, 0);
    }

private:
    using GenFn = void(APIENTRY*)(GLsizei, GLuint*);
    using BindFn = void(APIENTRY*)(GLenum, GLuint);
    using AttachFn = void(APIENTRY*)(GLenum, GLenum, GLenum, GLuint, GLint);
    using StatusFn = GLenum(APIENTRY*)(GLenum);
    using BlitFn = void(APIENTRY*)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum);
    static constexpr GLenum GL_FRAMEBUFFER_ID = 0x8D40;
    static constexpr GLenum GL_READ_FRAMEBUFFER_ID = 0x8CA8;
    static constexpr GLenum GL_DRAW_FRAMEBUFFER_ID = 0x8CA9;
    static constexpr GLenum GL_COLOR_ATTACHMENT0_ID = 0x8CE0;
    static constexpr GLenum GL_FRAMEBUFFER_COMPLETE_ID = 0x8CD5;
    static constexpr GLint GL_RGBA8_ID = 0x8058;

    template <class F>
    static F load(const char* name) {
        return reinterpret_cast<F>(glfwGetProcAddress(name));
    }
    bool usable() const { return !broken_ && gen_ && delete_ && bind_ && attach_ && status_ && blit_; }

    bool make(int width, int height) {
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8_ID, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gen_(1, &fbo_);
        bind_(GL_FRAMEBUFFER_ID, fbo_);
        attach_(GL_FRAMEBUFFER_ID, GL_COLOR_ATTACHMENT0_ID, GL_TEXTURE_2D, texture_, 0);
        const bool complete = status_(GL_FRAMEBUFFER_ID) == GL_FRAMEBUFFER_COMPLETE_ID;
        bind_(GL_FRAMEBUFFER_ID, 0);
        width_ = width;
        height_ = height;
        return complete;
    }

    void drop() {
        if (fbo_ != 0 && delete_) delete_(1, &fbo_);
        if (texture_ != 0) glDeleteTextures(1, &texture_);
        fbo_ = 0;
        texture_ = 0;
        width_ = height_ = 0;
    }

    GenFn gen_ = nullptr;
    GenFn delete_ = nullptr;
    BindFn bind_ = nullptr;
    AttachFn attach_ = nullptr;
    StatusFn status_ = nullptr;
    BlitFn blit_ = nullptr;
    GLuint fbo_ = 0;
    GLuint texture_ = 0;
    int width_ = 0, height_ = 0;
    bool drawn_ = false;  // the last frame went into the kept picture
    bool broken_ = false;
};

// Clears the frame, or only the box `part` of it.
void clear_frame(Rgb colour, const std::optional<PixelBox>& part) {
    glClearColor(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, 1.0f);
    if (part) {
        glEnable(GL_SCISSOR_TEST);
        glScissor(part->x, part->y, part->w, part->h);
    }
    glClear(GL_COLOR_BUFFER_BIT);
    if (part) glDisable(GL_SCISSOR_TEST);
}

// How long the loop may sleep: until the next delayed repaint, or at most a
// display frame while animating.
std::optional<double> sleep_limit(const WindowRepaint& repaint, bool animating) {
    using namespace std::chrono;
    std::optional<double> limit;
    if (animating) limit = 1.0 / 60.0;
    if (auto d = repaint.next_deadline()) {
        const double until = duration<double>(*d - WindowRepaint::Clock::now()).count();
        limit = std::max(0.0, limit ? std::min(*limit, until) : until);
    }
    return limit;
}

// Gives the window the inner size `points` asks for, within the work area
// of the monitor it is on, and moves it inside that work area if needed.
void place_on_desktop(GLFWwindow* window, ImVec2 points, ImVec2 minimum, float scale) {
    DesktopRect now;
    glfwGetWindowPos(window, &now.x, &now.y);
    glfwGetWindowSize(window, &now.width, &now.height);
    FrameExtents frame;
    glfwGetWindowFrameSize(window, &frame.left, &frame.top, &frame.right, &frame.bottom);
    std::vector<DesktopRect> work_areas;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        DesktopRect a;
        glfwGetMonitorWorkarea(monitors[i], &a.x, &a.y, &a.width, &a.height);
        if (a.width > 0 && a.height > 0) work_areas.push_back(a);
    }
    const DesktopRect placed = place_window(points, minimum, scale, now, frame, work_areas);
    if (placed.width != now.width || placed.height != now.height)
        glfwSetWindowSize(window, placed.width, placed.height);
    if (placed.x != now.x || placed.y != now.y) glfwSetWindowPos(window, placed.x, placed.y);
}

}  // namespace

std::unique_ptr<TextureStore> make_gl_texture_store() { return std::make_unique<GlTextureStore>(); }

WindowSettings norvale_window_settings() {
    WindowSettings s;
    s.app_name = "Norvale";
    s.title = "Norvale \xE2\x80\x94 Remote Desktop";
    s.inner_width = MAIN_INNER_WIDTH;
    s.inner_height = MAIN_INNER_HEIGHT;
    s.min_width = 820;
    s.min_height = 520;
    s.icon_rgba = brand_icon_rgba();
    s.icon_size = BRAND_ICON_SIZE;
    return s;
}

Result<void, std::string> run_window(const WindowSettings& settings, const AppCreator& create) {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return Err{last_glfw_error("cannot initialise GLFW")};
    // GLFW loads the game-controller libraries as it starts and frees them as
    // it ends. Such a library may still run a thread of its own by then (Wine's
    // XInput does), which would go on in freed code; they stay for the process.
    keep_loaded_libraries(GAME_CONTROLLER_LIBRARIES);
    struct Terminate {
        ~Terminate() { glfwTerminate(); }
    } terminate;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, settings.app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, settings.app_name.c_str());
    GLFWwindow* window = glfwCreateWindow(static_cast<int>(settings.inner_width),
                                          static_cast<int>(settings.inner_height), settings.title.c_str(), nullptr,
                                          nullptr);
    if (window == nullptr) return Err{last_glfw_error("cannot create the window")};
    struct Destroy {
        GLFWwindow* w;
        ~Destroy() { glfwDestroyWindow(w); }
    } destroy{window};

    Shell shell;
    shell.window = window;
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(window, &sx, &sy);
    shell.scale = sx > 0 ? sx : 1.0f;
    glfwSetWindowUserPointer(window, &shell);
    glfwSetWindowSizeLimits(window, static_cast<int>(settings.min_width * shell.scale),
                            static_cast<int>(settings.min_height * shell.scale), GLFW_DONT_CARE, GLFW_DONT_CARE);
    const ImVec2 min_size(settings.min_width, settings.min_height);
    place_on_desktop(window, ImVec2(settings.inner_width, settings.inner_height), min_size, shell.scale);
    if (settings.icon_size > 0 &&
        settings.icon_rgba.size() == static_cast<size_t>(settings.icon_size * settings.icon_size * 4)) {
        GLFWimage icon{settings.icon_size, settings.icon_size, const_cast<unsigned char*>(settings.icon_rgba.data())};
        glfwSetWindowIcon(window, 1, &icon);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    // The window's own toolkit context, current while the window runs. A
    // context the caller has (a test's headless harness, say) is left as it
    // was and is current again afterwards: the toolkit would otherwise keep
    // this run's fonts, kit and backends in it, long after they are gone.
    ImGuiContext* const callers = ImGui::GetCurrentContext();
    ImGuiContext* const imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui);
    struct DestroyContext {
        ImGuiContext* c;
        ImGuiContext* callers;
        ~DestroyContext() {
            ImGui::DestroyContext(c);
            ImGui::SetCurrentContext(callers);
        }
    } destroy_context{imgui, callers};
    ImGuiIO& io = ImGui::GetIO();
    FontSet fonts;
    KitContext kit;
    setup_toolkit(fonts, kit, windows_fonts_dir(std::getenv("WINDIR")), shell.scale);

    if (!ImGui_ImplGlfw_InitForOpenGL(window, false)) return Err{std::string("cannot attach the toolkit to the window")};
    struct ShutdownGlfw {
        ~ShutdownGlfw() { ImGui_ImplGlfw_Shutdown(); }
    } shutdown_glfw;
    install_callbacks(window);
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return Err{std::string("cannot initialise OpenGL 3 rendering")};
    struct ShutdownGl {
        ~ShutdownGl() { ImGui_ImplOpenGL3_Shutdown(); }
    } shutdown_gl;

    auto repaint = std::make_shared<WindowRepaint>();
    repaint->set_waker([] { glfwPostEmptyEvent(); });
    struct ClearWaker {
        WindowRepaint& r;
        ~ClearWaker() { r.set_waker({}); }
    } clear_waker{*repaint};
    GlTextureStore textures;
    WindowContext ctx;
    ctx.repaint = repaint;
    ctx.textures = &textures;
    ctx.fonts = &fonts;

    auto created = create(ctx);
    if (!created) return Err{std::move(created).error()};
    std::unique_ptr<WindowApp> app = std::move(created).value();

    int frames_wanted = 2;  // the toolkit settles its layout over two frames
    bool animating = false;
    int frame_no = 0;
    const Rgb clear = dark_theme().panel_fill;
    FrameCache cache;
    std::optional<ScreenArea> last_caret_area;
    while (!glfwWindowShouldClose(window)) {
        if (frames_wanted > 0 || settings.max_frames > 0) {
            glfwPollEvents();
        } else if (auto limit = sleep_limit(*repaint, animating)) {
            glfwWaitEventsTimeout(std::max(*limit, 0.001));
        } else {
            glfwWaitEvents();
        }
        const WindowRepaint::Due due = repaint->take_due_for(WindowRepaint::Clock::now());
        FrameFacts facts;
        facts.blink_only = settings.blink_frame ? settings.blink_frame(frame_no + 1)
                                                : due == WindowRepaint::Due::CaretBlink && frames_wanted == 0 &&
                                                      !shell.input && !animating && settings.max_frames == 0;
        if (shell.input) frames_wanted = std::max(frames_wanted, 2);  // one more to settle after input
        shell.input = false;
        if (due != WindowRepaint::Due::Nothing) frames_wanted = std::max(frames_wanted, 1);
        if (animating || settings.max_frames > 0) frames_wanted = std::max(frames_wanted, 1);
        if (frames_wanted == 0) continue;
        --frames_wanted;

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        int ww = 0, wh = 0, fw = 0, fh = 0;
        glfwGetWindowSize(window, &ww, &wh);
        glfwGetFramebufferSize(window, &fw, &fh);
        if (settings.minimised_frame && settings.minimised_frame(frame_no + 1)) ww = wh = fw = fh = 0;
        io.DisplaySize = ImVec2(ww / shell.scale, wh / shell.scale);
        if (ww > 0 && wh > 0) io.DisplayFramebufferScale = ImVec2(fw / io.DisplaySize.x, fh / io.DisplaySize.y);
        ImGui::NewFrame();
        frame_prologue(ctx);

        ctx.dropped_files = std::move(shell.dropped);
        shell.dropped.clear();
        ctx.events = shell.recorder.take();
        ctx.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
        app->update(ctx);
        frame_epilogue(ctx);

        ImGui::Render();
        ImDrawData* draw_data = ImGui::GetDrawData();
        facts.last_frame_kept = cache.holds_last_frame(fw, fh);
        facts.size_request = ctx.inner_size_request.has_value();
        facts.caret_area = ctx.caret_area;
        facts.last_caret_area = last_caret_area;
        facts.no_pixels = fw <= 0 || fh <= 0;
        last_caret_area = ctx.caret_area;
        const FramePlan plan = plan_frame(facts);
        std::optional<PixelBox> redrawn;
        if (cache.begin(fw, fh, plan.keep) && plan.alone) redrawn = clip_draw_data(*draw_data, *plan.alone);
        glViewport(0, 0, fw, fh);
        clear_frame(clear, redrawn);
        ImGui_ImplOpenGL3_RenderDrawData(draw_data);
        cache.present();
        ++frame_no;
        if (settings.after_frame) settings.after_frame(frame_no, fw, fh);
        glfwSwapBuffers(window);
        animating = ctx.animate;
        if (ctx.inner_size_request) place_on_desktop(window, *ctx.inner_size_request, min_size, shell.scale);
        if (settings.max_frames > 0 && frame_no >= settings.max_frames) break;
    }
    // The application (and with it its runtime and tasks) goes before the
    // toolkit and the window.
    app.reset();
    return Ok{};
}

}  // namespace norva
