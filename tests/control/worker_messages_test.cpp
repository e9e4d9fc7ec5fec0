/*
 * Checks the worker wire codec: each request and response encodes to a one-byte tag followed by
 * its payload and decodes back to an equal message. Malformed bytes are refused with fixed error
 * texts, and encoding refuses a monitor index beyond a u32 or a frame beyond the frame limit.
 * Input injection carries a JSON body, so further tests pin the JSON written for each input event
 * and the reader's rules on keys, variants, number ranges and nesting. A last test pins the debug
 * text of replies.
 */
#include "control/worker_messages.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace norva {
namespace {

using namespace worker_msg;

// Turns "02 01 00" style text into bytes, skipping spaces and reading each following pair of
// characters as one hex byte; an empty string gives no bytes, which the empty-input cases rely on.
Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Appends the raw characters of b, so a tag byte can be joined to a JSON text.
Bytes concat(Bytes a, std::string_view b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

MonitorInfo display1() {
    MonitorInfo m;
    m.id = 0;
    m.name = "\\\\.\\DISPLAY1";
    m.width = 1920;
    m.height = 1080;
    m.scale_factor_percent = 100;
    m.is_primary = true;
    return m;
}

// The inject body for a left button press at (0.25, 0.5) on display1(), with the monitor written
// as a keyed object.
constexpr std::string_view WORKED_EXAMPLE =
    R"({"event":{"MouseDown":{"button":"Left","nx":0.25,"ny":0.5}},"monitor":{"id":0,"name":"\\\\.\\DISPLAY1","x":0,"y":0,"width":1920,"height":1080,"scale_factor_percent":100,"is_primary":true}})";

TEST(WorkerMessages, EncodesTheDocumentedBytes) {
    const auto inject = encode_worker_request(InjectInput{{input::MouseDown{MouseButton::Left, 0.25f, 0.5f}, display1()}});
    ASSERT_TRUE(inject);
    // 189 bytes is the tag 03 plus the 188 characters of the JSON body.
    EXPECT_EQ(inject->size(), 189u);
    EXPECT_EQ(*inject, concat(hex("03"), WORKED_EXAMPLE));

    // Each case pairs a message with its exact bytes. Sizes are little-endian u32: in the first
    // Frame case, width 2 and height 1 need 2 * 1 * 4 = 8 pixel bytes. A Clipboard flag 00 means
    // none, and 01 means some text follows.
    struct Case {
        std::variant<WorkerRequest, WorkerResponse> message;
        std::string_view bytes;
    } cases[] = {
        {ListMonitors{}, "01"},
        {CaptureFrame{1}, "02 01 00 00 00"},
        {ReleaseAll{}, "04"},
        {GetClipboard{}, "05"},
        {SetClipboard{""}, "06"},
        {SetClipboard{"hé"}, "06 68 c3 a9"},
        {Shutdown{}, "07"},
        {Frame{2, 1, hex("00 00 ff ff ff 00 00 ff")}, "02 02 00 00 00 01 00 00 00 00 00 ff ff ff 00 00 ff"},
        {Frame{0, 0, {}}, "02 00 00 00 00 00 00 00 00"},
        {Clipboard{std::nullopt}, "03 00"},
        {Clipboard{""}, "03 01"},
        {Clipboard{"ok"}, "03 01 6f 6b"},
        {worker_msg::Ok{}, "04"},
        {ElevatedTarget{}, "05"},
        {worker_msg::Error{"no"}, "06 6e 6f"},
        {DesktopSwitch{"winsta0\\winlogon"}, "07 77 69 6e 73 74 61 30 5c 77 69 6e 6c 6f 67 6f 6e"},
        {Monitors{{}}, "01 5b 5d"},
    };
    for (const auto& c : cases) {
        // Encodes to the bytes and decodes back to the same message.
        std::visit(
            [&](const auto& message) {
                using M = std::decay_t<decltype(message)>;
                // The ternary evaluates only the branch for the alternative actually held, so
                // std::get is never called with the wrong index.
                constexpr bool is_request = std::is_same_v<M, WorkerRequest>;
                const auto bytes = is_request ? encode_worker_request(std::get<0>(c.message))
                                              : encode_worker_response(std::get<1>(c.message));
                ASSERT_TRUE(bytes) << c.bytes;
                EXPECT_EQ(*bytes, hex(c.bytes));
                if constexpr (is_request) {
                    // if constexpr is needed because a decoded request and a decoded response have
                    // different types, and only the matching one compares with M.
                    EXPECT_EQ(decode_worker_request(*bytes).value(), message) << c.bytes;
                } else {
                    EXPECT_EQ(decode_worker_response(*bytes).value(), message) << c.bytes;
                }
            },
            c.message);
    }

    // Two monitors go through JSON and back, checking that the list keeps its length.
    const auto monitors = encode_worker_response(Monitors{{display1(), display1()}});
    ASSERT_TRUE(monitors);
    const auto listed = decode_worker_response(*monitors);
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::get<Monitors>(*listed).monitors.size(), 2u);
}

// An empty expected error means the bytes must decode. The overflow case sets width and height to
// 0x80000000 each, so width * height * 4 = 2^64 does not fit. Clipboard flags other than 00 and
// 01, or bytes after a none flag, are refused.
TEST(WorkerMessages, DecodingRefusesMalformedMessages) {
    struct Case {
        std::string_view bytes;
        bool request;
        std::string error;  // empty: decodes
    } cases[] = {
        {"", true, "malformed worker frame: empty worker request"},
        {"", false, "malformed worker frame: empty worker response"},
        {"00", true, "malformed worker frame: unknown request tag 0"},
        {"08", true, "malformed worker frame: unknown request tag 8"},
        {"08", false, "malformed worker frame: unknown response tag 8"},
        {"04 01 02 03", true, ""},  // payload of a request without one is ignored
        {"07 ff", true, ""},
        {"02 00 00 00", true, "malformed worker frame: CaptureFrame payload must be 4 bytes"},
        {"02 00 00 00 00 00", true, "malformed worker frame: CaptureFrame payload must be 4 bytes"},
        {"06 61 ff", true, "malformed worker frame: invalid utf-8 sequence of 1 bytes from index 1"},
        {"06 ed a0 80", true, "malformed worker frame: invalid utf-8 sequence of 1 bytes from index 0"},
        {"06 e2 82", true, "malformed worker frame: incomplete utf-8 byte sequence from index 0"},
        {"03 7b", true, "IPC codec error: "},
        {"02 00 00 00", false, "malformed worker frame: Frame payload truncated"},
        {"02 02 00 00 00 01 00 00 00 00 00 ff ff ff 00 00", false,
         "malformed worker frame: Frame pixel length 7 != expected 8"},
        {"02 00 00 00 80 00 00 00 80", false, "malformed worker frame: Frame dimensions overflow"},
        {"03", false, "malformed worker frame: invalid Clipboard payload"},
        {"03 02", false, "malformed worker frame: invalid Clipboard payload"},
        {"03 00 00", false, "malformed worker frame: invalid Clipboard payload"},
        {"03 01 c3", false, "malformed worker frame: incomplete utf-8 byte sequence from index 0"},
        {"06 c0 80", false, "malformed worker frame: invalid utf-8 sequence of 1 bytes from index 0"},
        {"07 f4 90 80 80", false, "malformed worker frame: invalid utf-8 sequence of 1 bytes from index 0"},
        {"01 7b 7d", false, "IPC codec error: "},
        {"05 99", false, ""},
    };
    // Requests and responses go through their own decoders, since the same tag byte means
    // different messages in each.
    for (const auto& c : cases) {
        const Bytes bytes = hex(c.bytes);
        std::optional<std::string> error;
        if (c.request) {
            auto r = decode_worker_request(bytes);
            if (!r) error = display(r.error());
        } else {
            auto r = decode_worker_response(bytes);
            if (!r) error = display(r.error());
        }
        if (c.error.empty()) {
            EXPECT_FALSE(error) << c.bytes << ": " << error.value_or("");
        } else {
            ASSERT_TRUE(error) << c.bytes;
            EXPECT_EQ(error->substr(0, c.error.size()), c.error) << c.bytes;
            // An expected text ending in a space, such as "IPC codec error: ", is matched as a
            // prefix only, because the detail that follows comes from the JSON reader; any other
            // text must match in full.
            if (c.error.back() != ' ') {
                EXPECT_EQ(*error, c.error);
            }
        }
    }
}

TEST(WorkerMessages, EncodingLimits) {
    // 2^32 is one more than a u32 holds, so the index cannot be written in its 4 bytes; the u32
    // maximum just below must still encode.
    const auto overflow = encode_worker_request(CaptureFrame{uint64_t{1} << 32});
    ASSERT_FALSE(overflow);
    EXPECT_EQ(display(overflow.error()), "malformed worker frame: monitor_idx overflow");
    EXPECT_TRUE(encode_worker_request(CaptureFrame{std::numeric_limits<uint32_t>::max()}));

    // A pixel buffer one byte beyond what fits with the tag and both sizes.
    Frame big{1, 1, Bytes(WORKER_MAX_FRAME_LEN - 8)};
    // With the 1-byte tag and two 4-byte sizes, WORKER_MAX_FRAME_LEN - 8 pixel bytes make a frame
    // of WORKER_MAX_FRAME_LEN + 1 bytes, and the error reports that total.
    const auto too_large = encode_worker_response(big);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(display(too_large.error()), fmt::format("IPC frame too large: {} bytes", WORKER_MAX_FRAME_LEN + 1));
    // One byte fewer gives a frame of exactly WORKER_MAX_FRAME_LEN, which is still allowed.
    big.bgra.pop_back();
    const auto fits = encode_worker_response(big);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), WORKER_MAX_FRAME_LEN);
}

