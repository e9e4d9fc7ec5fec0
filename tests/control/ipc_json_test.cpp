/*
 * Checks the JSON codec for IPC requests and responses against exact texts: what ipc_to_json
 * writes byte for byte, which looser forms ipc_from_json still reads, and which inputs it refuses
 * with a Codec error. The helpers turn test strings into byte spans and build records whose fields
 * reach the codec's edge values. Each record type is then written and read back and compared field
 * by field. The last test pins the debug texts of responses and the display texts of every
 * IpcError kind.
 */
#include "control/ipc_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norva {
namespace {

// Views the characters in place as bytes, so the span is valid only while the viewed string lives;
// every caller passes a literal or a string that outlives the call.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The target type chooses which variant set ipc_from_json decodes; both helpers return its Result
// unchanged.
Result<IpcResponse, IpcError> read_response(std::string_view s) { return ipc_from_json<IpcResponse>(bytes_of(s)); }
Result<IpcRequest, IpcError> read_request(std::string_view s) { return ipc_from_json<IpcRequest>(bytes_of(s)); }

// Fills the key with consecutive bytes from first, so key_of(200) gives 200, 201 … 231. Bytes
// above 127 check that the key is written as plain numbers.
Key32 key_of(uint8_t first) {
    Key32 k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}

// has_unattended_password and pending_approval keep their defaults, and the expected text below
// relies on them being false and null.
IpcHostStatus sample_status() {
    IpcHostStatus s;
    s.peer_id = PeerId{123456789};
    s.relay_status = relay_status::Connected{};
    s.temp_password = "\u2026";
    s.in_session = true;
    s.active_viewer = PeerId{987654321};
    s.viewer_admitted = true;
    s.host_download_dir = "C:\\ProgramData\\norva\\received";
    s.host_transfers.push_back(
        IpcTransferEntry{1, TransferDirection::Incoming, "a.txt", 65536, 100000, TransferStatus::in_progress()});
    return s;
}

// Unit variants are written as a bare quoted name and data variants as an object keyed by the
// variant name, with no whitespace anywhere.
TEST(IpcJson, WritesTheDocumentedTexts) {
    auto respond = ipc_to_json(IpcRequest{ipc_request::RespondApproval{7, ApprovalDecision::AcceptViewOnly}});
    ASSERT_TRUE(respond);
    EXPECT_EQ(*respond, R"({"RespondApproval":{"request_id":7,"decision":"AcceptViewOnly"}})");
    // The byte count also rules out a trailing newline or padding that the string comparison above
    // would already catch.
    EXPECT_EQ(respond->size(), 64u);
    EXPECT_EQ(*ipc_to_json(IpcRequest{ipc_request::GetStatus{}}), "\"GetStatus\"");

    auto status = ipc_to_json(IpcResponse{ipc_response::Status{sample_status()}});
    ASSERT_TRUE(status);
    // Fields appear in the record's declaration order, not sorted: viewer_admitted comes last even
    // though it is set early in sample_status. Each backslash in the path is doubled.
    EXPECT_EQ(*status,
              "{\"Status\":{\"peer_id\":123456789,\"relay_status\":\"Connected\",\"temp_password\":\"\u2026\","
              "\"has_unattended_password\":false,\"in_session\":true,\"active_viewer\":987654321,"
              "\"pending_approval\":null,\"host_download_dir\":\"C:\\\\ProgramData\\\\norva\\\\received\","
              "\"host_transfers\":[{\"transfer_id\":1,\"direction\":\"Incoming\",\"filename\":\"a.txt\","
              "\"transferred\":65536,\"total\":100000,\"status\":\"InProgress\"}],\"viewer_admitted\":true}}");

    EXPECT_EQ(*ipc_to_json(IpcResponse{ipc_response::WorkerSpawned{4242}}), R"({"WorkerSpawned":{"pid":4242}})");
    EXPECT_EQ(*ipc_to_json(IpcResponse{ipc_response::Ok{}}), "\"Ok\"");
}

TEST(IpcJson, EscapesStringsExactly) {
    const std::string text = std::string("q\"b\\\b\t\n\f\r") + '\x01' + '\x1f' + "\x7f\xC3\xA9";
    auto json = ipc_to_json(IpcResponse{ipc_response::Error{text}});
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "{\"Error\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"}");
    // Text that is not UTF-8 cannot be written.
    auto bad = ipc_to_json(IpcResponse{ipc_response::Error{"\xff"}});
    // Failure to write is reported as a Result error, not by throwing.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), IpcError::Kind::Codec);
}

