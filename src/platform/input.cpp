#include "platform/input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ranges>
#include <type_traits>

#include "proto/utf.hpp"

namespace norva {

namespace {

// Single precision clamp to 0..1 as the event carries it; NaN is 0.
double clamp_unit(float v) {
    if (std::isnan(v)) return 0.0;
    return static_cast<double>(std::clamp(v, 0.0f, 1.0f));
}

int32_t to_absolute_units(double fraction) {
    if (std::isnan(fraction)) return 0;
    const double scaled = std::round(std::clamp(fraction, 0.0, 1.0) * 65535.0);  // halves away from zero
    return static_cast<int32_t>(scaled);
}

InputRecord pointer_record(const AbsolutePoint& p, uint32_t flags, uint32_t mouse_data) {
    return InputRecord{.type = INPUT_TYPE_MOUSE, .dx = p.dx, .dy = p.dy, .mouse_data = mouse_data, .flags = flags};
}

struct ButtonFlags {
    uint32_t down;
    uint32_t up;
    uint32_t data;
};

ButtonFlags button_flags(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return {MOUSE_FLAG_LEFT_DOWN, MOUSE_FLAG_LEFT_UP, 0};
        case MouseButton::Right: return {MOUSE_FLAG_RIGHT_DOWN, MOUSE_FLAG_RIGHT_UP, 0};
        case MouseButton::Middle: return {MOUSE_FLAG_MIDDLE_DOWN, MOUSE_FLAG_MIDDLE_UP, 0};
        case MouseButton::X1: return {MOUSE_FLAG_XDOWN, MOUSE_FLAG_XUP, XBUTTON_1};
        case MouseButton::X2: return {MOUSE_FLAG_XDOWN, MOUSE_FLAG_XUP, XBUTTON_2};
    }
    return {MOUSE_FLAG_LEFT_DOWN, MOUSE_FLAG_LEFT_UP, 0};
}

// Virtual keys whose keyboard records carry the extended-key flag.
bool is_extended_vk(uint16_t vk) {
    switch (vk) {
        case 3:                                            // VK_CANCEL
        case 33: case 34: case 35: case 36:                // page up/down, end, home
        case 37: case 38: case 39: case 40:                // arrows
        case 44: case 45: case 46:                         // print screen, insert, delete
        case 91: case 92: case 93:                         // left/right Windows key, menu key
        case 111:                                          // numpad divide
        case 144:                                          // num lock
        case 163: case 165:                                // right Ctrl, right Alt
            return true;
        default: return false;
    }
}

struct NamedKey {
    uint16_t vk;
    bool extended;
};

NamedKey named_key(KeyKind k) {
    switch (k) {
        case KeyKind::Ctrl: return {162, false};      // VK_LCONTROL
        case KeyKind::Alt: return {164, false};       // VK_LMENU
        case KeyKind::Shift: return {160, false};     // VK_LSHIFT
        case KeyKind::Meta: return {91, true};        // VK_LWIN
        case KeyKind::Enter: return {13, false};      // VK_RETURN
        case KeyKind::Escape: return {27, false};     // VK_ESCAPE
        case KeyKind::Backspace: return {8, false};   // VK_BACK
        case KeyKind::Tab: return {9, false};         // VK_TAB
        case KeyKind::Delete: return {46, true};      // VK_DELETE
        case KeyKind::Up: return {38, true};          // VK_UP
        case KeyKind::Down: return {40, true};        // VK_DOWN
        case KeyKind::Left: return {37, true};        // VK_LEFT
        case KeyKind::Right: return {39, true};       // VK_RIGHT
        case KeyKind::Raw: break;
    }
    return {0, false};
}

InputRecord key_record(InputSystem& sys, const KeyCode& key, bool press) {
    uint16_t vk = 0;
    uint16_t scan = 0;
    bool extended = false;
    if (key.kind == KeyKind::Raw) {
        vk = key.vk;
        scan = (key.scan == 0 && vk != 0) ? sys.map_virtual_key(vk) : key.scan;
        extended = is_extended_vk(vk);
    } else {
        const NamedKey n = named_key(key.kind);
        vk = n.vk;
        scan = sys.map_virtual_key(vk);
        extended = n.extended;
    }
    uint32_t flags = 0;
    if (extended) flags |= KEY_FLAG_EXTENDED;
    if (!press) flags |= KEY_FLAG_UP;
    if (vk == 0 && scan != 0) flags |= KEY_FLAG_SCAN_CODE;
    return InputRecord{.type = INPUT_TYPE_KEYBOARD, .flags = flags, .vk = vk, .scan = scan};
}

std::vector<InputRecord> text_records(std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    std::vector<InputRecord> out;
    out.reserve(units.size() * 2);
    for (const char16_t u : units) {
        out.push_back({.type = INPUT_TYPE_KEYBOARD, .flags = KEY_FLAG_UNICODE, .scan = static_cast<uint16_t>(u)});
        out.push_back({.type = INPUT_TYPE_KEYBOARD, .flags = KEY_FLAG_UNICODE | KEY_FLAG_UP, .scan = static_cast<uint16_t>(u)});
    }
    return out;
}

std::vector<InputRecord> wheel_records(int32_t delta_x, int32_t delta_y) {
    std::vector<InputRecord> out;
    if (delta_y != 0) out.push_back({.type = INPUT_TYPE_MOUSE, .mouse_data = static_cast<uint32_t>(delta_y), .flags = MOUSE_FLAG_WHEEL});
    if (delta_x != 0) out.push_back({.type = INPUT_TYPE_MOUSE, .mouse_data = static_cast<uint32_t>(delta_x), .flags = MOUSE_FLAG_HWHEEL});
    return out;
}

AbsolutePoint pointer_position(InputSystem& sys, float nx, float ny, const MonitorInfo& monitor) {
    return normalized_to_absolute(nx, ny, monitor, sys.virtual_screen_rect());
}

Result<void, PlatformError> send_one(InputSystem& sys, const InputRecord& r) {
    return send_input_checked(sys, std::span<const InputRecord>(&r, 1));
}

}  // namespace

