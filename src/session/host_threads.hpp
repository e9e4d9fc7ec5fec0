// The blocking side of a running host session: the capture-and-encode
// thread, the input thread, and the one-off monitor listing before AuthOk.
// Each works through its half of the desktop backend, which it owns alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/session_messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/shared_mutex.hpp"
#include "session/desktop.hpp"
#include "session/pacer.hpp"

namespace norva {

// Capacity of the channel from the session to its input thread.
inline constexpr std::size_t INPUT_COMMAND_CAPACITY = 512;

inline constexpr std::string_view ELEVATION_BLOCKED_DETAIL = "Input blocked by Windows UIPI on elevated target window";

namespace command {
// Read the host clipboard and send its text when it changed (every tick).
struct PollClipboard {};
// Put the viewer's clipboard text on the host clipboard.
struct SetClipboard {
    std::string text;
};
// Inject one viewer event; positions are fractions of `monitor`.
struct Input {
    InputEvent event;
    MonitorInfo monitor;
};
}  // namespace command

using InputCommand = std::variant<command::PollClipboard, command::SetClipboard, command::Input>;

// The cells one running host session shares with its two threads. Threads
// that may outlive the session hold only this (and their backend half).
struct HostCells {
    explicit HostCells(std::shared_ptr<Pacer> p, std::vector<MonitorInfo> list, size_t selected, QualityPreset q)
        : pacer(std::move(p)), monitors(std::move(list)), selected_monitor(selected),
          quality(static_cast<uint8_t>(q)) {}

    std::shared_ptr<Pacer> pacer;
    mutable rt::SharedMutex monitors_mu;   // guards `monitors`
    std::vector<MonitorInfo> monitors;       // the list the viewer knows
    std::atomic<size_t> selected_monitor;    // index into `monitors`
    std::atomic<uint8_t> quality;            // a QualityPreset's index
    std::atomic<bool> keyframe_requested{true};
    std::atomic<bool> capture_stop{false};
    std::atomic<bool> input_stop{false};
};

struct CaptureTiming {
    std::chrono::milliseconds frame_interval{33};  // at most one pass per interval
    std::chrono::milliseconds monitor_recheck{1000};  // monitor list re-read at most this often
};

// Two lists of the same length are equal element by element in all fields.
bool monitors_equal(const std::vector<MonitorInfo>& a, const std::vector<MonitorInfo>& b);

// The quality byte of the session as a preset: 0 Fast, 2 Sharp, anything
// else Balanced.
QualityPreset quality_from_byte(uint8_t b);

struct ListedMonitors {
    std::unique_ptr<DesktopCapture> capture;  // handed back
    Result<std::vector<MonitorInfo>, PlatformError> monitors;
};

// Lists the monitors once on a blocking thread; the capture half goes there
// and comes back with the result. An exception of the thread is rethrown.
asio::awaitable<ListedMonitors> list_monitors_task(std::unique_ptr<DesktopCapture> capture);

// The capture-and-encode thread: until `capture_stop`, one pass per frame
// interval (never catching up): re-reads the monitor list at most once per
// `monitor_recheck`, and at once when a picture's size differs from the
// selected monitor as announced (a change is sent as MonitorsChanged, ahead
// of any frame of the new size), and while fewer
// than two frames wait in the pacer captures the selected monitor and
// pushes the changed tiles. No error ends it. The backend is dropped at the
// end.
void capture_loop(std::unique_ptr<DesktopCapture> capture, std::shared_ptr<HostCells> cells, CaptureTiming timing);

// The input thread: executes the session's commands in order until the
// channel closes or `input_stop` is seen, then releases every held key. The
// clipboard text found at the start is never sent unless it changes.
void input_worker_loop(std::unique_ptr<DesktopInput> input, std::shared_ptr<HostCells> cells,
                       rt::Receiver<InputCommand> commands);

// The end of a detached thread, to be awaited with a limit.
class ThreadEnd {
public:
    ThreadEnd() = default;
    explicit ThreadEnd(rt::Receiver<bool> rx) : rx_(std::move(rx)) {}
    // Waits until the thread has ended or `limit` has passed.
    asio::awaitable<void> wait_for(std::chrono::milliseconds limit);

private:
    rt::Receiver<bool> rx_;
};

// Runs `fn` on a new detached thread. Whatever `fn` holds is released when
// it returns, before the end is signalled.
template <class F>
ThreadEnd spawn_host_thread(F fn) {
    auto [tx, rx] = rt::make_channel<bool>(1);
    std::thread([fn = std::move(fn), tx = std::move(tx)]() mutable {
        {
            F body = std::move(fn);
            body();
        }
        tx = rt::Sender<bool>();
    }).detach();
    return ThreadEnd(std::move(rx));
}

}  // namespace norva
