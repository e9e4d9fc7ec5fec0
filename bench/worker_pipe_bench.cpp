// Frames through the worker pipe: a capture request answered with a whole
// BGRA frame at 1920x1080 and 3840x2160, forwarded by a worker bridge to a
// session worker (run on a thread of this process over the same pipe the
// service uses, on a synthetic desktop), next to the local desktop's own
// capture of the screen in the same run; and the time an input injection
// takes through the bridge while another thread streams frames.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "control/process_signals.hpp"
#include "control/session_worker.hpp"
#include "control/worker_bridge.hpp"
#include "control/worker_desktop.hpp"
#include "platform/desktop_session.hpp"

namespace norva {
namespace {

// A desktop of one monitor whose capture copies a prepared picture.
class PictureCapture final : public DesktopCapture {
public:
    // Fills the picture with 0x80 bytes, four per pixel; 1920x1080 gives 8,294,400 bytes. The
    // size_t{w} widens the product before it is multiplied.
    PictureCapture(uint32_t w, uint32_t h) : monitor_{0, "BENCH", 0, 0, w, h, 100, true} {
        picture_.width = w;
        picture_.height = h;
        picture_.bgra.assign(size_t{w} * h * 4, 0x80);
    }
    Result<std::vector<MonitorInfo>, PlatformError> list_monitors() override { return std::vector{monitor_}; }
    // Ignores the monitor index and copies the whole prepared picture on every call. The resize
    // reuses the buffer's capacity when the size repeats, so the worker's cost per request is one
    // full-frame memcpy.
    Result<void, PlatformError> capture_frame(size_t, CapturedFrame& out) override {
        out.width = picture_.width;
        out.height = picture_.height;
        out.bgra.resize(picture_.bgra.size());
        std::memcpy(out.bgra.data(), picture_.bgra.data(), picture_.bgra.size());
        return Ok{};
    }

private:
    MonitorInfo monitor_;
    CapturedFrame picture_;
};

// Every call succeeds and does nothing, so an injection measures only the trip through the bridge
// and the pipe. get_clipboard reports an empty optional.
class NullInput final : public DesktopInput {
public:
    Result<void, PlatformError> inject_input(const InputEvent&, const MonitorInfo&) override { return Ok{}; }
    Result<std::optional<std::string>, PlatformError> get_clipboard() override { return std::optional<std::string>{}; }
    Result<void, PlatformError> set_clipboard(std::string_view) override { return Ok{}; }
    Result<void, PlatformError> release_all() override { return Ok{}; }
};

// Each open_desktop builds a fresh PictureCapture of the stored size. The input and own desktop
// names are both DEFAULT_DESKTOP, so they always match.
class PicturePlatform final : public WorkerPlatform {
public:
    PicturePlatform(uint32_t w, uint32_t h) : w_(w), h_(h) {}
    DesktopBackend open_desktop() override {
        return DesktopBackend{std::make_unique<PictureCapture>(w_, h_), std::make_unique<NullInput>()};
    }
    std::optional<std::string> input_desktop_name() override { return std::string(DEFAULT_DESKTOP); }
    std::optional<std::string> own_desktop_name() override { return std::string(DEFAULT_DESKTOP); }

private:
    uint32_t w_, h_;
};

// Starts each worker as a thread of this process.
class ThreadWorkers final : public WorkerSystem {
public:
    ThreadWorkers(uint32_t w, uint32_t h) : w_(w), h_(h) {}
    std::optional<uint32_t> active_console_session() override { return 1; }
    std::optional<std::string> input_desktop_name() override { return std::string(DEFAULT_DESKTOP); }
    // Runs session_worker_main with args[2] as its name on a detached thread, which outlives this
    // call; its result is dropped. The path and the last string are ignored.
    Result<StartedWorker, PlatformError> spawn_worker(const std::filesystem::path&,
                                                      const std::array<std::string, 3>& args,
                                                      const std::string&) override {
        std::thread([name = args[2], w = w_, h = h_] {
            PicturePlatform platform(w, h);
            (void)session_worker_main(name, platform);
        }).detach();
        return StartedWorker{1, 1};
    }

private:
    uint32_t w_, h_;
};

// The counter is static, so one counter serves every bridge made during the run. A failed start
// throws with the error's display text instead of returning an empty bridge.
WorkerBridge bridge_for(uint32_t w, uint32_t h) {
    static SessionChangeCounter changes;
    auto bridge = start_worker_bridge("worker", std::make_shared<std::atomic<uint64_t>>(1), changes.subscribe(),
                                      std::make_shared<ThreadWorkers>(w, h));
    if (!bridge) throw std::runtime_error(display(bridge.error()));
    return std::move(*bridge);
}

// Runs each benchmark once at 1920x1080 and once at 3840x2160, with range(0) as width and range(1)
// as height. Real time is used because the work happens on the worker's threads, not this one.
void sizes(benchmark::internal::Benchmark* b) { b->Args({1920, 1080})->Args({3840, 2160})->UseRealTime(); }

void BM_WorkerPipeCapture(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    auto desktop = make_worker_desktop(bridge_for(w, h));
    CapturedFrame frame;
    for (auto _ : state) {
        if (!desktop.capture->capture_frame(0, frame)) state.SkipWithError("capture failed");
    }
    // Uses the last frame's size for every iteration, 8,294,400 bytes at 1080p; fps counts
    // iterations per second.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.bgra.size()));
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkerPipeCapture)->Apply(sizes);

// Stops at the first failed capture. The width and height counters report the last frame captured.
void BM_LocalDesktopCapture(benchmark::State& state) {
    auto desktop = make_local_desktop();
    CapturedFrame frame;
    for (auto _ : state) {
        if (!desktop.capture->capture_frame(0, frame)) {
            state.SkipWithError("no local capture here (no display?)");
            break;
        }
    }
    state.counters["width"] = frame.width;
    state.counters["height"] = frame.height;
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalDesktopCapture)->UseRealTime();

// Measures injection latency while frames stream at the same time.
void BM_WorkerInputWhileStreaming(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const WorkerBridge bridge = bridge_for(w, h);
    auto desktop = make_worker_desktop(bridge);
    std::atomic<bool> stop{false};
    // This thread makes its own worker desktop over the same bridge, so its capture requests share
    // the pipe with the injections timed below.
    std::thread stream([&] {
        auto capture = make_worker_desktop(bridge);
        CapturedFrame frame;
        while (!stop) (void)capture.capture->capture_frame(0, frame);
    });
    // Uses the same values as PictureCapture's monitor, so the injection targets the worker's only
    // monitor.
    const MonitorInfo monitor{0, "BENCH", 0, 0, w, h, 100, true};
    for (auto _ : state) {
        if (!desktop.input->inject_input(input::MouseMove{0.5f, 0.5f}, monitor)) state.SkipWithError("inject failed");
    }
    // Stopping and joining before the bridge leaves scope ends the streaming thread's use of it
    // first.
    stop = true;
    stream.join();
}
BENCHMARK(BM_WorkerInputWhileStreaming)->Apply(sizes);

}  // namespace
}  // namespace norva