AbsolutePoint normalized_to_absolute(float nx, float ny, const MonitorInfo& monitor, const VirtualScreen& screen) {
    if (screen.width == 0 || screen.height == 0) return {};
    const double x = (clamp_unit(nx) * monitor.width + monitor.x - screen.left) / screen.width;
    const double y = (clamp_unit(ny) * monitor.height + monitor.y - screen.top) / screen.height;
    return {to_absolute_units(x), to_absolute_units(y)};
}

PressedKeys::PressedKeys(PressedKeys&& other) noexcept
    : keys_(std::exchange(other.keys_, {})), release_(std::exchange(other.release_, nullptr)) {}

PressedKeys& PressedKeys::operator=(PressedKeys&& other) noexcept {
    if (this != &other) {
        release_all();
        keys_ = std::exchange(other.keys_, {});
        release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
}

PressedKeys::~PressedKeys() { release_all(); }

void PressedKeys::release_all() noexcept {
    std::vector<KeyCode> held = take();
    if (!release_) return;
    for (const KeyCode& k : std::views::reverse(held)) release_(k);
}

void PressedKeys::track(const KeyCode& key) {
    if (std::ranges::find(keys_, key) == keys_.end()) keys_.push_back(key);
}

void PressedKeys::untrack(const KeyCode& key) {
    const auto it = std::find(keys_.rbegin(), keys_.rend(), key);
    if (it != keys_.rend()) keys_.erase(std::next(it).base());
}

std::vector<KeyCode> PressedKeys::take() noexcept { return std::exchange(keys_, {}); }

Result<void, PlatformError> send_input_checked(InputSystem& sys, std::span<const InputRecord> records) {
    if (records.empty()) return Ok{};
    if (sys.probe_input_block().blocked()) return Err{PlatformError::elevated_target()};
    while (!records.empty()) {
        const auto chunk = records.first(std::min(records.size(), SEND_INPUT_CHUNK));
        const SendInputOutcome out = sys.send_input(chunk);
        if (out.delivered != chunk.size()) {
            const bool blocked_now = sys.probe_input_block().blocked();
            if (blocked_now || out.error == WIN32_ERROR_ACCESS_DENIED) {
                return Err{PlatformError::elevated_target()};
            }
            return Err{PlatformError::input(fmt::format("SendInput delivered {}/{} events (win32 error {})",
                                                        out.delivered, chunk.size(), out.error))};
        }
        records = records.subspan(chunk.size());
    }
    return Ok{};
}

Result<void, PlatformError> inject_key(InputSystem& sys, const KeyCode& key, bool press) {
    return send_one(sys, key_record(sys, key, press));
}

Result<void, PlatformError> inject_key(const KeyCode& key, bool press) { return inject_key(system_input(), key, press); }

Result<void, PlatformError> inject_input_event(InputSystem& sys, PressedKeys& keys, const InputEvent& event,
                                               const MonitorInfo& monitor) {
    return std::visit(
        [&](const auto& e) -> Result<void, PlatformError> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, input::MouseMove>) {
                return send_one(sys, pointer_record(pointer_position(sys, e.nx, e.ny, monitor), MOUSE_FLAG_ABSOLUTE_MOVE, 0));
            } else if constexpr (std::is_same_v<E, input::MouseDown>) {
                const ButtonFlags b = button_flags(e.button);
                return send_one(sys, pointer_record(pointer_position(sys, e.nx, e.ny, monitor),
                                                    MOUSE_FLAG_ABSOLUTE_MOVE | b.down, b.data));
            } else if constexpr (std::is_same_v<E, input::MouseUp>) {
                const ButtonFlags b = button_flags(e.button);
                return send_one(sys, pointer_record(pointer_position(sys, e.nx, e.ny, monitor),
                                                    MOUSE_FLAG_ABSOLUTE_MOVE | b.up, b.data));
            } else if constexpr (std::is_same_v<E, input::MouseWheel>) {
                return send_input_checked(sys, wheel_records(e.delta_x, e.delta_y));
            } else if constexpr (std::is_same_v<E, input::KeyDown>) {
                NORVA_TRY(inject_key(sys, e.key, true));
                keys.track(e.key);
                return Ok{};
            } else if constexpr (std::is_same_v<E, input::KeyUp>) {
                keys.untrack(e.key);
                return inject_key(sys, e.key, false);
            } else if constexpr (std::is_same_v<E, input::UnicodeText>) {
                return send_input_checked(sys, text_records(e.text));
            } else {
                static_assert(std::is_same_v<E, input::ReleaseAll>);
                release_pressed_keys(sys, keys);
                return Ok{};
            }
        },
        event);
}

Result<void, PlatformError> inject_input_event(PressedKeys& keys, const InputEvent& event,
                                               const MonitorInfo& monitor) {
    return inject_input_event(system_input(), keys, event, monitor);
}

void release_pressed_keys(InputSystem& sys, PressedKeys& keys) {
    const std::vector<KeyCode> held = keys.take();
    for (const KeyCode& k : std::views::reverse(held)) (void)inject_key(sys, k, false);
}

void release_pressed_keys(PressedKeys& keys) { release_pressed_keys(system_input(), keys); }

PressedKeys::Release release_key_callback(InputSystem& sys) {
    return [&sys](const KeyCode& k) { (void)inject_key(sys, k, false); };
}

PressedKeys::Release release_key_callback() { return release_key_callback(system_input()); }

}  // namespace norva
