// One frame of the window: the file picker's result, the switch between the
// main screen and the viewer screen, the snapshot of the shared state, the
// remote frame's upload, dropped files, the panels and the dialogs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gui/app.hpp"
#include "gui/window.hpp"

namespace norva {

// The command for a picked file: SendHostFile for Host, SendViewerFile for
// Viewer, none without a purpose.
std::optional<UiCommand> picked_file_command(std::optional<FilePickPurpose> purpose, std::filesystem::path path);

// The commands for files dropped on the window: on the viewer screen each
// one with a path becomes SendViewerFile; on the main screen SendHostFile,
// but only while this host has a viewer; empty paths are ignored.
std::vector<UiCommand> dropped_file_commands(std::span<const std::string> dropped, bool viewer_screen,
                                             bool host_in_session);

// Back to the main screen: forgets the viewer screen's picture, monitor,
// drawer and SAS notice, pointer, held buttons and keys and frame rate; the
// toolbar's expanded, scale, focus and quality settings stay.
void reset_viewer_view(App& app, TextureStore* textures, App::Instant now);

// What to do with the shared frame buffer's picture.
enum class FrameUpload {
    Unchanged,  // the frame counter is the one uploaded last
    Upload,
    Skip,  // a zero side, a byte length that does not match, or larger than a texture may be
};
// `byte_length` is compared with width x height x 4 computed in 64 bits;
// `max_texture` 0 means no limit is known.
FrameUpload frame_upload_decision(uint64_t frame_counter, uint64_t last_seq, uint32_t width, uint32_t height,
                                  std::size_t byte_length, uint32_t max_texture);

// The frame rate once a window of at least one second has passed: the
// frames divided by the elapsed seconds, rounded (0 when negative,
// saturating); none before.
std::optional<uint32_t> measured_fps(uint32_t frames, double elapsed_seconds);

// The monitor shown first: the first primary one, else the first; none for
// an empty list.
std::optional<uint32_t> default_monitor(const std::vector<MonitorInfo>& monitors);

// One frame of the window.
void app_update(App& app, WindowContext& ctx);

}  // namespace norva
