// Everything a viewer and a host say to each other end to end, and the types
// nested in those messages that the rest of the program shares.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/relay_messages.hpp"
#include "proto/wire.hpp"

namespace norva {

// Tiles start at multiples of this in both directions; no tile is larger.
inline constexpr uint32_t TILE_SIZE = 64;
// The largest frame side a viewer accepts from a host. No real screen is
// larger, and it bounds the viewer's frame buffer (1 GiB at 16384x16384)
// before anything is allocated.
inline constexpr uint32_t MAX_DECODED_FRAME_SIDE = 16384;
// The most monitors a monitor list may hold.
inline constexpr uint64_t MAX_MONITORS = 64;

NORVA_WIRE_ENUM(TileEncoding, Webp, ZstdBgra, RawBgra)
NORVA_WIRE_ENUM(MouseButton, Left, Right, Middle, X1, X2)
NORVA_WIRE_ENUM(QualityPreset, Fast, Balanced, Sharp)
NORVA_WIRE_ENUM(AccessMode, ViewOnly, FullControl)
NORVA_WIRE_ENUM(KeyKind, Ctrl, Alt, Shift, Meta, Enter, Escape, Backspace, Tab, Delete, Up, Down, Left, Right, Raw)

// A key: a named key, or Raw with a Windows virtual-key code and scan code.
struct KeyCode {
    KeyKind kind = KeyKind::Ctrl;
    uint16_t vk = 0;    // Raw only
    uint16_t scan = 0;  // Raw only