// The accepted forms are surrounding whitespace, a unit variant given as an object with null, a
// data variant given as a one-element array, unknown fields at any nesting depth, and a surrogate
// pair that decodes to one four-byte UTF-8 character.
TEST(IpcJson, AcceptsTheLenientForms) {
    struct Case {
        std::string_view text;
        IpcResponse expected;
    };
    const Case cases[] = {
        {"\"Ok\"", ipc_response::Ok{}},
        {" \t\r\n\"Ok\" \n", ipc_response::Ok{}},
        {"{\"Ok\":null}", ipc_response::Ok{}},
        {"{\"WorkerSpawned\":[4242]}", ipc_response::WorkerSpawned{4242}},
        {"{\"WorkerSpawned\":{\"x\":[1,{}],\"pid\":7}}", ipc_response::WorkerSpawned{7}},
        {"{\"Error\":\"\\ud83d\\ude00\"}", ipc_response::Error{"\xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        auto r = read_response(c.text);
        ASSERT_TRUE(r) << c.text << ": " << display(r.error());
        EXPECT_EQ(*r, c.expected) << c.text;
    }

    auto file = read_request(R"({"SendHostFile":{"path":"C:\\a.txt","x":[1,{}]}})");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, IpcRequest{ipc_request::SendHostFile{"C:\\a.txt"}});
    // A unit enum value may also come as an object whose only key is its name and whose value is
    // null.
    auto reject = read_request(R"({"RespondApproval":{"request_id":1,"decision":{"Reject":null}}})");
    ASSERT_TRUE(reject);
    EXPECT_EQ(*reject, (IpcRequest{ipc_request::RespondApproval{1, ApprovalDecision::Reject}}));
    auto no_pin = read_request(
        R"({"UpdateServerConfig":{"server_addr":"r:7070","network_key":"k","allow_insecure_dev":true}})");
    ASSERT_TRUE(no_pin);
    // The absent second field of the config reads as nullopt, while the required fields around it
    // must be present.
    EXPECT_EQ(*no_pin, (IpcRequest{ipc_request::UpdateServerConfig{{"r:7070", std::nullopt, "k", true}}}));

    // Optional fields may be left out of an object; the rest may come in any order.
    auto partial = read_response(
        R"({"Status":{"host_transfers":[],"host_download_dir":"d","in_session":false,"has_unattended_password":true,)"
        R"("temp_password":"p","relay_status":{"Error":"down"},"peer_id":5}})");
    ASSERT_TRUE(partial) << display(partial.error());
    // std::get would throw on another variant; the ASSERT above stops the test first.
    const auto& st = std::get<ipc_response::Status>(*partial).status;
    EXPECT_FALSE(st.active_viewer);
    EXPECT_FALSE(st.pending_approval);
    EXPECT_EQ(st.relay_status, RelayStatus{relay_status::Error{"down"}});
}

TEST(IpcJson, RefusesWhatIsNotStrictJsonOfTheRecord) {
    // 126 brackets plus the object make 127 nesting levels, and the 127-bracket version makes 128:
    // exactly one level on each side of the depth limit.
    const std::string deep_127 = std::string(126, '[') + "{\"Error\":\"x\"}" + std::string(126, ']');
    const std::string deep_128 = std::string(127, '[') + "{\"Error\":\"x\"}" + std::string(127, ']');
    const std::string_view refused_responses[] = {
        "",
        "   ",
        "\"Ok\" x",
        "\xEF\xBB\xBF\"Ok\"",
        "\"Status\"",
        "\"Nope\"",
        "{\"Ok\":null,\"Error\":\"x\"}",
        "{\"Ok\":1}",
        "{\"WorkerSpawned\":{\"pid\":1,\"pid\":2}}",
        "{\"WorkerSpawned\":{\"pid\":-1}}",
        "{\"WorkerSpawned\":{\"pid\":1.0}}",
        "{\"WorkerSpawned\":{\"pid\":1e3}}",
        "{\"WorkerSpawned\":{\"pid\":4294967296}}",
        "{\"WorkerSpawned\":{\"pid\":true}}",
        "{\"WorkerSpawned\":[]}",
        "{\"WorkerSpawned\":[1,2]}",
        "{\"Error\":\"a\x01\"}",
        "{\"Error\":\"\\ud83d\"}",
        "{\"Error\":null}",
        // has_unattended_password missing
        R"({"Status":{"peer_id":5,"relay_status":"Connected","temp_password":"p","in_session":false,)"
        R"("active_viewer":null,"pending_approval":null,"host_download_dir":"d","host_transfers":[]}})",
    };
    // The refusals cover an empty or whitespace-only text, trailing text, a byte-order mark, and a
    // data variant given by name alone. They also cover an unknown or second variant key, a
    // non-null unit value, a duplicate field, and pid values that are negative, fractional, in
    // exponent form, above 32 bits, or boolean. The rest are wrong array lengths, a raw control
    // byte, a lone surrogate, null for a string, and a missing required field.
    for (auto text : refused_responses) {
        auto r = read_response(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind(), IpcError::Kind::Codec) << text;
        EXPECT_TRUE(display(r.error()).starts_with("IPC codec error: ")) << text;
    }
    // Depth: 127 levels are read as far as the structure goes, 128 are refused outright.
    auto r127 = read_response(deep_127);
    ASSERT_FALSE(r127);
    // The 127-level text fails only on its shape, so its message must not speak of recursion; that
    // difference is what tells the two cases apart.
    EXPECT_EQ(display(r127.error()).find("recursion"), std::string::npos) << display(r127.error());
    auto r128 = read_response(deep_128);
    ASSERT_FALSE(r128);
    EXPECT_NE(display(r128.error()).find("recursion"), std::string::npos);
    // This text is refused as an unknown variant name, not for depth: brackets inside a string are
    // not counted as nesting.
    EXPECT_FALSE(read_response("\"[[[[" + std::string(200, '[') + "\""));  // brackets in a string do not count
    EXPECT_TRUE(read_response("{\"Error\":\"" + std::string(200, '[') + "\"}"));

    // These cover a request_id that is negative, fractional, or one past 64 bits, an unknown
    // decision, a missing allow_insecure_dev, and SendHostFile with no path or written as a bare
    // name.
    const std::string_view refused_requests[] = {
        R"({"RespondApproval":{"request_id":-1,"decision":"Reject"}})",
        R"({"RespondApproval":{"request_id":1.0,"decision":"Reject"}})",
        R"({"RespondApproval":{"request_id":18446744073709551616,"decision":"Reject"}})",
        R"({"RespondApproval":{"request_id":1,"decision":"Maybe"}})",
        R"({"UpdateServerConfig":{"server_addr":"r","network_key":"k"}})",
        R"({"SendHostFile":{}})",
        R"("SendHostFile")",
    };
    for (auto text : refused_requests) EXPECT_FALSE(read_request(text)) << text;
}

TEST(IpcJson, PublicKeyIsExactly32Bytes) {
    auto prompt_json = [](std::string key) {
        return R"({"Status":{"peer_id":1,"relay_status":"Connecting","temp_password":"p",)"
               R"("has_unattended_password":false,"in_session":false,"active_viewer":null,)"
               R"("pending_approval":{"request_id":3,"peer_id":987654321,"peer_pubkey":[)" +
               key + R"(]},"host_download_dir":"d","host_transfers":[]}})";
    };
    // Builds n comma-separated numbers: the first is value and the rest are 1, so ints(3, 255)
    // gives "255,1,1".
    auto ints = [](int n, int value) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i == 0 ? value : 1);
        return s;
    };
    EXPECT_TRUE(read_response(prompt_json(ints(32, 255))));
    EXPECT_FALSE(read_response(prompt_json(ints(31, 1))));
    EXPECT_FALSE(read_response(prompt_json(ints(33, 1))));
    // 256 does not fit in a key byte, even with the length right.
    EXPECT_FALSE(read_response(prompt_json(ints(32, 256))));
    // An array form of a record must hold every field, optional ones included.
    auto short_prompt = read_response(
        R"({"Status":[1,"Connected","p",false,false,null,[3,9],"d",[],null]})");
    ASSERT_FALSE(short_prompt);
    EXPECT_NE(display(short_prompt.error()).find("struct IpcApprovalPrompt with 3 elements"), std::string::npos)
        << display(short_prompt.error());
}

