// Shared pieces of the viewer screen's tests: a viewer session handle whose
// command queue the test reads, and session commands as short texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/overloaded.hpp"
#include "session/transfer_hub.hpp"
#include "session/viewer_handle.hpp"

namespace norva::test {

// Raw keys print their virtual-key code in hex and their scan code, so vk 0x4C with scan 0 gives
// "Raw{0x4c,0}"; the doubled braces in the format are literal braces. Every other kind is printed
// by name.
inline std::string key_text(const KeyCode& k) {
    if (k.kind == KeyKind::Raw) return fmt::format("Raw{{{:#04x},{}}}", k.vk, k.scan);
    // The array is indexed by the enumerator's integer value, so its order must follow the order
    // in which KeyKind declares those kinds.
    static constexpr const char* NAMES[] = {"Ctrl",   "Alt",       "Shift", "Meta",   "Enter", "Escape", "Backspace",
                                            "Tab",    "Delete",    "Up",    "Down",   "Left",  "Right"};
    return NAMES[static_cast<int>(k.kind)];
}

inline std::string button_text(MouseButton b) {
    // Indexed by the MouseButton value, so the names must stay in the enum's declaration order.
    static constexpr const char* NAMES[] = {"Left", "Right", "Middle", "X1", "X2"};
    return NAMES[static_cast<int>(b)];
}

// "down Ctrl", "move 0.5,0.25", "wheel 0,120", "clipboard hello", ...
inline std::string command_text(const ViewerCommand& c) {
    // std::visit needs a handler for every alternative, and every handler must return the same
    // type. That is why fixed texts are wrapped in std::string rather than returned as literals.
    return std::visit(
        Overloaded{
            [](const viewer_cmd::Input& i) {
                // Input commands carry their own variant of events, so a second visit turns each
                // event into its text.
                return std::visit(
                    Overloaded{
                        [](const input::MouseMove& m) { return fmt::format("move {},{}", m.nx, m.ny); },
                        [](const input::MouseDown& m) {
                            return fmt::format("press {} {},{}", button_text(m.button), m.nx, m.ny);
                        },
                        [](const input::MouseUp& m) {
                            return fmt::format("release {} {},{}", button_text(m.button), m.nx, m.ny);
                        },
                        [](const input::MouseWheel& w) { return fmt::format("wheel {},{}", w.delta_x, w.delta_y); },
                        [](const input::KeyDown& k) { return "down " + key_text(k.key); },
                        [](const input::KeyUp& k) { return "up " + key_text(k.key); },
                        [](const input::UnicodeText& t) { return "text " + t.text; },
                        [](const input::ReleaseAll&) { return std::string("release all"); },
                    },
                    i.event);
            },
            [](const viewer_cmd::ClipboardText& t) { return "clipboard " + t.text; },
            [](const viewer_cmd::SetQuality& q) { return fmt::format("quality {}", static_cast<int>(q.preset)); },
            [](const viewer_cmd::SelectMonitor& m) { return fmt::format("monitor {}", m.monitor_id); },
            [](const viewer_cmd::RequestKeyframe&) { return std::string("keyframe"); },
            [](const viewer_cmd::DismissElevationNotice&) { return std::string("dismiss elevation"); },
            [](const viewer_cmd::Disconnect& d) { return "disconnect " + d.reason; },
        },
        c);
}

// A viewer session handle as the window gets it, with the receiving end of
// its command queue kept for the test.
struct TestViewer {
    ViewerHandle handle;
    rt::Receiver<ViewerCommand> commands;

    // commands is filled by a lambda that also stores the sending end in handle.commands. This
    // only works because handle is declared before commands and so is constructed first.
    explicit TestViewer(AccessMode mode = AccessMode::FullControl, std::filesystem::path download_dir = "/nonexistent")
        : commands([&] {
              auto [tx, rx] = rt::make_channel<ViewerCommand>(0);
              handle.commands = std::move(tx);
              return std::move(rx);
          }()) {
        handle.screen = std::make_shared<FrameBuffer>();
        handle.hub = new_transfer_hub(std::move(download_dir));
        handle.clipboard_sync = std::make_shared<std::atomic<bool>>(true);
        handle.status_snapshot = std::make_shared<SharedViewerStatus>();
        // The toolbar tests look for this id as "Remote: 123 456 789".
        handle.peer_id = PeerId{123456789};
        handle.access_mode = mode;
    }

    // The commands sent so far, as texts; the queue is emptied.
    std::vector<std::string> sent() {
        // try_recv is called until it yields nothing, so each call returns only the commands sent
        // since the previous call. The tests rely on this to check one action at a time.
        std::vector<std::string> out;
        while (auto c = commands.try_recv()) out.push_back(command_text(*c));
        return out;
    }
};

}  // namespace norva::test
