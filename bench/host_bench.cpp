// Host session benchmarks over the fake desktop (a moving 16x16 square on a
// still background):
// - HostCapturePass: the capture thread with no frame interval and a sender
//   that takes every frame at once: ms per capture-and-encode pass, per
//   size and quality preset.
// - HostFrameRate: the same at the 33 ms interval: frames pushed per second
//   (at most about 30).
// - HostInputLatency: a whole session over a loopback link streaming 1080p
//   video; time from a viewer's Input being sealed to the backend's
//   inject_input, mean and worst.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.hpp"
#include "session/host_session.hpp"
#include "session/host_threads.hpp"
#include "support/fake_desktop.hpp"
#include "session/scripted_viewer.hpp"  // tests/session

namespace norva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct CaptureRun {
    double seconds = 0;
    uint64_t passes = 0;  // captures
    uint64_t pushed = 0;  // VideoFrames taken from the pacer
};

CaptureRun run_capture(uint32_t width, uint32_t height, QualityPreset quality, std::chrono::milliseconds interval,
                       std::chrono::milliseconds length) {
    auto desk = std::make_shared<test::FakeDesktopState>();
    desk->monitors = {test::fake_monitor(0, width, height, true)};
    auto cells = std::make_shared<HostCells>(pacer_new(), desk->monitors, 0, quality);
    std::thread capture([&] { capture_loop(std::make_unique<test::FakeCapture>(desk), cells, {interval, 1h}); });
    CaptureRun out;
    const auto start = Clock::now();
    while (Clock::now() - start < length) {
        if (auto m = pacer_try_pop(*cells->pacer)) {
            if (std::holds_alternative<msg::VideoFrame>(*m)) ++out.pushed;
        } else {
            std::this_thread::sleep_for(200us);
        }
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cells->capture_stop.store(true);
    capture.join();
    out.passes = desk->read<uint64_t>([](auto& s) { return s.captures; });
    return out;
}

void BM_HostCapturePass(benchmark::State& state) {
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    const auto q = static_cast<QualityPreset>(state.range(2));
    CaptureRun r;
    for (auto _ : state) r = run_capture(w, h, q, 0ms, 3s);
    state.counters["ms_per_pass"] = r.passes ? r.seconds * 1000 / double(r.passes) : 0;
    state.counters["passes_per_s"] = double(r.passes) / r.seconds;
    state.SetLabel(std::string(wire::enum_name(q)));
}
BENCHMARK(BM_HostCapturePass)
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}})
    ->ArgsProduct({{3840}, {2160}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_HostFrameRate(benchmark::State& state) {
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    CaptureRun r;
    for (auto _ : state) r = run_capture(w, h, QualityPreset::Balanced, 33ms, 3s);
    state.counters["frames_per_s"] = double(r.pushed) / r.seconds;
    state.counters["passes_per_s"] = double(r.passes) / r.seconds;
}
BENCHMARK(BM_HostFrameRate)->Args({1920, 1080})->Args({3840, 2160})->Iterations(1)->Unit(benchmark::kSecond);

// An approval handler that admits with full control.
struct Admit final : ApprovalHandler {
    asio::awaitable<std::optional<AccessMode>> request(PeerId, Key32) override { co_return AccessMode::FullControl; }
};

void BM_HostInputLatency(benchmark::State& state) {
    rt::Runtime runtime(4);
    auto host_id = *generate_identity();
    auto viewer_id = *generate_identity();
    auto desk = std::make_shared<test::FakeDesktopState>();
    desk->monitors = {test::fake_monitor(0, 1920, 1080, true)};

    auto [host, viewer_link] = test::loopback_links(runtime.context(), host_id.public_key(), viewer_id.public_key());
    test::ScriptedViewer viewer(std::move(viewer_link), viewer_id);

    auto task = runtime.spawn(host_session_run(std::move(host), HostAuthSettings{}, HostSessionConfig{},
                                               test::make_fake_desktop(desk), std::make_shared<AuthRateLimiter>(),
                                               host_id.clone(), std::make_shared<Admit>(), std::nullopt));
    (void)runtime.block_on(viewer.handshake(host_id.public_key()));
    (void)runtime.block_on(viewer.recv());  // AuthChallenge
    (void)runtime.block_on(viewer.send(msg::AuthResponse{auth::RequestApproval{}}));
    (void)runtime.block_on(viewer.recv());  // AuthOk

    // The viewer's receive side drains the video.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    std::thread drain([&] {
        while (!stop.load()) {
            auto r = runtime.block_on(viewer.recv(50ms));
            if (r.as<msg::VideoFrame>()) frames.fetch_add(1);
            if (r.error) break;
        }
    });
    std::this_thread::sleep_for(500ms);

    std::vector<double> us;
    size_t sent = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const SessionMessage in = msg::Input{input::MouseMove{0.5f, 0.5f}};
        (void)runtime.block_on(viewer.send(in));
        ++sent;
        desk->wait([&](auto& s) { return s.injected.size() >= sent; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(10ms);
    }
    double sum = 0, worst = 0;
    for (double x : us) sum += x, worst = std::max(worst, x);
    state.counters["mean_us"] = us.empty() ? 0 : sum / double(us.size());
    state.counters["worst_us"] = worst;
    state.counters["video_frames"] = double(frames.load());

    stop.store(true);
    drain.join();
    (void)runtime.block_on(viewer.send(msg::Disconnect{"bench done"}));
    (void)runtime.block_on(task.join_for(5s));
}
BENCHMARK(BM_HostInputLatency)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norva
