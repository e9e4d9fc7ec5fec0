/*
 * Runs the window shell for a set number of frames, and after the last one reads the framebuffer
 * back through OpenGL into a top-down RGB Image, along with the widget rectangles the registry
 * recorded in that frame. take_screenshot wraps a plain draw function in DrawApp so that both
 * entry points share take_app_screenshot. The image is saved as a PNG built by hand: raw
 * scanlines, each with a zero filter byte, wrapped in stored deflate blocks with an Adler-32
 * trailer, in chunks that carry a CRC-32. With no X display, or when the window cannot open, the
 * Shot holds a skip_reason instead.
 */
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

// Points become pixels through the scale and are clamped to the image edge, so a probe just
// outside reads the border pixel; with scale 2, x = 10.4 reads column 20.
Rgb Image::at(float x, float y) const {
    const int px = std::clamp(static_cast<int>(x * scale), 0, width - 1);
    const int py = std::clamp(static_cast<int>(y * scale), 0, height - 1);
    const uint8_t* p = &rgb[(static_cast<size_t>(py) * width + px) * 3];
    return Rgb{p[0], p[1], p[2]};
}

// Returns the first record with that label, or null when none matches.
const WidgetRecord* Shot::find(const std::string& label) const {
    for (const auto& w : widgets)
        if (w.label == label) return &w;
    return nullptr;
}

// Every channel must be within t; with t = 2, (10, 20, 30) against (12, 18, 33) fails on blue
// alone.
bool close_to(Rgb a, Rgb b, int t) {
    return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
}

std::string to_string(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

namespace {

// Where screenshots go: NORVA_SCREENSHOT_DIR (ctest sets it to the build
// tree's tests/screenshots), else "screenshots" in the current folder.
std::filesystem::path screenshot_dir() {
    const char* dir = std::getenv("NORVA_SCREENSHOT_DIR");
    return (dir && *dir) ? std::filesystem::path(dir) : std::filesystem::path("screenshots");
}

class DrawApp final : public WindowApp {
public:
    explicit DrawApp(std::function<void(WindowContext&)> draw) : draw_(std::move(draw)) {}
    void update(WindowContext& ctx) override { draw_(ctx); }

private:
    std::function<void(WindowContext&)> draw_;
};

// PNG chunks carry a CRC-32 (ISO 3309) of their type and data.
uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
    // Reflected CRC with the standard polynomial. The mask 0u - (crc & 1) is all ones when the low
    // bit is set, so the polynomial is applied without a branch.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The big-endian length counts only the data, while the CRC covers the type and the data together.
void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, crc32(body.data(), body.size()));
}

// An RGB image as a PNG file with stored (uncompressed) deflate blocks:
// large, but needs no compression library and opens in any viewer.
void write_png(const std::filesystem::path& path, const Image& img) {
    std::vector<uint8_t> raw;
    // Each row is one filter byte plus width * 3 colour bytes, so a 100 x 100 image gives 30100
    // bytes.
    raw.reserve(static_cast<size_t>(img.height) * (img.width * 3 + 1));
    for (int y = 0; y < img.height; ++y) {
        raw.push_back(0);  // no filter
        const auto* row = &img.rgb[static_cast<size_t>(y) * img.width * 3];
        raw.insert(raw.end(), row, row + static_cast<size_t>(img.width) * 3);
    }
    // A zlib header for deflate with no preset dictionary; 0x7801 is divisible by 31, as its check
    // requires.
    std::vector<uint8_t> z{0x78, 0x01};
    // Adler-32 of the uncompressed rows, appended big-endian after the last block.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes. The off == 0 term, with the break below, emits a
    // single empty final block when raw is empty. Each header is a final flag byte, then LEN and
    // its complement NLEN, both little-endian; 30100 bytes fit in one final block.
    for (size_t off = 0; off < raw.size() || off == 0; off += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - off);
        z.push_back(off + n >= raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(off),
                 raw.begin() + static_cast<std::ptrdiff_t>(off + n));
        if (raw.empty()) break;
    }
    put_be32(z, (b << 16) | a);
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, static_cast<uint32_t>(img.width));
    put_be32(ihdr, static_cast<uint32_t>(img.height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

}  // namespace

Shot take_screenshot(const std::string& name, WindowSettings settings, int frames,
                     std::function<void(WindowContext&)> draw) {
    // The creator captures draw by reference, which holds because the window runs and ends before
    // take_app_screenshot returns.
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
        // Earlier frames return at once, so only frame number `frames` is read.
        if (frame != frames) return;
        Image img;
        img.width = fw;
        img.height = fh;
        img.scale = ImGui::GetIO().DisplayFramebufferScale.x;
        std::vector<uint8_t> rgba(static_cast<size_t>(fw) * fh * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        img.rgb.resize(static_cast<size_t>(fw) * fh * 3);
        // Output row y takes source row fh - 1 - y, and the alpha byte is dropped.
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
    // If the run ended before frame `frames`, width stays 0 and no PNG is written.
    shot.ran = shot.image.width > 0;
    if (shot.ran) write_png(screenshot_dir() / (name + ".png"), shot.image);
    return shot;
}

}  // namespace norva::test