TEST(IpcJson, EveryRecordReadsBackEqual) {
    IpcHostStatus full = sample_status();
    full.relay_status = relay_status::Error{"tls \"pin\" mismatch\n"};
    full.has_unattended_password = true;
    // UINT64_MAX ids and counts check that 64-bit values survive the text without any rounding
    // through floating point.
    full.pending_approval = IpcApprovalPrompt{UINT64_MAX, PeerId{999999999}, key_of(200)};
    full.host_transfers.push_back(IpcTransferEntry{UINT64_MAX, TransferDirection::Outgoing, "b\xC3\xA9.bin", 0,
                                                   UINT64_MAX, TransferStatus::failed("disk full")});
    full.host_transfers.push_back(
        IpcTransferEntry{3, TransferDirection::Incoming, "c", 5, 5, TransferStatus::completed()});
    full.host_transfers.push_back(IpcTransferEntry{4, TransferDirection::Outgoing, "d", 5, 5,
                                                   TransferStatus::unconfirmed("session ended: the viewer disconnected")});
    const IpcResponse responses[] = {
        ipc_response::Status{full},
        ipc_response::Status{IpcHostStatus{}},
        ipc_response::Ok{},
        ipc_response::WorkerSpawned{UINT32_MAX},
        ipc_response::Error{"no pending approval matching request_id 7"},
    };
    for (const auto& r : responses) {
        auto json = ipc_to_json(r);
        ASSERT_TRUE(json);
        auto back = read_response(*json);
        ASSERT_TRUE(back) << *json << ": " << display(back.error());
        EXPECT_EQ(*back, r) << *json;
    }
    const IpcRequest requests[] = {
        ipc_request::GetStatus{},
        ipc_request::RegenerateTempPassword{},
        ipc_request::SetUnattendedPassword{"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"},
        ipc_request::RespondApproval{UINT64_MAX, ApprovalDecision::AcceptFullControl},
        ipc_request::SendHostFile{"C:\\Users\\a\\b \"c\".txt"},
        ipc_request::UpdateServerConfig{{"[::1]:7070", std::string(64, 'a'), "", false}},
        ipc_request::LaunchSessionWorker{"winsta0\\default"},
    };
    for (const auto& q : requests) {
        auto json = ipc_to_json(q);
        ASSERT_TRUE(json);
        auto back = read_request(*json);
        ASSERT_TRUE(back) << *json << ": " << display(back.error());
        EXPECT_EQ(*back, q) << *json;
    }
    // Equality looks at every field: the key byte by byte, the lists in order.
    IpcHostStatus other = full;
    // Flips only the lowest bit of the last key byte, so equality must compare all 32 bytes.
    other.pending_approval->peer_pubkey[31] ^= 1;
    EXPECT_NE(other, full);
    other = full;
    // Same rows in a different order must compare unequal, so the lists are compared in order.
    std::swap(other.host_transfers[0], other.host_transfers[1]);
    EXPECT_NE(other, full);
}

