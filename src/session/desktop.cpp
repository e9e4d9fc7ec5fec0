/*
 * Builds this machine's desktop backend. LocalCapture passes monitor listing and frame capture to
 * the platform layer, and keeps one ScreenCapturer for the whole session so capture state carries
 * over from frame to frame. LocalInput passes input injection and clipboard access to the platform
 * layer. It records every key it presses in keys_, so release_all can let them all go.
 */
#include "session/desktop.hpp"

#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/monitors.hpp"

namespace norva {

namespace {

class LocalCapture final : public DesktopCapture {
public:
    Result<std::vector<MonitorInfo>, PlatformError> list_monitors() override { return enumerate_monitors(); }
    Result<void, PlatformError> capture_frame(size_t monitor_index, CapturedFrame& out) override {
        return capture_frame_into(capturer_, monitor_index, out);
    }

private:
    // Lives as long as the capture half and is reused for every capture_frame call.
    ScreenCapturer capturer_;
};

class LocalInput final : public DesktopInput {
public:
    Result<void, PlatformError> inject_input(const InputEvent& event, const MonitorInfo& monitor) override {
        return inject_input_event(keys_, event, monitor);
    }
    Result<std::optional<std::string>, PlatformError> get_clipboard() override { return clipboard_get_text(); }
    Result<void, PlatformError> set_clipboard(std::string_view text) override { return clipboard_set_text(text); }
    // Always reports success, because releasing the recorded keys gives back no error to pass on.
    Result<void, PlatformError> release_all() override {
        release_pressed_keys(keys_);
        return Ok{};
    }

private:
    // Built with the platform's release callback, which is the action used to let go of each key
    // still held.
    PressedKeys keys_{release_key_callback()};
};

}  // namespace

DesktopBackend make_local_desktop() {
    return DesktopBackend{std::make_unique<LocalCapture>(), std::make_unique<LocalInput>()};
}

}  // namespace norva
