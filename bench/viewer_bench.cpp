// The viewer's frame application: a VideoFrame's tiles decoded (side by side,
// or on one thread) and published to the shared frame buffer, for a
// full-screen change and for 5 % of the tiles changed, at 1080p and 4K.
// The goal: a full-change 1080p Balanced frame within 10 ms on 8 cores, a
// 5 % change within 1 ms.
//
// With the window built (and a display), the window's share too: from a
// frame published in the shared frame buffer to its texture uploaded, as the
// window takes it (read lock, upload, done with the GPU's copy). The goal:
// at most 3 ms more at 1080p.

#include <memory>
#include <shared_mutex>
#include <string>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "session/frame_buffer.hpp"

#if NORVA_BENCH_WINDOW
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include "gui/window.hpp"
#endif

namespace norva {
namespace {

// A screen-like BGRA picture: flat window areas, text-like rows of short
// strokes, and a noisy photo area.
Bytes screen(uint32_t w, uint32_t h, uint32_t seed) {
    Bytes p(size_t{w} * h * 4);
    uint32_t noise = seed * 2654435761u + 7;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p[(size_t{y} * w + x) * 4];
            noise = noise * 1664525u + 1013904223u;
            if (x > w / 2 && y > h / 2) {  // photo
                px[0] = static_cast<uint8_t>(x / 8 + (noise >> 28));
                px[1] = static_cast<uint8_t>(y / 8 + (noise >> 29));
                px[2] = static_cast<uint8_t>((x + y) / 16 + seed);
            } else if (y % 18 < 12 && (x / 7 + y / 18 + seed) % 5 < 3 && (noise >> 30) != 0) {  // text
                px[0] = px[1] = px[2] = 30;
            } else {  // window
                px[0] = 240, px[1] = 238, px[2] = static_cast<uint8_t>(235 + seed % 8);
            }
            px[3] = 255;
        }
    }
    return p;
}

struct Size {
    const char* name;
    uint32_t w, h;
};

void bench_apply(benchmark::State& state, Size s, bool full, unsigned threads) {
    const Bytes first = screen(s.w, s.h, 1);
    Bytes second = first;
    if (full) {
        second = screen(s.w, s.h, 2);
    } else {
        // One tile in twenty gets a changed pixel.
        const uint32_t cols = (s.w + TILE_SIZE - 1) / TILE_SIZE, rows = (s.h + TILE_SIZE - 1) / TILE_SIZE;
        for (uint32_t i = 0; i < cols * rows; i += 20) {
            const uint32_t x = (i % cols) * TILE_SIZE, y = (i / cols) * TILE_SIZE;
            second[(size_t{y} * s.w + x) * 4] ^= 0xff;
        }
    }
    TileEncoder encoder;
    const auto base = encoder.encode(std::nullopt, first, s.w, s.h, QualityPreset::Balanced).value();
    const auto change =
        encoder.encode(std::span<const uint8_t>(first), second, s.w, s.h, QualityPreset::Balanced).value();
    const msg::VideoFrame base_frame{0, s.w, s.h, 1, base};
    const msg::VideoFrame frame{0, s.w, s.h, 2, change};
    FrameApplier applier(threads);
    FrameBuffer shared;
    if (!applier.apply(base_frame, FrameBound{}, shared)) {
        state.SkipWithError("base frame");
        return;
    }
    for (auto _ : state) {
        auto r = applier.apply(frame, FrameBound{}, shared);
        if (!r) {
            state.SkipWithError(display(r.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(shared.pixels.data());
    }
    state.counters["tiles"] = static_cast<double>(change.size());
    state.counters["threads"] = threads;
}

#if NORVA_BENCH_WINDOW
// A hidden window whose OpenGL context is current while the benchmarks run.
struct HiddenGlWindow {
    GLFWwindow* window = nullptr;
    HiddenGlWindow() {
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        window = glfwCreateWindow(64, 64, "norva bench", nullptr, nullptr);
        if (window != nullptr) glfwMakeContextCurrent(window);
    }
    ~HiddenGlWindow() {
        if (window != nullptr) glfwDestroyWindow(window);
        glfwTerminate();
    }
};

void bench_upload(benchmark::State& state, Size s, TextureStore& textures) {
    const Bytes first = screen(s.w, s.h, 1), second = screen(s.w, s.h, 2);
    TileEncoder encoder;
    const auto base = encoder.encode(std::nullopt, first, s.w, s.h, QualityPreset::Balanced).value();
    const auto change =
        encoder.encode(std::span<const uint8_t>(first), second, s.w, s.h, QualityPreset::Balanced).value();
    FrameApplier applier;
    FrameBuffer shared;
    if (!applier.apply(msg::VideoFrame{0, s.w, s.h, 1, base}, FrameBound{}, shared) ||
        !applier.apply(msg::VideoFrame{0, s.w, s.h, 2, change}, FrameBound{}, shared)) {
        state.SkipWithError("frames");
        return;
    }
    const std::string name = std::string("remote_desktop_frame_") + s.name;
    for (auto _ : state) {
        {
            std::shared_lock lk(shared.mu);
            textures.upload(name, shared.width, shared.height, shared.pixels);
        }
        shared.frame_seen();
        glFinish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.w * s.h * 4);
}
#endif

void register_all() {
    for (Size s : {Size{"1080p", 1920, 1080}, Size{"4k", 3840, 2160}}) {
        for (bool full : {true, false}) {
            for (unsigned threads : {1u, 8u}) {
                benchmark::RegisterBenchmark(
                    fmt::format("apply/{}/Balanced/{}/threads:{}", s.name, full ? "full" : "5pct", threads).c_str(),
                    [=](benchmark::State& st) { bench_apply(st, s, full, threads); })
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace
}  // namespace norva

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    norva::register_all();
#if NORVA_BENCH_WINDOW
    norva::HiddenGlWindow gl;
    std::unique_ptr<norva::TextureStore> textures;
    if (gl.window != nullptr) {
        textures = norva::make_gl_texture_store();
        for (norva::Size s : {norva::Size{"1080p", 1920, 1080}, norva::Size{"4k", 3840, 2160}})
            benchmark::RegisterBenchmark(fmt::format("upload/{}/full", s.name).c_str(),
                                         [s, t = textures.get()](benchmark::State& st) { norva::bench_upload(st, s, *t); })
                ->Unit(benchmark::kMillisecond);
    } else {
        fmt::print(stderr, "no OpenGL window (DISPLAY unset?): the texture upload is not measured\n");
    }
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
