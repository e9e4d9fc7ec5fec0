// Capture conversion benchmarks at 1920x1080 and 3840x2160: the per-frame
// pixel work of the capture paths (padded BGRA rows, 10-bit and half-float
// surfaces to BGRA, the repeat of the last frame), next to a plain memcpy of
// the same frame as the physical reference.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/capture.hpp"

namespace norva {
namespace {

constexpr uint32_t SIZES[][2] = {{1920, 1080}, {3840, 2160}};

void sizes(benchmark::internal::Benchmark* b) {
    for (const auto& s : SIZES) b->Args({s[0], s[1]});
}

std::vector<uint8_t> surface(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    uint32_t x = 0x12345678;
    for (auto& byte : v) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

void BM_MemcpyFrame(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) * size_t(state.range(1)) * 4;
    const auto src = surface(bytes);
    std::vector<uint8_t> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyFrame)->Apply(sizes);

// `bpp` source bytes per pixel; rows padded by 64 bytes like a mapped texture.
void convert(benchmark::State& state, uint32_t format, size_t bpp) {
    const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    const size_t pitch = size_t{w} * bpp + 64;
    const auto src = surface(pitch * h);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (!convert_to_bgra(w, h, format, src.data(), pitch, out)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size_t{w} * h * 4));
}
void BM_ConvertBgra(benchmark::State& s) { convert(s, FORMAT_B8G8R8A8_UNORM, 4); }
void BM_ConvertR10G10B10A2(benchmark::State& s) { convert(s, FORMAT_R10G10B10A2_UNORM, 4); }
void BM_ConvertHalfFloat(benchmark::State& s) { convert(s, FORMAT_R16G16B16A16_FLOAT, 8); }
BENCHMARK(BM_ConvertBgra)->Apply(sizes);
BENCHMARK(BM_ConvertR10G10B10A2)->Apply(sizes);
BENCHMARK(BM_ConvertHalfFloat)->Apply(sizes);

// A static screen: duplication reports no change and the capturer repeats
// its last frame into the caller's buffer.
class StaticScreen final : public Duplication {
public:
    explicit StaticScreen(CapturedFrame first) : first_(std::move(first)) {}
    Acquired acquire(CapturedFrame& out) override {
        if (first_.bgra.empty()) return Acquired::NoChange;
        out = std::move(first_);
        first_ = {};
        return Acquired::NewImage;
    }

private:
    CapturedFrame first_;
};

void BM_RepeatLastFrame(benchmark::State& state) {
    MonitorInfo m;
    m.name = "M";
    m.width = uint32_t(state.range(0));
    m.height = uint32_t(state.range(1));
    m.is_primary = true;
    struct Source final : DuplicationSource {
        MonitorInfo m;
        std::unique_ptr<Duplication> open(const MonitorInfo&) override {
            return std::make_unique<StaticScreen>(
                CapturedFrame{surface(size_t{m.width} * m.height * 4), m.width, m.height});
        }
    };
    struct NoBlit final : Blitter {
        Result<void, PlatformError> blit(const MonitorInfo&, CapturedFrame&) override {
            return Err{PlatformError::capture("unused")};
        }
    };
    CaptureBackend backend;
    backend.monitors = [m]() -> Result<std::vector<MonitorInfo>, PlatformError> { return std::vector{m}; };
    auto source = std::make_unique<Source>();
    source->m = m;
    backend.duplication = std::move(source);
    backend.blitter = std::make_unique<NoBlit>();
    backend.now = [] { return std::chrono::steady_clock::now(); };
    ScreenCapturer capturer(std::move(backend));
    CapturedFrame frame;
    for (auto _ : state) {
        if (!capture_frame_into(capturer, 0, frame)) state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(frame.bgra.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.bgra.size()));
}
BENCHMARK(BM_RepeatLastFrame)->Apply(sizes);

}  // namespace
}  // namespace norva
