/*
 * Turns the session's desktop capture and input interfaces into requests to the session worker:
 * each operation becomes one worker request sent with worker_request, blocking until the bridge
 * answers. The expect helper narrows the reply to the one variant an operation wants, and any
 * other reply becomes worker_reply_error. Captured pixels are recycled through the bridge's frame
 * buffer shelf. make_worker_desktop gives both halves a copy of the same bridge handle.
 */
#include "control/worker_desktop.hpp"

namespace norva {

namespace {

// Sends `request` and accepts only the reply `Expected`.
template <class Expected>
Result<Expected, PlatformError> expect(const WorkerBridge& bridge, WorkerRequest request) {
    // A bridge failure returns here unchanged, while a worker reply of the wrong kind, Error and
    // ElevatedTarget included, is turned into an error two lines below.
    auto reply = NORVA_TRY(worker_request(bridge, std::move(request)));
    if (auto* r = std::get_if<Expected>(&reply)) return std::move(*r);
    return Err{worker_reply_error(reply)};
}

class WorkerCapture final : public DesktopCapture {
public:
    explicit WorkerCapture(WorkerBridge bridge) : bridge_(std::move(bridge)) {}

    Result<std::vector<MonitorInfo>, PlatformError> list_monitors() override { return worker_list_monitors(bridge_); }

    Result<void, PlatformError> capture_frame(size_t monitor_index, CapturedFrame& out) override {
        // The old picture's buffer goes back to the bridge, which fills it
        // with this one.
        bridge_.frame_buffers().give_back(std::move(out.bgra));
        // A failed request returns at once, leaving width and height as they were.
        auto frame = NORVA_TRY(expect<worker_msg::Frame>(bridge_, worker_msg::CaptureFrame{monitor_index}));
        out.width = frame.width;
        out.height = frame.height;
        out.bgra = std::move(frame.bgra);
        return Ok{};
    }

private:
    WorkerBridge bridge_;
};

class WorkerInput final : public DesktopInput {
public:
    explicit WorkerInput(WorkerBridge bridge) : bridge_(std::move(bridge)) {}

    Result<void, PlatformError> inject_input(const InputEvent& event, const MonitorInfo& monitor) override {
        NORVA_TRY(expect<worker_msg::Ok>(bridge_, worker_msg::InjectInput{InjectInputOwned{event, monitor}}));
        return Ok{};
    }
    Result<std::optional<std::string>, PlatformError> get_clipboard() override { return worker_get_clipboard(bridge_); }
    Result<void, PlatformError> set_clipboard(std::string_view text) override {
        NORVA_TRY(expect<worker_msg::Ok>(bridge_, worker_msg::SetClipboard{std::string(text)}));
        return Ok{};
    }
    Result<void, PlatformError> release_all() override {
        (void)worker_request(bridge_, worker_msg::ReleaseAll{});  // whatever the answer
        return Ok{};
    }

private:
    WorkerBridge bridge_;
};

}  // namespace

DesktopBackend make_worker_desktop(const WorkerBridge& bridge) {
    // Both halves hold copies of one bridge, which ends only once both are dropped.
    return DesktopBackend{std::make_unique<WorkerCapture>(bridge), std::make_unique<WorkerInput>(bridge)};
}

}  // namespace norva
