/*
 * Encodes and decodes the messages between the worker bridge and the session worker. Each message
 * is one tag byte and a payload: little-endian u32 fields for capture requests and frame replies,
 * raw UTF-8 for clipboard text, errors and desktop names, and JSON for monitor lists and injected
 * input. The JSON writer assembles text by hand, while the reader parses strictly, then accepts
 * records as objects or arrays and variants as bare names or one-key objects. Failures inside
 * either side are thrown as JsonRefusal and become IpcError codec errors in write_json and
 * read_json. Encoders enforce WORKER_MAX_FRAME_LEN; decoders check lengths, tags and UTF-8.
 */
#include "control/worker_messages.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/ipc_json.hpp"
#include "platform/stored_json.hpp"
#include "proto/overloaded.hpp"
#include "proto/utf.hpp"

namespace norva {

namespace {

using nlohmann::json;

// Tag bytes.
constexpr uint8_t REQUEST_TAG_COUNT = 7;
// Both counts are checked against the variant sizes by static_asserts in the decoders, so adding a
// message variant without a tag fails to compile.
constexpr uint8_t RESPONSE_TAG_COUNT = 7;
constexpr uint8_t TAG_MONITORS = 1;
constexpr uint8_t TAG_FRAME = 2;
constexpr uint8_t TAG_CLIPBOARD = 3;
constexpr uint8_t TAG_OK = 4;
constexpr uint8_t TAG_ELEVATED_TARGET = 5;
constexpr uint8_t TAG_ERROR = 6;
constexpr uint8_t TAG_DESKTOP_SWITCH = 7;


// ---- JSON writer ----------------------------------------------------------

// Thrown inside the JSON reader and writer; becomes a Codec error at the edge.
struct JsonRefusal {
    // Carries the message that ends up as the codec error text.
    std::string text;
};

void put_string(std::string& out, const std::string& s) {
    try {
        // The library's dump quotes and escapes the text and throws on invalid UTF-8, which is
        // turned into a refusal.
        out += json(s).dump();
    } catch (const json::exception& e) {
        throw JsonRefusal{e.what()};
    }
}

// Finite values are written in shortest round-trip form, with ".0" appended when that form looks
// like an integer: 1.0f prints "1" and becomes "1.0", 0.5f stays "0.5", and 1e20f stays "1e+20"
// because it contains an e.
void put_float(std::string& out, float f) {
    if (!std::isfinite(f)) {
        // NaN and the infinities have no JSON number form, so they are written as null.
        out += "null";
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    out += s;
    if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void put_key_code(std::string& out, const KeyCode& k) {
    if (k.kind == KeyKind::Raw) {
        // Doubled braces are literal braces in fmt; a Raw key is written as a one-key object
        // holding its vk and scan numbers, the shape get_key_code reads back.
        out += fmt::format(R"({{"Raw":{{"vk":{},"scan":{}}}}})", k.vk, k.scan);
    } else {
        out.push_back('"');
        // Every other key kind is a bare string holding its wire name, with no payload.
        out += wire::enum_name(k.kind);
        out.push_back('"');
    }
}

// Shared by MouseDown and MouseUp, which differ only in the outer key, and produces the record
// that get_pointer reads.
void put_pointer(std::string& out, std::string_view name, MouseButton button, float nx, float ny) {
    out += fmt::format(R"({{"{}":{{"button":"{}","nx":)", name, wire::enum_name(button));
    put_float(out, nx);
    out += R"(,"ny":)";
    put_float(out, ny);
    out += "}}";
}

// Each event is written externally tagged, as a one-key object named after its variant, except
// ReleaseAll, which is a bare string; get_event accepts exactly these shapes.
void put_event(std::string& out, const InputEvent& event) {
    std::visit(Overloaded{
                   [&](const input::MouseMove& m) {
                       out += R"({"MouseMove":{"nx":)";
                       put_float(out, m.nx);
                       out += R"(,"ny":)";
                       put_float(out, m.ny);
                       out += "}}";
                   },
                   [&](const input::MouseDown& m) { put_pointer(out, "MouseDown", m.button, m.nx, m.ny); },
                   [&](const input::MouseUp& m) { put_pointer(out, "MouseUp", m.button, m.nx, m.ny); },
                   [&](const input::MouseWheel& m) {
                       // The wheel deltas are integers, so they go through fmt directly rather
                       // than put_float.
                       out += fmt::format(R"({{"MouseWheel":{{"delta_x":{},"delta_y":{}}}}})", m.delta_x, m.delta_y);
                   },
                   [&](const input::KeyDown& k) {
                       out += R"({"KeyDown":)";
                       put_key_code(out, k.key);
                       out += "}";
                   },
                   [&](const input::KeyUp& k) {
                       out += R"({"KeyUp":)";
                       put_key_code(out, k.key);
                       out += "}";
                   },
                   [&](const input::UnicodeText& t) {
                       out += R"({"UnicodeText":)";
                       // The UnicodeText payload is the JSON string itself rather than a record
                       // with fields.
                       put_string(out, t.text);
                       out += "}";
                   },
                   [&](const input::ReleaseAll&) { out += R"("ReleaseAll")"; },
               },
               event);
}

void put_monitor(std::string& out, const MonitorInfo& m) {
    // Fields are written in the order get_monitor declares them; the reader looks them up by name,
    // so that order only matters for the array form.
    out += fmt::format(R"({{"id":{},"name":)", m.id);
    put_string(out, m.name);
    out += fmt::format(R"(,"x":{},"y":{},"width":{},"height":{},"scale_factor_percent":{},"is_primary":{}}})", m.x,
                       m.y, m.width, m.height, m.scale_factor_percent, m.is_primary ? "true" : "false");
}

template <class F>
Result<std::string, IpcError> write_json(F&& body) {
    try {
        // The reserve of 128 bytes is only a starting capacity, and the string grows past it as
        // needed.
        std::string out;
        out.reserve(128);
        body(out);
        return out;
    } catch (const JsonRefusal& r) {
        // Only JsonRefusal is caught here; the put_ helpers already turn library exceptions into
        // refusals.
        return Err{IpcError::codec(r.text)};
    }
}

// ---- JSON reader ----------------------------------------------------------

// Parses one JSON text with the data files' strict reader: no key twice,
// nothing after the value, nested at most IPC_MAX_JSON_DEPTH - 1 deep.
json parse_strict(std::string_view text) {
    // The depth limit passed on is one below IPC_MAX_JSON_DEPTH, and the parser's error text
    // becomes the refusal text.
    auto parsed = stored_json::parse_strict(text, IPC_MAX_JSON_DEPTH - 1);
    if (!parsed) throw JsonRefusal{std::move(parsed).error()};
    return std::move(*parsed);
}

// The fields of a record, given as an object (by name, any order, unknown keys
// ignored) or as an array (in declaration order, exactly as many).
class RecordIn {
public:
    // Either way, f[i] ends up as the i-th declared field, so {"ny":0.25,"nx":0.5} and [0.5,0.25]
    // give the same MouseMove. The stored pointers point into `value`, so the RecordIn must not
    // outlive it.
    RecordIn(const json& value, std::string_view record, std::initializer_list<const char*> fields) {
        if (value.is_object()) {
            for (const char* f : fields) {
                const auto it = value.find(f);
                // Extra keys are never looked at, while duplicate keys were already refused by the
                // strict parser.
                if (it == value.end()) throw JsonRefusal{fmt::format("missing field `{}` in {}", f, record)};
                values_.push_back(&*it);
            }
        } else if (value.is_array()) {
            // The array form has no names, so only an exact count keeps positions matched to
            // fields.
            if (value.size() != fields.size()) {
                throw JsonRefusal{fmt::format("invalid length {}, expected {} fields of {}", value.size(),
                                              fields.size(), record)};
            }
            for (const auto& v : value) values_.push_back(&v);
        } else {
            throw JsonRefusal{fmt::format("invalid type {}, expected struct {}", value.type_name(), record)};
        }
        // The names are kept so callers can pass the declared field name into error messages.
        names_.assign(fields.begin(), fields.end());
    }
    const json& operator[](size_t i) const { return *values_[i]; }
    const char* name(size_t i) const { return names_[i]; }

private:
    std::vector<const json*> values_;
    std::vector<const char*> names_;
};

template <class T>
T get_integer(const json& v, const char* field) {
    // The library stores non-negative integers as unsigned and negative ones as signed, so each
    // branch checks only the bound that can fail. For uint16_t, 70000 fails the max check and -1
    // fails the min check; for int32_t, -1 passes.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (i < 0 || static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
            return static_cast<T>(i);
        }
    } else {
        // Floating-point numbers such as 1.0 land here too, because they are neither unsigned nor
        // signed integers.
        throw JsonRefusal{fmt::format("invalid type {} for `{}`, expected an integer", v.type_name(), field)};
    }
    throw JsonRefusal{fmt::format("integer {} out of range for `{}`", v.dump(), field)};
}

float get_float(const json& v, const char* field) {
    if (!v.is_number()) throw JsonRefusal{fmt::format("invalid type {} for `{}`, expected f32", v.type_name(), field)};
    // Integers are accepted as well, and the number goes through double to float, so a value like
    // 1e39 that overflows float becomes infinite and is refused below.
    const float f = static_cast<float>(v.get<double>());
    if (!std::isfinite(f)) throw JsonRefusal{fmt::format("number {} out of range for `{}`", v.dump(), field)};
    return f;
}

bool get_bool(const json& v, const char* field) {
    if (!v.is_boolean()) throw JsonRefusal{fmt::format("invalid type {} for `{}`, expected a boolean", v.type_name(), field)};
    return v.get<bool>();
}

std::string get_string(const json& v, const char* field) {
    if (!v.is_string()) throw JsonRefusal{fmt::format("invalid type {} for `{}`, expected a string", v.type_name(), field)};
    return v.get<std::string>();
}

// A variant given as a bare name (no payload) or as a one-key object.
struct VariantIn {
    std::string name;
    const json* payload = nullptr;  // null for a bare name
};

VariantIn get_variant(const json& v, std::string_view what) {
    if (v.is_string()) return VariantIn{v.get<std::string>(), nullptr};
    // Only an object with exactly one key counts as a variant; an empty object or one with two
    // keys falls through to the error.
    if (v.is_object() && v.size() == 1) return VariantIn{v.begin().key(), &v.begin().value()};
    throw JsonRefusal{fmt::format("invalid type {}, expected enum {}", v.type_name(), what)};
}

template <class E>
E get_enum_name(std::string_view name, std::string_view what) {
    constexpr auto names = wire::enum_names<E>();
    for (size_t i = 0; i < names.size(); ++i) {
        // The index in wire::enum_names is cast straight to the enum, so this relies on that name
        // table being in enumerator order.
        if (names[i] == name) return static_cast<E>(i);
    }
    throw JsonRefusal{fmt::format("unknown variant `{}` of {}", name, what)};
}

[[noreturn]] void wrong_variant_shape(std::string_view name, bool has_payload) {
    // has_payload is true when a payload was given to a variant that takes none.
    throw JsonRefusal{fmt::format("variant `{}` {}", name, has_payload ? "takes no payload" : "needs a payload")};
}

MouseButton get_button(const json& v) {
    if (!v.is_string()) throw JsonRefusal{fmt::format("invalid type {}, expected enum MouseButton", v.type_name())};
    return get_enum_name<MouseButton>(v.get<std::string>(), "MouseButton");
}

KeyCode get_key_code(const json& v) {
    const VariantIn var = get_variant(v, "KeyCode");
    const KeyKind kind = get_enum_name<KeyKind>(var.name, "KeyCode");
    // Raw is the only key kind with a payload, a record of two u16 fields.
    if (kind == KeyKind::Raw) {
        if (!var.payload) wrong_variant_shape(var.name, false);
        const RecordIn f(*var.payload, "Raw", {"vk", "scan"});
        return KeyCode::raw(get_integer<uint16_t>(f[0], "vk"), get_integer<uint16_t>(f[1], "scan"));
    }
    if (var.payload) wrong_variant_shape(var.name, true);
    return KeyCode::named(kind);
}

template <class Pointer>
Pointer get_pointer(const json& payload, const char* name) {
    const RecordIn f(payload, name, {"button", "nx", "ny"});
    Pointer p;
    p.button = get_button(f[0]);
    p.nx = get_float(f[1], "nx");
    p.ny = get_float(f[2], "ny");
    return p;
}

InputEvent get_event(const json& v) {
    const VariantIn var = get_variant(v, "InputEvent");
    // ReleaseAll is checked first because it is the only event that must be a bare name.
    if (var.name == "ReleaseAll") {
        if (var.payload) wrong_variant_shape(var.name, true);
        return input::ReleaseAll{};
    }
    static const std::set<std::string, std::less<>> WITH_PAYLOAD = {
        "MouseMove", "MouseDown", "MouseUp", "MouseWheel", "KeyDown", "KeyUp", "UnicodeText"};
    // Unknown names are reported before shape errors, so a misspelled bare name gets an
    // unknown-variant message rather than a missing-payload one.
    if (!WITH_PAYLOAD.contains(var.name)) throw JsonRefusal{fmt::format("unknown variant `{}` of InputEvent", var.name)};
    if (!var.payload) wrong_variant_shape(var.name, false);
    const json& p = *var.payload;
    if (var.name == "MouseMove") {
        const RecordIn f(p, "MouseMove", {"nx", "ny"});
        return input::MouseMove{get_float(f[0], "nx"), get_float(f[1], "ny")};
    }
    if (var.name == "MouseDown") return get_pointer<input::MouseDown>(p, "MouseDown");
    if (var.name == "MouseUp") return get_pointer<input::MouseUp>(p, "MouseUp");
    if (var.name == "MouseWheel") {
        const RecordIn f(p, "MouseWheel", {"delta_x", "delta_y"});
        return input::MouseWheel{get_integer<int32_t>(f[0], "delta_x"), get_integer<int32_t>(f[1], "delta_y")};
    }
    if (var.name == "KeyDown") return input::KeyDown{get_key_code(p)};
    if (var.name == "KeyUp") return input::KeyUp{get_key_code(p)};
    // UnicodeText is the only name in the set not handled above, so it is reached only for that
    // variant.
    return input::UnicodeText{get_string(p, "UnicodeText")};
}

MonitorInfo get_monitor(const json& v) {
    // The fields are listed in the order put_monitor writes them, and f.name(i) supplies each
    // field's name for error messages.
    const RecordIn f(v, "MonitorInfo", {"id", "name", "x", "y", "width", "height", "scale_factor_percent", "is_primary"});
    MonitorInfo m;
    m.id = get_integer<uint32_t>(f[0], f.name(0));
    m.name = get_string(f[1], f.name(1));
    m.x = get_integer<int32_t>(f[2], f.name(2));
    m.y = get_integer<int32_t>(f[3], f.name(3));
    m.width = get_integer<uint32_t>(f[4], f.name(4));
    m.height = get_integer<uint32_t>(f[5], f.name(5));
    m.scale_factor_percent = get_integer<uint32_t>(f[6], f.name(6));
    m.is_primary = get_bool(f[7], f.name(7));
    return m;
}

template <class T, class F>
Result<T, IpcError> read_json(std::string_view text, F&& convert) {
    try {
        // Library exceptions escaping the converters, as well as refusals, become codec errors
        // here, so no exception leaves read_json.
        return convert(parse_strict(text));
    } catch (const JsonRefusal& r) {
        return Err{IpcError::codec(r.text)};
    } catch (const json::exception& e) {
        return Err{IpcError::codec(e.what())};
    }
}

// ---- binary layout --------------------------------------------------------

std::string_view as_text(std::span<const uint8_t> bytes) {
    // Returns a view over the same bytes, with no copy and no validation.
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<std::string, IpcError> utf8_payload(std::span<const uint8_t> bytes) {
    // Invalid UTF-8 is a malformed frame rather than a codec error, and the message says where the
    // fault is.
    if (const auto fault = find_utf8_fault(bytes)) return Err{IpcError::malformed_worker_frame(display(*fault))};
    return std::string(as_text(bytes));
}

void put_u32(Bytes& out, uint32_t v) {
    // Writes little-endian: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must make sure four bytes are readable at p.
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

Bytes tagged(uint8_t tag, std::string_view payload) {
    Bytes out;
    out.reserve(1 + payload.size());
    out.push_back(tag);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<Bytes, IpcError> within_limit(Bytes message) {
    // The limit covers the whole message, tag byte included.
    if (message.size() > WORKER_MAX_FRAME_LEN) return Err{IpcError::frame_too_large(message.size())};
    return message;
}

}  // namespace

Result<std::string, IpcError> inject_input_to_json(const InjectInputOwned& input) {
    // Written in the object form, with keys event and monitor.
    return write_json([&](std::string& out) {
        out += R"({"event":)";
        put_event(out, input.event);
        out += R"(,"monitor":)";
        put_monitor(out, input.monitor);
        out += "}";
    });
}

Result<InjectInputOwned, IpcError> inject_input_from_json(std::string_view text) {
    return read_json<InjectInputOwned>(text, [](const json& v) {
        // Accepts that object or a two-element array, in the order event, monitor.
        const RecordIn f(v, "InjectInputOwned", {"event", "monitor"});
        return InjectInputOwned{get_event(f[0]), get_monitor(f[1])};
    });
}

Result<std::string, IpcError> monitors_to_json(const std::vector<MonitorInfo>& monitors) {
    return write_json([&](std::string& out) {
        out.push_back('[');
        for (size_t i = 0; i < monitors.size(); ++i) {
            if (i) out.push_back(',');
            put_monitor(out, monitors[i]);
        }
        out.push_back(']');
    });
}

Result<std::vector<MonitorInfo>, IpcError> monitors_from_json(std::string_view text) {
    return read_json<std::vector<MonitorInfo>>(text, [](const json& v) {
        // One bad element refuses the whole list.
        if (!v.is_array()) throw JsonRefusal{fmt::format("invalid type {}, expected a sequence", v.type_name())};
        std::vector<MonitorInfo> list;
        list.reserve(v.size());
        for (const auto& m : v) list.push_back(get_monitor(m));
        return list;
    });
}

Result<Bytes, IpcError> encode_worker_request(const WorkerRequest& request) {
    // Request tags are the variant index plus one, so the variant order must match the decode
    // switch below: 1 ListMonitors through 7 Shutdown.
    const auto tag = static_cast<uint8_t>(request.index() + 1);
    return std::visit(
        Overloaded{
            [&](const worker_msg::CaptureFrame& c) -> Result<Bytes, IpcError> {
                // monitor_idx is a size_t, but the wire field has only 32 bits, so larger values
                // are refused rather than truncated.
                if (c.monitor_idx > std::numeric_limits<uint32_t>::max()) {
                    return Err{IpcError::malformed_worker_frame("monitor_idx overflow")};
                }
                // Always five bytes, so there is no need to check the size limit here.
                Bytes out{tag};
                put_u32(out, static_cast<uint32_t>(c.monitor_idx));
                return out;
            },
            [&](const worker_msg::InjectInput& i) -> Result<Bytes, IpcError> {
                const std::string text = NORVA_TRY(inject_input_to_json(i.input));
                return within_limit(tagged(tag, text));
            },
            [&](const worker_msg::SetClipboard& s) -> Result<Bytes, IpcError> {
                // Clipboard text goes out as raw bytes; the decoder is where it is checked as
                // UTF-8.
                return within_limit(tagged(tag, s.text));
            },
            [&](const auto&) -> Result<Bytes, IpcError> { return Bytes{tag}; },
        },
        request);
}

Result<WorkerRequest, IpcError> decode_worker_request(std::span<const uint8_t> message) {
    if (message.empty()) return Err{IpcError::malformed_worker_frame("empty worker request")};
    const uint8_t tag = message[0];
    const auto payload = message.subspan(1);
    switch (tag) {
        case 1: return WorkerRequest{worker_msg::ListMonitors{}};
        case 2:
            // The payload must be exactly one u32, so both a short and a long payload are refused.
            if (payload.size() != 4) {
                return Err{IpcError::malformed_worker_frame("CaptureFrame payload must be 4 bytes")};
            }
            return WorkerRequest{worker_msg::CaptureFrame{get_u32(payload.data())}};
        case 3: {
            InjectInputOwned input = NORVA_TRY(inject_input_from_json(as_text(payload)));
            return WorkerRequest{worker_msg::InjectInput{std::move(input)}};
        }
        case 4: return WorkerRequest{worker_msg::ReleaseAll{}};
        case 5: return WorkerRequest{worker_msg::GetClipboard{}};
        case 6: return WorkerRequest{worker_msg::SetClipboard{NORVA_TRY(utf8_payload(payload))}};
        case 7: return WorkerRequest{worker_msg::Shutdown{}};
        default: break;
    }
    static_assert(std::variant_size_v<WorkerRequest> == REQUEST_TAG_COUNT);
    return Err{IpcError::malformed_worker_frame(fmt::format("unknown request tag {}", tag))};
}

Result<Bytes, IpcError> encode_worker_response(const WorkerResponse& response) {
    return std::visit(
        Overloaded{
            [](const worker_msg::Monitors& m) -> Result<Bytes, IpcError> {
                const std::string text = NORVA_TRY(monitors_to_json(m.monitors));
                return within_limit(tagged(TAG_MONITORS, text));
            },
            [](const worker_msg::Frame& f) -> Result<Bytes, IpcError> {
                // The head function both checks the size limit and lays out the tag and
                // dimensions, so the pixels are appended without a second check.
                const auto head = NORVA_TRY(encode_frame_reply_head(f));
                Bytes out;
                out.reserve(head.size() + f.bgra.size());
                out.insert(out.end(), head.begin(), head.end());
                out.insert(out.end(), f.bgra.begin(), f.bgra.end());
                return out;
            },
            [](const worker_msg::Clipboard& c) -> Result<Bytes, IpcError> {
                // A missing clipboard is the tag followed by 0x00; present text is the tag, 0x01
                // and then the UTF-8 bytes, which may be empty.
                if (!c.text) return Bytes{TAG_CLIPBOARD, 0x00};
                Bytes out = tagged(TAG_CLIPBOARD, "\x01");
                out.insert(out.end(), c.text->begin(), c.text->end());
                return within_limit(std::move(out));
            },
            [](const worker_msg::Ok&) -> Result<Bytes, IpcError> { return Bytes{TAG_OK}; },
            [](const worker_msg::ElevatedTarget&) -> Result<Bytes, IpcError> { return Bytes{TAG_ELEVATED_TARGET}; },
            [](const worker_msg::DesktopSwitch& d) -> Result<Bytes, IpcError> {
                return within_limit(tagged(TAG_DESKTOP_SWITCH, d.desktop));
            },
            [](const worker_msg::Error& e) -> Result<Bytes, IpcError> {
                return within_limit(tagged(TAG_ERROR, e.text));
            },
        },
        response);
}

Result<std::array<uint8_t, FRAME_REPLY_HEAD_LEN>, IpcError> encode_frame_reply_head(const worker_msg::Frame& frame) {
    // The pixel length is compared against the room left after the head, so the sum is only formed
    // after the check has passed.
    if (frame.bgra.size() > WORKER_MAX_FRAME_LEN - FRAME_REPLY_HEAD_LEN) {
        return Err{IpcError::frame_too_large(frame.bgra.size() + FRAME_REPLY_HEAD_LEN)};
    }
    // The tag goes first and the remaining head bytes start at zero; width is then written
    // little-endian at bytes 1 to 4 and height at bytes 5 to 8.
    std::array<uint8_t, FRAME_REPLY_HEAD_LEN> head{TAG_FRAME};
    for (int i = 0; i < 4; ++i) {
        head[1 + i] = static_cast<uint8_t>(frame.width >> (8 * i));
        head[5 + i] = static_cast<uint8_t>(frame.height >> (8 * i));
    }
    return head;
}

Result<WorkerResponse, IpcError> decode_worker_response(std::span<const uint8_t> message, Bytes* pixel_buffer) {
    if (message.empty()) return Err{IpcError::malformed_worker_frame("empty worker response")};
    const uint8_t tag = message[0];
    const auto payload = message.subspan(1);
    switch (tag) {
        case TAG_MONITORS: return WorkerResponse{worker_msg::Monitors{NORVA_TRY(monitors_from_json(as_text(payload)))}};
        case TAG_FRAME: {
            if (payload.size() < 8) return Err{IpcError::malformed_worker_frame("Frame payload truncated")};
            worker_msg::Frame f;
            f.width = get_u32(payload.data());
            f.height = get_u32(payload.data() + 4);
            // Two u32 values always multiply within 64 bits; the bound below keeps the later
            // times-4 from overflowing. For example, 1920 by 1080 gives 2,073,600 pixels and needs
            // exactly 8,294,400 bytes of BGRA.
            const uint64_t pixels = static_cast<uint64_t>(f.width) * f.height;
            if (pixels >= (uint64_t{1} << 62)) return Err{IpcError::malformed_worker_frame("Frame dimensions overflow")};
            const auto bgra = payload.subspan(8);
            if (bgra.size() != pixels * 4) {
                return Err{IpcError::malformed_worker_frame(
                    fmt::format("Frame pixel length {} != expected {}", bgra.size(), pixels * 4))};
            }
            // When the caller lends a buffer, it is moved in and assign reuses its capacity; the
            // caller's Bytes object is left moved-from.
            if (pixel_buffer) f.bgra = std::move(*pixel_buffer);
            f.bgra.assign(bgra.begin(), bgra.end());
            return WorkerResponse{std::move(f)};
        }
        case TAG_CLIPBOARD: {
            // The first byte must be 0 or 1, and a 0, meaning no clipboard, must be the last byte.
            if (payload.empty() || payload[0] > 1 || (payload[0] == 0 && payload.size() > 1)) {
                return Err{IpcError::malformed_worker_frame("invalid Clipboard payload")};
            }
            if (payload[0] == 0) return WorkerResponse{worker_msg::Clipboard{std::nullopt}};
            return WorkerResponse{worker_msg::Clipboard{NORVA_TRY(utf8_payload(payload.subspan(1)))}};
        }
        case TAG_OK: return WorkerResponse{worker_msg::Ok{}};
        case TAG_ELEVATED_TARGET: return WorkerResponse{worker_msg::ElevatedTarget{}};
        case TAG_ERROR: return WorkerResponse{worker_msg::Error{NORVA_TRY(utf8_payload(payload))}};
        case TAG_DESKTOP_SWITCH: return WorkerResponse{worker_msg::DesktopSwitch{NORVA_TRY(utf8_payload(payload))}};
        default: break;
    }
    static_assert(std::variant_size_v<WorkerResponse> == RESPONSE_TAG_COUNT);
    // Unknown tags, including 0 and any tag above 7, end up here.
    return Err{IpcError::malformed_worker_frame(fmt::format("unknown response tag {}", tag))};
}

std::string worker_response_debug(const WorkerResponse& response) { return wire::debug_string(response); }

}  // namespace norva