    static KeyCode named(KeyKind k) { return KeyCode{k, 0, 0}; }
    static KeyCode raw(uint16_t vk, uint16_t scan) { return KeyCode{KeyKind::Raw, vk, scan}; }
    bool operator==(const KeyCode& o) const {
        return kind == o.kind && (kind != KeyKind::Raw || (vk == o.vk && scan == o.scan));
    }
};

namespace wire {
template <>
struct Codec<KeyCode> {
    static void encode(Writer& w, const KeyCode& k) {
        Codec<KeyKind>::encode(w, k.kind);
        if (k.kind == KeyKind::Raw) {
            w.varint(k.vk);
            w.varint(k.scan);
        }
    }
    static void decode(Reader& r, KeyCode& k) {
        k = KeyCode{};
        Codec<KeyKind>::decode(r, k.kind);
        if (r.ok() && k.kind == KeyKind::Raw) {
            Codec<uint16_t>::decode(r, k.vk);
            Codec<uint16_t>::decode(r, k.scan);
        }
    }
    static void debug(std::string& out, const KeyCode& k) {
        if (k.kind == KeyKind::Raw) {
            out += fmt::format("Raw {{ vk: {}, scan: {} }}", k.vk, k.scan);
        } else {
            out += enum_name(k.kind);
        }
    }
};
}  // namespace wire

struct MonitorInfo {
    uint32_t id = 0;
    std::string name;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t scale_factor_percent = 100;
    bool is_primary = false;
    NORVA_WIRE_RECORD(MonitorInfo, id, name, x, y, width, height, scale_factor_percent, is_primary)
};

namespace wire {
template <>
struct SequenceLimit<MonitorInfo> {
    static constexpr uint64_t value = MAX_MONITORS;
};
}  // namespace wire

struct TileUpdate {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    TileEncoding encoding = TileEncoding::Webp;
    Bytes data;
    NORVA_WIRE_RECORD(TileUpdate, x, y, width, height, encoding, data)
};

namespace input {
struct MouseMove {
    float nx = 0;
    float ny = 0;
    NORVA_WIRE_RECORD(MouseMove, nx, ny)
};
struct MouseDown {
    MouseButton button = MouseButton::Left;
    float nx = 0;
    float ny = 0;
    NORVA_WIRE_RECORD(MouseDown, button, nx, ny)
};
struct MouseUp {
    MouseButton button = MouseButton::Left;
    float nx = 0;
    float ny = 0;
    NORVA_WIRE_RECORD(MouseUp, button, nx, ny)
};
struct MouseWheel {
    int32_t delta_x = 0;
    int32_t delta_y = 0;
    NORVA_WIRE_RECORD(MouseWheel, delta_x, delta_y)
};
struct KeyDown {
    KeyCode key;
    NORVA_WIRE_NEWTYPE(KeyDown, key)
};
struct KeyUp {
    KeyCode key;
    NORVA_WIRE_NEWTYPE(KeyUp, key)
};
struct UnicodeText {
    std::string text;
    NORVA_WIRE_NEWTYPE(UnicodeText, text)
};
struct ReleaseAll {
    NORVA_WIRE_RECORD(ReleaseAll)
};
}  // namespace input

using InputEvent = std::variant<input::MouseMove, input::MouseDown, input::MouseUp, input::MouseWheel,
                                input::KeyDown, input::KeyUp, input::UnicodeText, input::ReleaseAll>;

namespace auth {
struct TempPasswordProof {
    Key32 proof{};
    NORVA_WIRE_NEWTYPE(TempPasswordProof, proof)
};
struct UnattendedPasswordProof {
    Key32 proof{};
    NORVA_WIRE_NEWTYPE(UnattendedPasswordProof, proof)
};
struct RequestApproval {
    NORVA_WIRE_RECORD(RequestApproval)
};
}  // namespace auth

using AuthMethod = std::variant<auth::TempPasswordProof, auth::UnattendedPasswordProof, auth::RequestApproval>;

namespace msg {
struct HandshakeInit {
    uint16_t protocol_version = 0;
    Key32 viewer_ephemeral_x25519{};
    Key32 viewer_ed25519_pubkey{};
    Key32 client_nonce{};
    NORVA_WIRE_RECORD(HandshakeInit, protocol_version, viewer_ephemeral_x25519, viewer_ed25519_pubkey, client_nonce)
};
struct HandshakeAck {
    Key32 host_ephemeral_x25519{};
    Key32 host_ed25519_pubkey{};
    Sig64 signature{};
    Key32 host_nonce{};
    NORVA_WIRE_RECORD(HandshakeAck, host_ephemeral_x25519, host_ed25519_pubkey, signature, host_nonce)
};
struct AuthChallenge {
    Key32 challenge{};
    bool allows_temp_password = false;
    bool allows_unattended_password = false;
    bool allows_interactive_approval = false;
    std::optional<std::string> unattended_phc_prefix;
    NORVA_WIRE_RECORD(AuthChallenge, challenge, allows_temp_password, allows_unattended_password,
                      allows_interactive_approval, unattended_phc_prefix)
};
struct AuthResponse {
    AuthMethod method;
    NORVA_WIRE_RECORD(AuthResponse, method)
};
struct AuthOk {
    AccessMode access_mode = AccessMode::ViewOnly;
    std::vector<MonitorInfo> monitors;
    NORVA_WIRE_RECORD(AuthOk, access_mode, monitors)
};
struct AuthRejected {
    std::string reason;
    NORVA_WIRE_RECORD(AuthRejected, reason)
};
struct SetQuality {
    QualityPreset preset = QualityPreset::Balanced;
    NORVA_WIRE_NEWTYPE(SetQuality, preset)
};
struct SelectMonitor {
    uint32_t monitor_id = 0;
    NORVA_WIRE_RECORD(SelectMonitor, monitor_id)
};
struct RequestKeyframe {
    NORVA_WIRE_RECORD(RequestKeyframe)
};
struct MonitorsChanged {
    std::vector<MonitorInfo> monitors;
    NORVA_WIRE_NEWTYPE(MonitorsChanged, monitors)
};
struct VideoFrame {
    uint32_t monitor_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t seq = 0;
    std::vector<TileUpdate> tiles;
    NORVA_WIRE_RECORD(VideoFrame, monitor_id, width, height, seq, tiles)
};
}  // namespace msg

// The number of tiles in the grid of a width x height frame.
constexpr uint64_t tile_grid_cells(uint32_t width, uint32_t height) {
    return (uint64_t{width} + TILE_SIZE - 1) / TILE_SIZE * ((uint64_t{height} + TILE_SIZE - 1) / TILE_SIZE);
}

namespace wire {
// A frame carries each tile of its grid at most once, and no viewer shows a
// frame beyond MAX_DECODED_FRAME_SIDE a side, so a tile list longer than the
// grid (or than the grid of the largest frame) is refused before any tile is
// decoded.
template <>
struct Codec<msg::VideoFrame> : RecordCodec<msg::VideoFrame> {
    static void decode(Reader& r, msg::VideoFrame& f) {
        Codec<uint32_t>::decode(r, f.monitor_id);
        Codec<uint32_t>::decode(r, f.width);
        Codec<uint32_t>::decode(r, f.height);
        Codec<uint64_t>::decode(r, f.seq);
        const uint64_t cells = tile_grid_cells(std::min(f.width, MAX_DECODED_FRAME_SIDE),
                                               std::min(f.height, MAX_DECODED_FRAME_SIDE));
        if (r.ok()) Codec<std::vector<TileUpdate>>::decode_at_most(r, f.tiles, cells);
    }
};
}  // namespace wire

namespace msg {
struct Input {
    InputEvent event;
    NORVA_WIRE_NEWTYPE(Input, event)
};
struct ElevationBlocked {
    std::string detail;
    NORVA_WIRE_RECORD(ElevationBlocked, detail)
};
struct ClipboardText {
    std::string text;
    NORVA_WIRE_NEWTYPE(ClipboardText, text)
};
struct FileOffer {
    uint64_t transfer_id = 0;
    std::string filename;
    uint64_t size = 0;
    Key32 sha256{};
    NORVA_WIRE_RECORD(FileOffer, transfer_id, filename, size, sha256)
};
struct FileChunk {
    uint64_t transfer_id = 0;
    uint64_t offset = 0;
    Bytes data;
    NORVA_WIRE_RECORD(FileChunk, transfer_id, offset, data)
};
struct FileAck {
    uint64_t transfer_id = 0;
    bool accepted = false;
    std::optional<std::string> error;
    NORVA_WIRE_RECORD(FileAck, transfer_id, accepted, error)
};
struct SessionPing {
    uint64_t timestamp_ms = 0;
    NORVA_WIRE_RECORD(SessionPing, timestamp_ms)
};
struct SessionPong {
    uint64_t timestamp_ms = 0;
    NORVA_WIRE_RECORD(SessionPong, timestamp_ms)
};
struct Disconnect {
    std::string reason;
    NORVA_WIRE_RECORD(Disconnect, reason)
};
struct Error {
    std::string message;
    NORVA_WIRE_RECORD(Error, message)
};
}  // namespace msg

// Variants in wire order: the index is the first byte of every payload.
using SessionMessage =
    std::variant<msg::HandshakeInit, msg::HandshakeAck, msg::AuthChallenge, msg::AuthResponse, msg::AuthOk,
                 msg::AuthRejected, msg::SetQuality, msg::SelectMonitor, msg::RequestKeyframe, msg::MonitorsChanged,
                 msg::VideoFrame, msg::Input, msg::ElevationBlocked, msg::ClipboardText, msg::FileOffer,
                 msg::FileChunk, msg::FileAck, msg::SessionPing, msg::SessionPong, msg::Disconnect, msg::Error>;

Result<Bytes, ProtocolError> encode_session_message(const SessionMessage& msg);
// Appends the encoding to `out`, reusing its capacity; on failure `out` keeps
// its old length.
Result<void, ProtocolError> encode_session_message_into(const SessionMessage& msg, Bytes& out);
Result<SessionMessage, ProtocolError> decode_session_message(std::span<const uint8_t> payload);
std::string session_message_debug(const SessionMessage& msg);
// The variant name alone ("VideoFrame").
std::string_view session_message_name(const SessionMessage& msg);


}  // namespace norva