std::string event_json(const InputEvent& event) {
    // The event is wrapped with a default monitor only to reach the serializer; the event's JSON
    // is then cut out from between the "event" key and the ",\"monitor\":" that follows it.
    const auto text = inject_input_to_json(InjectInputOwned{event, MonitorInfo{}});
    EXPECT_TRUE(text);
    const std::string prefix = R"({"event":)";
    const size_t end = text->find(R"(,"monitor":)");
    return text->substr(prefix.size(), end - prefix.size());
}

TEST(WorkerMessages, InputEventJsonForms) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        InputEvent event;
        std::string json;
    } cases[] = {
        {input::MouseMove{0.25f, 1.0f}, R"({"MouseMove":{"nx":0.25,"ny":1.0}})"},
        {input::MouseMove{0.1f, 1.0f / 3.0f}, R"({"MouseMove":{"nx":0.1,"ny":0.33333334}})"},
        {input::MouseMove{0.0f, -2.5f}, R"({"MouseMove":{"nx":0.0,"ny":-2.5}})"},
        {input::MouseUp{MouseButton::X2, 0.5f, 0.75f}, R"({"MouseUp":{"button":"X2","nx":0.5,"ny":0.75}})"},
        {input::MouseWheel{-120, 2147483647}, R"({"MouseWheel":{"delta_x":-120,"delta_y":2147483647}})"},
        {input::KeyDown{KeyCode::named(KeyKind::Ctrl)}, R"({"KeyDown":"Ctrl"})"},
        {input::KeyUp{KeyCode::raw(65535, 30)}, R"({"KeyUp":{"Raw":{"vk":65535,"scan":30}}})"},
        {input::UnicodeText{"a\"\\\n\x01é"}, R"({"UnicodeText":"a\"\\\n\u0001é"})"},
        {input::ReleaseAll{}, R"("ReleaseAll")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_json(c.event), c.json);
        // The monitor is given in its eight-field array form, so each event is read back inside a
        // complete request.
        const auto back = inject_input_from_json(R"({"monitor":[0,"",0,0,0,0,100,false],"event":)" + c.json + "}");
        ASSERT_TRUE(back) << c.json << ": " << display(back.error());
        EXPECT_EQ(back->event, c.event) << c.json;
    }

    // Floats that are not finite are written as null, which the reader refuses.
    EXPECT_EQ(event_json(input::MouseMove{nan, inf}), R"({"MouseMove":{"nx":null,"ny":null}})");
    // NaN is written as null, which the reader refuses, so a non-finite coordinate cannot
    // round-trip.
    const auto text = inject_input_to_json(InjectInputOwned{input::MouseMove{nan, 0.5f}, MonitorInfo{}});
    ASSERT_TRUE(text);
    EXPECT_FALSE(inject_input_from_json(*text));

    // Every float round-trips through its shortest form.
    for (const float f : {1e-7f, 3.4028235e38f, 0.1f + 0.2f, -0.0f, 16777217.0f, 1.17549435e-38f}) {
        // The cases include the largest float, the smallest normal float, -0.0, 0.1f + 0.2f and a
        // value above 2^24; each must read back to exactly the same float.
        const auto back = inject_input_from_json(
            R"({"monitor":[0,"",0,0,0,0,100,false],"event":)" + event_json(input::MouseMove{f, f}) + "}");
        ASSERT_TRUE(back) << f;
        EXPECT_EQ(std::get<input::MouseMove>(back->event).nx, f);
    }
}

