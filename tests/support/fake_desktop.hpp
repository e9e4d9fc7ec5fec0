// A scripted desktop for host-session tests: monitors the test sets and
// changes, synthetic frames with a moving square (or a still picture),
// injectable failures, and a record of everything injected and put on the
// clipboard. Both halves share one state that the test inspects; every
// member may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/session_messages.hpp"
#include "session/desktop.hpp"

namespace norva::test {

struct FakeDesktopState {
    std::mutex mu;
    std::condition_variable changed;

    // Script.
    std::vector<MonitorInfo> monitors;
    std::optional<PlatformError> list_error;
    std::deque<PlatformError> capture_errors;  // returned by the next captures, one each
    bool moving = true;         // a 16x16 square moves by 16 pixels on each capture
    uint8_t shade = 0x40;       // background brightness; change it to change the whole picture
    bool noise = false;         // every capture a new picture of random pixels (incompressible)
    bool elevated_target = false;
    bool hold_input = false;    // inject_input waits while this is set
    std::optional<std::string> clipboard;
    bool clipboard_read_fails = false;
    bool clipboard_write_fails = false;

    // Record.
    uint64_t list_calls = 0;
    uint64_t captures = 0;      // successful captures
    std::vector<size_t> captured_indexes;
    std::vector<std::pair<InputEvent, MonitorInfo>> injected;
    std::vector<std::string> clipboard_writes;
    uint64_t release_all_calls = 0;
    uint64_t inject_calls = 0;     // calls begun, held ones included
    uint64_t clipboard_reads = 0;  // every get_clipboard, failed ones included
    bool capture_dropped = false;
    bool input_dropped = false;

    template <class F>
    void update(F&& f) {
        std::lock_guard lk(mu);
        f(*this);
        changed.notify_all();
    }
    // Waits until `pred` holds (checked on every change and every 10 ms).
    bool wait(const std::function<bool(FakeDesktopState&)>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(mu);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!pred(*this)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            changed.wait_for(lk, std::chrono::milliseconds(10));
        }
        return true;
    }
    template <class T>
    T read(const std::function<T(FakeDesktopState&)>& f) {
        std::lock_guard lk(mu);
        return f(*this);
    }
};

inline MonitorInfo fake_monitor(uint32_t id, uint32_t width, uint32_t height, bool primary, int32_t x = 0) {
    MonitorInfo m;
    m.id = id;
    m.name = "FAKE" + std::to_string(id);
    m.x = x;
    m.width = width;
    m.height = height;
    m.is_primary = primary;
    return m;
}

// The picture a fake capture gives: a background depending on the monitor
// id and the shade, and the square at position `step`.
inline void fake_picture(CapturedFrame& out, const MonitorInfo& m, uint8_t shade, uint64_t step, bool moving) {
    out.width = m.width;
    out.height = m.height;
    out.bgra.assign(size_t{m.width} * m.height * 4, 0);
    for (size_t i = 0; i < out.bgra.size(); i += 4) {
        out.bgra[i] = static_cast<uint8_t>(m.id * 40);
        out.bgra[i + 1] = shade;
        out.bgra[i + 2] = static_cast<uint8_t>((i / 4) % 251);
        out.bgra[i + 3] = 255;
    }
    if (!moving || m.width < 16 || m.height < 16) return;
    const uint32_t cols = m.width / 16;
    const uint32_t sx = static_cast<uint32_t>(step % cols) * 16;
    const uint32_t sy = static_cast<uint32_t>((step / cols) % (m.height / 16)) * 16;
    for (uint32_t y = sy; y < sy + 16; ++y) {
        for (uint32_t x = sx; x < sx + 16; ++x) {
            uint8_t* p = &out.bgra[(size_t{y} * m.width + x) * 4];
            p[0] = 255, p[1] = 255, p[2] = 255;
        }
    }
}

