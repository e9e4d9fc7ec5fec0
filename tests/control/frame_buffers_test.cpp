// Frames through the worker pipe reuse their buffers: once a host's capture
// thread runs over a session worker, a pass allocates no buffer anywhere on
// the way (the worker's capture and its reply, the pipe reads on both sides,
// the bridge's decoding, the capture thread's frames). The seam: this test
// program counts every allocation of a frame-sized block (64 KiB and more)
// while a test asks for it, and the capture half is wrapped to read the count
// at each pass.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#ifndef _WIN32
#include <mutex>
#include <thread>

#include "control/process_signals.hpp"
#include "control/session_worker.hpp"
#include "control/worker_bridge.hpp"
#include "control/worker_desktop.hpp"
#include "platform/desktop_session.hpp"
#include "session/host_threads.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_pipes.hpp"

namespace {

constexpr std::size_t LARGE_BLOCK = 64 * 1024;
std::atomic<bool> counting{false};
std::atomic<uint64_t> large_blocks{0};

void* allocate(std::size_t n) noexcept {
    if (n >= LARGE_BLOCK && counting.load(std::memory_order_relaxed)) {
        large_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(n ? n : 1);
}

void* allocate_or_throw(std::size_t n) {
    void* p = allocate(n);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

// Every form of the plain allocation functions, so that nothing of this
// program pairs one of them with another allocator's counterpart.
void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace norva {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32

constexpr uint32_t W = 640, H = 400;  // 1 MB frames
constexpr size_t PASSES = 24;
constexpr size_t WARM_UP = 3;  // passes that may still find the buffers missing

// Session workers as threads of this process, on a fake desktop of one
// monitor whose square moves on each capture or stays.
class ThreadWorkers final : public WorkerSystem {
public:
    explicit ThreadWorkers(bool moving) : moving_(moving) {}
    std::optional<uint32_t> active_console_session() override { return 1; }
    std::optional<std::string> input_desktop_name() override { return std::string(DEFAULT_DESKTOP); }
    Result<StartedWorker, PlatformError> spawn_worker(const std::filesystem::path&,
                                                      const std::array<std::string, 3>& args,
                                                      const std::string&) override {
        std::thread([name = args[2], moving = moving_] {
            Platform platform(moving);
            (void)session_worker_main(name, platform);
        }).detach();
        return StartedWorker{1, 1};
    }

private:
    class Platform final : public WorkerPlatform {
    public:
        explicit Platform(bool moving) : moving_(moving) {}
        DesktopBackend open_desktop() override {
            auto state = std::make_shared<test::FakeDesktopState>();
            state->monitors = {test::fake_monitor(0, W, H, true)};
            state->moving = moving_;
            return test::make_fake_desktop(state);
        }
        std::optional<std::string> input_desktop_name() override { return std::string(DEFAULT_DESKTOP); }
        std::optional<std::string> own_desktop_name() override { return std::string(DEFAULT_DESKTOP); }

    private:
        bool moving_;
    };
    bool moving_;
};

// What the capture half saw: the count of large blocks after each pass.
class Passes {
public:
    // Notes a pass; true once the test has seen enough of them.
    bool note(bool failed) {
        std::lock_guard lk(mu_);
        if (failed) ++failures_;
        counts_.push_back(large_blocks.load());
        return counts_.size() == PASSES + 1;
    }
    // The blocks allocated in each pass, from the second on.
    std::vector<uint64_t> per_pass() {
        std::lock_guard lk(mu_);
        std::vector<uint64_t> out;
        for (size_t i = 1; i < counts_.size(); ++i) out.push_back(counts_[i] - counts_[i - 1]);
        return out;
    }
    size_t failures() {
        std::lock_guard lk(mu_);
        return failures_;
    }

private:
    std::mutex mu_;
    std::vector<uint64_t> counts_;
    size_t failures_ = 0;
};

// The capture half as the capture thread sees it, noting each pass and
// taking the frames out of the pacer as the sender would; stops the thread
// after PASSES passes.
class CountingCapture final : public DesktopCapture {
public:
    CountingCapture(std::unique_ptr<DesktopCapture> inner, std::shared_ptr<HostCells> cells,
                    std::shared_ptr<Passes> passes)
        : inner_(std::move(inner)), cells_(std::move(cells)), passes_(std::move(passes)) {}
    Result<std::vector<MonitorInfo>, PlatformError> list_monitors() override { return inner_->list_monitors(); }
    Result<void, PlatformError> capture_frame(size_t index, CapturedFrame& out) override {
        while (pacer_try_pop(*cells_->pacer)) {
        }
        auto r = inner_->capture_frame(index, out);
        if (passes_->note(!r)) cells_->capture_stop = true;
        return r;
    }

private:
    std::unique_ptr<DesktopCapture> inner_;
    std::shared_ptr<HostCells> cells_;
    std::shared_ptr<Passes> passes_;
};

TEST(WorkerFrameBuffers, APassAllocatesNoBufferOnceRunning) {
    for (const bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "a small change on every pass" : "a still screen");
        SessionChangeCounter changes;
        counting = true;
        const uint64_t before = large_blocks.load();
        auto bridge = start_worker_bridge("worker", std::make_shared<std::atomic<uint64_t>>(1), changes.subscribe(),
                                          std::make_shared<ThreadWorkers>(moving));
        ASSERT_TRUE(bridge) << display(bridge.error());
        auto desktop = make_worker_desktop(*bridge);
        auto monitors = desktop.capture->list_monitors();
        ASSERT_TRUE(monitors && monitors->size() == 1);
        auto cells = std::make_shared<HostCells>(pacer_new(), std::move(*monitors), 0, QualityPreset::Balanced);
        auto seen = std::make_shared<Passes>();
        auto counted = std::make_unique<CountingCapture>(std::move(desktop.capture), cells, seen);
        // The monitor list is re-read on every pass here, as the worker's
        // replies to it come between the frames.
        capture_loop(std::move(counted), cells, CaptureTiming{1ms, 0ms});
        counting = false;

        EXPECT_EQ(seen->failures(), 0u);
        const auto passes = seen->per_pass();
        ASSERT_EQ(passes.size(), PASSES);
        EXPECT_GT(large_blocks.load() - before, 0u) << "the count saw not even the first frames";
        for (size_t i = WARM_UP; i < passes.size(); ++i) {
            EXPECT_EQ(passes[i], 0u) << "pass " << i + 2 << " allocated frame-sized buffers";
        }
        desktop.input.reset();
    }
}

#else

TEST(WorkerFrameBuffers, APassAllocatesNoBufferOnceRunning) {
    GTEST_SKIP() << "[ NOTE ] buffer allocations per pass are counted natively only";
}

#endif

}  // namespace
}  // namespace norva
