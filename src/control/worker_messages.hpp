// The messages between the service's worker bridge and a session worker: one
// request at a time from the bridge, one reply for each. A message is a tag
// byte and a payload (binary, UTF-8 text or compact JSON according to the tag)
// and travels as the body of one worker pipe frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/ipc_records.hpp"
#include "control/pipe_frame.hpp"
#include "proto/session_messages.hpp"
#include "runtime/result.hpp"

namespace norva {


// An input event with the monitor its normalised coordinates refer to.
struct InjectInputOwned {
    InputEvent event;
    MonitorInfo monitor;
    NORVA_WIRE_RECORD(InjectInputOwned, event, monitor)
};

namespace worker_msg {

// Requests, tag = position + 1.
struct ListMonitors {
    NORVA_WIRE_RECORD(ListMonitors)
};
struct CaptureFrame {
    uint64_t monitor_idx = 0;
    NORVA_WIRE_RECORD(CaptureFrame, monitor_idx)
};
struct InjectInput {
    InjectInputOwned input;
    NORVA_WIRE_NEWTYPE(InjectInput, input)
};
struct ReleaseAll {
    NORVA_WIRE_RECORD(ReleaseAll)
};
struct GetClipboard {
    NORVA_WIRE_RECORD(GetClipboard)
};
struct SetClipboard {
    std::string text;
    NORVA_WIRE_NEWTYPE(SetClipboard, text)
};
struct Shutdown {
    NORVA_WIRE_RECORD(Shutdown)
};

// Replies, in declaration order; their tags are the position + 1 except for
// DesktopSwitch (7) and Error (6).
struct Monitors {
    std::vector<MonitorInfo> monitors;
    NORVA_WIRE_NEWTYPE(Monitors, monitors)
};
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes bgra;  // width x height x 4, rows top-down
    NORVA_WIRE_RECORD(Frame, width, height, bgra)
};
struct Clipboard {
    std::optional<std::string> text;  // none: the clipboard holds no text
    NORVA_WIRE_NEWTYPE(Clipboard, text)
};
struct Ok {
    NORVA_WIRE_RECORD(Ok)
};
struct ElevatedTarget {
    NORVA_WIRE_RECORD(ElevatedTarget)
};
struct DesktopSwitch {
    std::string desktop;  // the input desktop found in place of the worker's own
    NORVA_WIRE_NEWTYPE(DesktopSwitch, desktop)
};
struct Error {
    std::string text;
    NORVA_WIRE_NEWTYPE(Error, text)
};

}  // namespace worker_msg

using WorkerRequest = std::variant<worker_msg::ListMonitors, worker_msg::CaptureFrame, worker_msg::InjectInput,
                                   worker_msg::ReleaseAll, worker_msg::GetClipboard, worker_msg::SetClipboard,
                                   worker_msg::Shutdown>;
using WorkerResponse = std::variant<worker_msg::Monitors, worker_msg::Frame, worker_msg::Clipboard, worker_msg::Ok,
                                    worker_msg::ElevatedTarget, worker_msg::DesktopSwitch, worker_msg::Error>;

// The message bytes; MalformedWorkerFrame "monitor_idx overflow" for an index
// beyond 32 bits, Codec when JSON cannot be written, FrameTooLarge beyond
// WORKER_MAX_FRAME_LEN.
Result<Bytes, IpcError> encode_worker_request(const WorkerRequest& request);
Result<WorkerRequest, IpcError> decode_worker_request(std::span<const uint8_t> message);
Result<Bytes, IpcError> encode_worker_response(const WorkerResponse& response);
// With `pixel_buffer`, a Frame reply takes that buffer for its pixels
// (reusing its capacity); other replies leave it as it is.
Result<WorkerResponse, IpcError> decode_worker_response(std::span<const uint8_t> message,
                                                        Bytes* pixel_buffer = nullptr);

// The bytes of a Frame reply before its pixels (tag, width, height): the
// reply is these followed by `bgra`, so that it can be written from the
// frame's own buffer. FrameTooLarge as encode_worker_response.
inline constexpr size_t FRAME_REPLY_HEAD_LEN = 9;
Result<std::array<uint8_t, FRAME_REPLY_HEAD_LEN>, IpcError> encode_frame_reply_head(const worker_msg::Frame& frame);

// The text form of a reply, as error texts show it ("Clipboard(Some(\"x\"))").
std::string worker_response_debug(const WorkerResponse& response);

// The JSON forms of the worker pipe: compact, keys in field order, floats in
// their shortest round-trip form and null when not finite. Readers give Codec
// with the reader's text on any refusal.
Result<std::string, IpcError> inject_input_to_json(const InjectInputOwned& input);
Result<InjectInputOwned, IpcError> inject_input_from_json(std::string_view json);
Result<std::string, IpcError> monitors_to_json(const std::vector<MonitorInfo>& monitors);
Result<std::vector<MonitorInfo>, IpcError> monitors_from_json(std::string_view json);

}  // namespace norva