class FakeCapture final : public DesktopCapture {
public:
    explicit FakeCapture(std::shared_ptr<FakeDesktopState> s) : s_(std::move(s)) {}
    ~FakeCapture() override {
        s_->update([](FakeDesktopState& s) { s.capture_dropped = true; });
    }
    Result<std::vector<MonitorInfo>, PlatformError> list_monitors() override {
        std::lock_guard lk(s_->mu);
        ++s_->list_calls;
        s_->changed.notify_all();
        if (s_->list_error) return Err{*s_->list_error};
        return s_->monitors;
    }
    Result<void, PlatformError> capture_frame(size_t index, CapturedFrame& out) override {
        MonitorInfo m;
        uint8_t shade = 0;
        bool moving = false;
        bool noise = false;
        uint64_t step = 0;
        {
            std::lock_guard lk(s_->mu);
            if (!s_->capture_errors.empty()) {
                auto e = s_->capture_errors.front();
                s_->capture_errors.pop_front();
                s_->changed.notify_all();
                return Err{std::move(e)};
            }
            if (index >= s_->monitors.size()) return Err{PlatformError::invalid_monitor(index)};
            m = s_->monitors[index];
            shade = s_->shade;
            moving = s_->moving;
            noise = s_->noise;
            step = s_->captures;
        }
        fake_picture(out, m, shade, step, moving);
        if (noise) {
            uint64_t x = 0x9E3779B97F4A7C15ull * (step + 1);
            for (size_t i = 0; i < out.bgra.size(); i += 4) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                out.bgra[i] = uint8_t(x), out.bgra[i + 1] = uint8_t(x >> 8), out.bgra[i + 2] = uint8_t(x >> 16);
            }
        }
        s_->update([&](FakeDesktopState& s) {
            ++s.captures;
            s.captured_indexes.push_back(index);
        });
        return Ok{};
    }

private:
    std::shared_ptr<FakeDesktopState> s_;
};

class FakeInput final : public DesktopInput {
public:
    explicit FakeInput(std::shared_ptr<FakeDesktopState> s) : s_(std::move(s)) {}
    ~FakeInput() override {
        s_->update([](FakeDesktopState& s) { s.input_dropped = true; });
    }
    Result<void, PlatformError> inject_input(const InputEvent& event, const MonitorInfo& monitor) override {
        std::unique_lock lk(s_->mu);
        ++s_->inject_calls;
        s_->changed.notify_all();
        s_->changed.wait(lk, [&] { return !s_->hold_input; });
        if (s_->elevated_target) return Err{PlatformError::elevated_target()};
        s_->injected.emplace_back(event, monitor);
        return Ok{};
    }
    Result<std::optional<std::string>, PlatformError> get_clipboard() override {
        std::lock_guard lk(s_->mu);
        ++s_->clipboard_reads;
        s_->changed.notify_all();
        if (s_->clipboard_read_fails) return Err{PlatformError::clipboard("clipboard busy")};
        return s_->clipboard;
    }
    Result<void, PlatformError> set_clipboard(std::string_view text) override {
        std::lock_guard lk(s_->mu);
        s_->changed.notify_all();
        s_->clipboard_writes.emplace_back(text);
        if (s_->clipboard_write_fails) return Err{PlatformError::clipboard("clipboard busy")};
        s_->clipboard = std::string(text);
        return Ok{};
    }
    Result<void, PlatformError> release_all() override {
        std::lock_guard lk(s_->mu);
        ++s_->release_all_calls;
        s_->changed.notify_all();
        return Ok{};
    }

private:
    std::shared_ptr<FakeDesktopState> s_;
};

// Both halves over one state.
inline DesktopBackend make_fake_desktop(const std::shared_ptr<FakeDesktopState>& state) {
    return DesktopBackend{std::make_unique<FakeCapture>(state), std::make_unique<FakeInput>(state)};
}

// The area a video frame's tiles cover, in pixels.
inline size_t tile_area(const msg::VideoFrame& f) {
    size_t area = 0;
    for (const auto& t : f.tiles) area += size_t{t.width} * t.height;
    return area;
}

}  // namespace norva::test