TEST(IpcRecords, DebugTextsAndErrorTexts) {
    // The debug texts follow a Rust-like Debug layout: struct fields in braces, tuple payloads in
    // parentheses, and strings quoted with escapes.
    EXPECT_EQ(ipc_response_debug(ipc_response::WorkerSpawned{4242}), "WorkerSpawned { pid: 4242 }");
    EXPECT_EQ(ipc_response_debug(ipc_response::Ok{}), "Ok");
    EXPECT_EQ(ipc_response_debug(ipc_response::Error{"a\"b"}), "Error(\"a\\\"b\")");
    IpcHostStatus s = sample_status();
    s.temp_password = "Secr3tPw";
    const std::string status = ipc_response_debug(ipc_response::Status{s});
    EXPECT_TRUE(status.starts_with("Status(IpcHostStatus { peer_id: PeerId(123456789), relay_status: Connected, "))
        << status;
    EXPECT_NE(status.find("active_viewer: Some(PeerId(987654321)), pending_approval: None"), std::string::npos);
    EXPECT_NE(status.find("status: InProgress }]"), std::string::npos) << status;
    // The temporary password must never appear in the debug text, although the other fields do.
    EXPECT_EQ(status.find("Secr3tPw"), std::string::npos);

    struct Case {
        IpcError error;
        std::string_view text;
    };
    // Each error kind's display text is a fixed prefix followed by its detail. Frame sizes are
    // shown as a byte count.
    const Case cases[] = {
        {IpcError::io(IoError::custom(IoErrorKind::UnexpectedEof, "early eof")), "IPC I/O error: early eof"},
        {IpcError::codec("trailing characters at line 1 column 6"),
         "IPC codec error: trailing characters at line 1 column 6"},
        {IpcError::malformed_worker_frame("tag 9"), "malformed worker frame: tag 9"},
        {IpcError::frame_too_large(1048577), "IPC frame too large: 1048577 bytes"},
        {IpcError::service("no active incoming session"), "service error: no active incoming session"},
        {IpcError::unexpected_response("Ok"), "unexpected IPC response: Ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(display(c.error), c.text);
}

}  // namespace
}  // namespace norva
