#include "session/host_threads.hpp"

#include <limits>
#include <mutex>
#include <optional>

#include "proto/overloaded.hpp"
#include "runtime/blocking.hpp"
#include "session/codec.hpp"

namespace norva {

namespace {

using Clock = std::chrono::steady_clock;

// Replaces the shared list and tells the viewer: the selected index falls
// back to 0 when it lies beyond the new list (always, with `reset_selection`),
// and the next frame is a key frame.
void publish_monitors(HostCells& cells, std::vector<MonitorInfo> list, bool reset_selection) {
    const size_t count = list.size();
    {
        std::unique_lock lk(cells.monitors_mu);
        cells.monitors = list;
    }
    if (reset_selection || cells.selected_monitor.load() >= count) cells.selected_monitor.store(0);
    cells.keyframe_requested.store(true);
    pacer_push_message(*cells.pacer, msg::MonitorsChanged{std::move(list)});
}

// The re-check: a list that differs from the shared one replaces it. True
// when it did.
bool recheck_monitors(DesktopCapture& capture, HostCells& cells) {
    auto listed = capture.list_monitors();
    if (!listed || listed->empty()) return false;
    {
        std::shared_lock lk(cells.monitors_mu);
        if (cells.monitors.size() == listed->size() && monitors_equal(cells.monitors, *listed)) return false;
    }
    publish_monitors(cells, std::move(*listed), false);
    return true;
}

}  // namespace

bool monitors_equal(const std::vector<MonitorInfo>& a, const std::vector<MonitorInfo>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const MonitorInfo& x = a[i];
        const MonitorInfo& y = b[i];
        if (x.id != y.id || x.name != y.name || x.x != y.x || x.y != y.y || x.width != y.width ||
            x.height != y.height || x.scale_factor_percent != y.scale_factor_percent || x.is_primary != y.is_primary) {
            return false;
        }
    }
    return true;
}

QualityPreset quality_from_byte(uint8_t b) {
    switch (b) {
    case 0:
        return QualityPreset::Fast;
    case 2:
        return QualityPreset::Sharp;
    default:
        return QualityPreset::Balanced;
    }
}

asio::awaitable<ListedMonitors> list_monitors_task(std::unique_ptr<DesktopCapture> capture) {
    auto job = [capture = std::move(capture)]() mutable {
        auto monitors = capture->list_monitors();
        return ListedMonitors{std::move(capture), std::move(monitors)};
    };
    co_return co_await rt::run_blocking(std::move(job));
}

void capture_loop(std::unique_ptr<DesktopCapture> capture, std::shared_ptr<HostCells> cells, CaptureTiming timing) {
    HostCells& c = *cells;
    TileEncoder encoder;
    auto last_check = Clock::now();
    CapturedFrame previous, current;
    std::optional<uint32_t> previous_id;  // set while `previous` holds an encoded frame
    // The picture size the list was last re-read for at once (0 x 0: none);
    // a size that stays at odds with the list is not re-read for on every
    // pass.
    std::pair<uint32_t, uint32_t> size_rechecked{0, 0};
    uint64_t seq = 1;

    while (!c.capture_stop.load()) {
        const auto t0 = Clock::now();
        if (t0 - last_check >= timing.monitor_recheck) {
            last_check = t0;
            recheck_monitors(*capture, c);
        }
        if (pacer_queued_frames(*c.pacer) < PACER_MAX_FRAMES) {
            const size_t idx = c.selected_monitor.load();
            uint32_t id = 0;
            std::pair<uint32_t, uint32_t> announced{0, 0};
            {
                std::shared_lock lk(c.monitors_mu);
                if (idx < c.monitors.size()) {
                    id = c.monitors[idx].id;
                    announced = {c.monitors[idx].width, c.monitors[idx].height};
                }
            }
            auto captured = capture->capture_frame(idx, current);
            // A picture of another size than the monitor as announced: the
            // display changed (resolution, orientation, a monitor plugged
            // in), and the list is read again at once so that the viewer
            // hears of it before any frame of the new size.
            bool announced_anew = false;
            const std::pair<uint32_t, uint32_t> size{current.width, current.height};
            if (captured && size == announced) {
                size_rechecked = {0, 0};
            } else if (captured && size_rechecked != size) {
                size_rechecked = size;
                announced_anew = recheck_monitors(*capture, c);
                if (announced_anew) last_check = Clock::now();
            }
            if (!captured) {
                if (captured.error().kind() == PlatformError::Kind::InvalidMonitor) {
                    auto listed = capture->list_monitors();
                    if (listed && !listed->empty()) publish_monitors(c, std::move(*listed), true);
                }
            } else if (announced_anew) {
                // This picture is dropped; the next pass captures the
                // monitor now selected, as a key frame.
            } else {
                const bool keyframe = c.keyframe_requested.exchange(false);
                const bool delta = !keyframe && previous_id == id && previous.width == current.width &&
                                   previous.height == current.height;
                std::optional<std::span<const uint8_t>> against;
                if (delta) against = std::span<const uint8_t>(previous.bgra);
                auto tiles = encoder.encode(against, current.bgra, current.width, current.height,
                                            quality_from_byte(c.quality.load()));
                if (tiles) {
                    if (!tiles->empty()) {
                        pacer_push(*c.pacer, id, current.width, current.height, seq, std::move(*tiles));
                        if (seq != std::numeric_limits<uint64_t>::max()) ++seq;
                    }
                    std::swap(previous, current);
                    previous_id = id;
                } else if (keyframe) {
                    // The frame was lost; the key frame is still owed.
                    c.keyframe_requested.store(true);
                }
            }
        }
        const auto spent = Clock::now() - t0;
        if (spent < timing.frame_interval) std::this_thread::sleep_for(timing.frame_interval - spent);
    }
    capture.reset();
}

void input_worker_loop(std::unique_ptr<DesktopInput> input, std::shared_ptr<HostCells> cells,
                       rt::Receiver<InputCommand> commands) {
    HostCells& c = *cells;
    std::optional<std::string> last_text;
    if (auto text = input->get_clipboard(); text && *text) last_text = std::move(**text);

    while (!c.input_stop.load()) {
        auto next = commands.recv_blocking();
        if (!next || c.input_stop.load()) break;
        std::visit(Overloaded{
                       [&](const command::PollClipboard&) {
                           auto text = input->get_clipboard();
                           if (!text || !*text || **text == last_text) return;
                           last_text = **text;
                           pacer_push_message(*c.pacer, msg::ClipboardText{std::move(**text)});
                       },
                       [&](command::SetClipboard& set) {
                           if (set.text == last_text) return;
                           last_text = set.text;
                           (void)input->set_clipboard(set.text);
                       },
                       [&](const command::Input& in) {
                           auto done = input->inject_input(in.event, in.monitor);
                           if (!done && done.error().kind() == PlatformError::Kind::ElevatedTarget) {
                               pacer_push_message(*c.pacer,
                                                  msg::ElevationBlocked{std::string(ELEVATION_BLOCKED_DETAIL)});
                           }
                       },
                   },
                   *next);
    }
    (void)input->release_all();
    input.reset();
}

asio::awaitable<void> ThreadEnd::wait_for(std::chrono::milliseconds limit) {
    if (!rx_) co_return;
    auto waiting = rx_.recv_timeout(limit);
    (void)co_await std::move(waiting);
}

}  // namespace norva
