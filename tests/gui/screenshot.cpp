#include "gui/screenshot.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#if defined(_WIN32)
#include <windows.h>
#endif
#include <GL/gl.h>

#include <fmt/format.h>

namespace norva::test {

Rgb Image::at(float x, float y) const {
    const int px = std::clamp(static_cast<int>(x * scale), 0, width - 1);
    const int py = std::clamp(static_cast<int>(y * scale), 0, height - 1);
    const uint8_t* p = &rgb[(static_cast<size_t>(py) * width + px) * 3];
    return Rgb{p[0], p[1], p[2]};
}

const WidgetRecord* Shot::find(const std::string& label) const {
    for (const auto& w : widgets)
        if (w.label == label) return &w;
    return nullptr;
}

bool close_to(Rgb a, Rgb b, int t) {
    return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
}

std::string to_string(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

namespace {

class DrawApp final : public WindowApp {
public:
    explicit DrawApp(std::function<void(WindowContext&)> draw) : draw_(std::move(draw)) {}
    void update(WindowContext& ctx) override { draw_(ctx); }

private:
    std::function<void(WindowContext&)> draw_;
};

void write_ppm(const std::filesystem::path& path, const Image& img) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << img.width << " " << img.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
}

}  // namespace

Shot take_screenshot(const std::string& name, WindowSettings settings, int frames,
                     std::function<void(WindowContext&)> draw) {
    return take_app_screenshot(name, std::move(settings), frames,
                           [&](WindowContext&) -> Result<std::unique_ptr<WindowApp>, std::string> {
                               return std::unique_ptr<WindowApp>(std::make_unique<DrawApp>(draw));
                           });
}

Shot take_app_screenshot(const std::string& name, WindowSettings settings, int frames, const AppCreator& create) {
    Shot shot;
#ifndef _WIN32
    if (std::getenv("DISPLAY") == nullptr) {
        shot.skip_reason = "no X display (the tests run the shell under Xvfb)";
        return shot;
    }
#endif
    WidgetRegistry registry;
    settings.max_frames = frames;
    settings.after_frame = [&](int frame, int fw, int fh) {
        if (frame != frames) return;
        Image img;
        img.width = fw;
        img.height = fh;
        img.scale = ImGui::GetIO().DisplayFramebufferScale.x;
        std::vector<uint8_t> rgba(static_cast<size_t>(fw) * fh * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        img.rgb.resize(static_cast<size_t>(fw) * fh * 3);
        for (int y = 0; y < fh; ++y)  // OpenGL's rows are bottom-up
            for (int x = 0; x < fw; ++x)
                for (int c = 0; c < 3; ++c)
                    img.rgb[(static_cast<size_t>(y) * fw + x) * 3 + c] =
                        rgba[(static_cast<size_t>(fh - 1 - y) * fw + x) * 4 + c];
        shot.image = std::move(img);
        shot.widgets = registry.widgets();
    };
    auto result = run_window(settings, [&](WindowContext& ctx) -> Result<std::unique_ptr<WindowApp>, std::string> {
        widget_registry_attach(&registry);
        return create(ctx);
    });
    if (!result) {
        shot.skip_reason = "the window could not be opened: " + result.error();
        return shot;
    }
    shot.ran = shot.image.width > 0;
    if (shot.ran) write_ppm(std::filesystem::path(NORVA_SCREENSHOT_DIR) / (name + ".ppm"), shot.image);
    return shot;
}

}  // namespace norva::test