TEST(WorkerMessages, JsonReaderRules) {
    const std::string monitor = R"({"id":0,"name":"\\\\.\\DISPLAY1","x":0,"y":0,"width":1920,"height":1080,"scale_factor_percent":100,"is_primary":true})";
    // Builds a request body from an event fragment and a monitor fragment, so each case varies
    // only one of the two.
    auto with = [&](std::string_view event, std::string_view mon) {
        return "{\"event\":" + std::string(event) + ",\"monitor\":" + std::string(mon) + "}";
    };
    struct Case {
        std::string json;
        bool accepted;
    } cases[] = {
        {std::string(WORKED_EXAMPLE), true},
        // keys in any order, unknown keys ignored, whitespace around values
        {R"({"monitor":)" + monitor + R"(,"extra":[1,{"a":2}],"event":{"MouseMove":{"ny":0.5,"nx":0.25}}})", true},
        {" \n" + with(R"( { "MouseMove" : { "nx" : 1 , "ny" : 0 } } )", monitor) + "\t", true},
        // records as arrays in declaration order
        {R"([{"MouseDown":["Left",0.25,0.5]},[0,"m",-5,-6,1,2,150,false]])", true},
        {with(R"({"KeyDown":{"Raw":[13,28]}})", monitor), true},
        {with(R"({"MouseMove":[0.25]})", monitor), false},
        {with(R"({"KeyDown":{"Raw":[13,28,1]}})", monitor), false},
        {R"([{"MouseMove":[0.25,0.5]}])", false},
        {with(R"({"MouseMove":{"nx":0.25,"ny":0.5}})", "[0,\"\",0,0,0,0,100]"), false},
        // missing and repeated keys
        {with(R"({"MouseMove":{"nx":0.25}})", monitor), false},
        {with(R"({"MouseMove":{"nx":0.25,"ny":0.5,"nx":0.75}})", monitor), false},
        {R"({"event":"ReleaseAll","event":"ReleaseAll","monitor":)" + monitor + "}", false},
        // variants
        {with(R"("MouseMove")", monitor), false},
        {with(R"({"ReleaseAll":null})", monitor), false},
        {with(R"({"Teleport":{}})", monitor), false},
        {with(R"({"KeyDown":"Hyper"})", monitor), false},
        {with(R"({"MouseDown":{"button":"Fourth","nx":0,"ny":0}})", monitor), false},
        {with(R"({"MouseMove":{"nx":0,"ny":0},"MouseUp":{"nx":0,"ny":0}})", monitor), false},
        // numbers must fit their fields
        {with(R"({"KeyDown":{"Raw":{"vk":65536,"scan":0}}})", monitor), false},
        {with(R"({"KeyDown":{"Raw":{"vk":-1,"scan":0}}})", monitor), false},
        {with(R"({"MouseWheel":{"delta_x":2147483648,"delta_y":0}})", monitor), false},
        {with(R"({"MouseWheel":{"delta_x":-2147483648,"delta_y":0}})", monitor), true},
        {with(R"({"MouseWheel":{"delta_x":1.5,"delta_y":0}})", monitor), false},
        {with(R"({"MouseMove":{"nx":1e39,"ny":0}})", monitor), false},
        {with(R"({"MouseMove":{"nx":"0.5","ny":0}})", monitor), false},
        {with("\"ReleaseAll\"", R"([4294967296,"",0,0,0,0,100,false])"), false},
        {with("\"ReleaseAll\"", R"([0,"",0,0,0,0,100,1])"), false},
        // anything after the value, and broken JSON
        {std::string(WORKED_EXAMPLE) + " x", false},
        {std::string(WORKED_EXAMPLE) + "{}", false},
        {std::string(WORKED_EXAMPLE.substr(0, 40)), false},
        {"{\"event\":{\"UnicodeText\":\"\xff\"},\"monitor\":" + monitor + "}", false},
    };
    for (const auto& c : cases) {
        // Every refusal, whatever its cause, must be reported as a codec error.
        const auto r = inject_input_from_json(c.json);
        EXPECT_EQ(r.has_value(), c.accepted) << c.json;
        if (!r) {
            EXPECT_EQ(r.error().kind(), IpcError::Kind::Codec) << c.json;
        }
    }

    // Nesting is limited, even under a key that is skipped.
    for (const auto& [depth, accepted] : {std::pair{126, true}, std::pair{127, false}, std::pair{100000, false}}) {
        // The deep value sits under the unknown key "x", so nesting is counted even where values
        // are skipped: 126 arrays are accepted, while 127 and 100000 are refused as codec errors.
        const std::string deep = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
        const auto r = inject_input_from_json(R"({"x":)" + deep + R"(,"event":"ReleaseAll","monitor":)" + monitor + "}");
        EXPECT_EQ(r.has_value(), accepted) << depth;
        if (!r) {
            EXPECT_EQ(r.error().kind(), IpcError::Kind::Codec) << depth;
        }
    }

    // A monitor list may mix the array and object forms. A single monitor object that is not
    // inside a list is refused.
    const auto list = monitors_from_json(R"([[1,"b",0,0,1,1,100,false], {"id":0,"name":"a","x":0,"y":0,"width":1,"height":1,"scale_factor_percent":100,"is_primary":true}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(1).name, "a");
    EXPECT_FALSE(monitors_from_json(monitor));
}

TEST(WorkerMessages, TextFormOfReplies) {
    struct Case {
        WorkerResponse response;
        std::string text;
    } cases[] = {
        {worker_msg::Ok{}, "Ok"},
        {ElevatedTarget{}, "ElevatedTarget"},
        {Clipboard{std::nullopt}, "Clipboard(None)"},
        {Clipboard{"a\"b"}, R"(Clipboard(Some("a\"b")))"},
        {DesktopSwitch{"winsta0\\winlogon"}, R"(DesktopSwitch("winsta0\\winlogon"))"},
        {worker_msg::Error{"x"}, R"(Error("x"))"},
        {Frame{1, 1, {1, 2, 3, 255}}, "Frame { width: 1, height: 1, bgra: [1, 2, 3, 255] }"},
        {Monitors{{display1()}},
         R"(Monitors([MonitorInfo { id: 0, name: "\\\\.\\DISPLAY1", x: 0, y: 0, width: 1920, height: 1080, scale_factor_percent: 100, is_primary: true }]))"},
    };
    // Replies render as text in a struct-like form, with strings quoted and backslashes and quotes
    // escaped.
    for (const auto& c : cases) EXPECT_EQ(worker_response_debug(c.response), c.text);

    // Long pixel lists are cut short like every other byte list.
    const std::string big = worker_response_debug(Frame{100, 100, Bytes(40000, 7)});
    // A 40000-byte pixel buffer renders in under 400 characters, with a "more)" marker in place of
    // the bytes left out.
    EXPECT_LT(big.size(), 400u);
    EXPECT_NE(big.find("more)"), std::string::npos);
}

}  // namespace
}  // namespace norva
