/*
 * Tests the host's shared state and the handling of requests from the window. Each test builds the
 * state with `new_state`, then drives it directly through the `host_state_*` functions or through
 * `handle_host_request`, and reads the result back with `host_status_snapshot`. Work that a
 * request starts on its own, such as a file send, runs on the executor it was given, so a test
 * decides when that work runs. `ServiceApprovalHandler` is the waiting side of the approval
 * prompts that the `RespondApproval` requests answer.
 */
#include "control/approval.hpp"
#include "control/host_request.hpp"
#include "control/host_state.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "platform/storage_sys.hpp"
#include "platform/temp_dir.hpp"
#include "proto/os_random_testing.hpp"
#include "proto/password.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "session/transfer_hub.hpp"
#include "support/bounded_wait.hpp"

namespace norva {
namespace {

// An Argon2id hash in PHC form that `SetUnattendedPassword` accepts. The tests compare it byte for
// byte with what gets stored and written to disk.
constexpr std::string_view PHC = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$"
                                 "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// Builds a host with peer id 123456789. Storage without a data directory has nowhere to persist
// to, so saving the unattended password fails with "no persistent data directory configured".
std::shared_ptr<HostState> new_state(std::optional<std::filesystem::path> data_dir = std::nullopt,
                                     std::optional<std::string> hash = std::nullopt) {
    auto state = host_state_new(PeerId{123456789}, std::move(hash), std::make_shared<Storage>(std::move(data_dir)));
    EXPECT_TRUE(state);
    return *state;
}

// Each call handles one request with the executor of `io`. Anything the handler spawns, like a
// file send, runs only when the test calls `io.run()`, after the response has come back.
struct Handler {
    asio::io_context io;
    std::shared_ptr<HostState> state;
    IpcResponse operator()(IpcRequest request) { return handle_host_request(state, std::move(request), io.get_executor()); }
};

// Gives the text of an Error response, or a marker string for any other kind, so a mismatch shows
// up in the expectation's message.
std::string error_text(const IpcResponse& r) {
    const auto* e = std::get_if<ipc_response::Error>(&r);
    return e ? e->text : "(not an error)";
}

// Records a failure when the response is not a Status and returns a default status in that case.
IpcHostStatus status_of(const IpcResponse& r) {
    const auto* s = std::get_if<ipc_response::Status>(&r);
    EXPECT_TRUE(s);
    return s ? s->status : IpcHostStatus{};
}

// Builds a key with every byte equal to `b`, so that each prompt in a test carries a key that
// tells it apart.
Key32 key(uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

TEST(HostState, NewStateAndSnapshot) {
    // A hash made only of whitespace (tab, space, U+3000) counts as no unattended password.
    auto blank = new_state(std::nullopt, std::string(" \t\u3000"));
    auto s = host_status_snapshot(*blank);
    EXPECT_EQ(s.peer_id, PeerId{123456789});
    EXPECT_EQ(s.relay_status, RelayStatus{relay_status::Connecting{}});
    EXPECT_EQ(s.temp_password.size(), TEMP_PASSWORD_LEN);
    EXPECT_FALSE(s.has_unattended_password);
    EXPECT_FALSE(s.in_session);
    EXPECT_TRUE(s.host_transfers.empty());
    EXPECT_EQ(host_state_auth_settings(*blank).temp_password, s.temp_password);
    EXPECT_TRUE(host_status_snapshot(*new_state(std::nullopt, std::string(PHC))).has_unattended_password);
    {
        // While randomness fails, creating the state fails with a Crypto-kind error instead of
        // producing a host.
        ScopedRandomFailure fail;
        auto failed = host_state_new(PeerId{1}, std::nullopt, std::make_shared<Storage>(std::nullopt));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), ProtocolError::Kind::Crypto);
    }
}

// A viewer is let in only once its session says so, and each new viewer
// (or none) starts out not let in.
TEST(HostState, AViewerIsLetInOnlyOnceAdmitted) {
    auto state = new_state();
    const auto admitted = [&] { return host_status_snapshot(*state).viewer_admitted; };
    // With no active viewer the call has no effect, and the viewer set next still starts out not
    // admitted.
    host_state_set_viewer_admitted(*state);  // nobody to let in
    EXPECT_EQ(admitted(), false);
    host_state_set_active_viewer(*state, PeerId{987654321});
    EXPECT_EQ(admitted(), false);
    host_state_set_viewer_admitted(*state);
    EXPECT_EQ(admitted(), true);
    // Setting a new active viewer clears admission, even when it replaces an admitted one.
    host_state_set_active_viewer(*state, PeerId{123456789});
    EXPECT_EQ(admitted(), false);
    host_state_set_viewer_admitted(*state);
    // Forgetting the viewer clears admission too, so the viewer at 651 starts over even though its
    // id was admitted earlier.
    host_state_forget_viewer(*state);
    EXPECT_EQ(admitted(), false);
    host_state_set_active_viewer(*state, PeerId{987654321});
    EXPECT_EQ(admitted(), false);
}

TEST(HostState, SessionsKeepTheirTransfersAfterTheyEnd) {
    auto state = new_state();
    test::TempDir dir;
    auto hub = new_transfer_hub(dir.path());
    transfer_list_push(*hub, 1, "a.txt", 10, TransferStatus::in_progress());
    auto [tx, rx] = rt::make_channel<SessionMessage>(4);
    host_state_set_active_viewer(*state, PeerId{987654321});
    host_state_attach_session(*state, hub, tx);
    auto s = host_status_snapshot(*state);
    EXPECT_TRUE(s.in_session);
    ASSERT_EQ(s.host_transfers.size(), 1u);
    EXPECT_EQ(s.host_transfers[0].filename, "a.txt");
    // The snapshot's download folder is the directory the attached hub was created with.
    EXPECT_EQ(s.host_download_dir, dir.path().string());

    // Detaching the sender and clearing the viewer ends the session, but the hub's rows stay
    // listed.
    host_state_clear_session_sender(*state);
    host_state_set_active_viewer(*state, std::nullopt);
    s = host_status_snapshot(*state);
    EXPECT_FALSE(s.in_session);
    EXPECT_EQ(s.host_transfers.size(), 1u);

    // Attaching another hub replaces the listed transfers with that hub's empty list.
    host_state_attach_session(*state, new_transfer_hub(dir.path()), tx);
    EXPECT_TRUE(host_status_snapshot(*state).host_transfers.empty());
}

TEST(HostState, ApprovalsReplaceEachOtherAndIdsSaturate) {
    auto state = new_state();
    // Request ids start at 1 and count up with each publish. Each publish hands back a receiver
    // for the decision.
    auto [first, first_answer] = host_state_publish_approval(*state, PeerId{111111111}, key(1));
    EXPECT_EQ(first, 1u);
    auto [second, second_answer] = host_state_publish_approval(*state, PeerId{222222222}, key(2));
    EXPECT_EQ(second, 2u);
    // The older waiter is rejected at once; only the newer prompt shows.
    auto older = first_answer.try_recv();
    // The replaced waiter gets an empty decision, meaning rejected, without waiting for the
    // window.
    ASSERT_TRUE(older);
    EXPECT_FALSE(*older);
    auto s = host_status_snapshot(*state);
    ASSERT_TRUE(s.pending_approval);
    EXPECT_EQ(*s.pending_approval, (IpcApprovalPrompt{2, PeerId{222222222}, key(2)}));

    // Clearing only removes the approval whose id is pending. Id 1 was already replaced, so the
    // prompt for id 2 stays.
    host_state_clear_approval(*state, 1);  // no longer pending: nothing changes
    EXPECT_TRUE(host_status_snapshot(*state).pending_approval);
    host_state_clear_approval(*state, 2);
    EXPECT_FALSE(host_status_snapshot(*state).pending_approval);

    // The counter saturates instead of wrapping. Starting from UINT64_MAX, two publishes both get
    // UINT64_MAX, and the id never becomes 0.
    state->with_lock([](HostStateFields& f) { f.next_request_id = UINT64_MAX; });
    EXPECT_EQ(host_state_publish_approval(*state, PeerId{1}, key(0)).first, UINT64_MAX);
    EXPECT_EQ(host_state_publish_approval(*state, PeerId{1}, key(0)).first, UINT64_MAX);
}

TEST(HostRequest, PasswordsAndStatus) {
    test::TempDir dir;
    Handler h{{}, new_state(dir.path())};
    const auto before = host_status_snapshot(*h.state);
    // GetStatus answers with exactly the snapshot the state gives directly.
    EXPECT_EQ(status_of(h(ipc_request::GetStatus{})), before);

    const auto renewed = status_of(h(ipc_request::RegenerateTempPassword{}));
    EXPECT_NE(renewed.temp_password, before.temp_password);
    EXPECT_EQ(renewed.temp_password.size(), TEMP_PASSWORD_LEN);
    {
        // When randomness fails, regeneration answers with an error, and the check at 716 shows
        // the previous password is kept.
        ScopedRandomFailure fail;
        EXPECT_TRUE(error_text(h(ipc_request::RegenerateTempPassword{})).starts_with("CSPRNG failed: "));
    }
    EXPECT_EQ(host_status_snapshot(*h.state).temp_password, renewed.temp_password);

    // Extra keys of the old file are not kept.
    test::write_file(dir / "config.json", R"({"unattended_password_hash": null, "other": 1})");
    // The config file is rewritten with only the hash key, indented by two spaces. The unrelated
    // "other" key is dropped.
    const auto set = status_of(h(ipc_request::SetUnattendedPassword{std::string(PHC)}));
    EXPECT_TRUE(set.has_unattended_password);
    EXPECT_EQ(test::read_file(dir / "config.json"),
              "{\n  \"unattended_password_hash\": \"" + std::string(PHC) + "\"\n}");
    EXPECT_EQ(host_state_auth_settings(*h.state).unattended_password_hash, std::string(PHC));
}

TEST(HostRequest, UnattendedPasswordFailuresChangeNothing) {
    test::TempDir dir;
    Handler h{{}, new_state(dir.path())};
    // Malformed hashes are refused before storage is touched. The empty directory at 732 shows
    // nothing was written.
    EXPECT_TRUE(error_text(h(ipc_request::SetUnattendedPassword{""})).starts_with("invalid Argon2id password hash: "));
    EXPECT_TRUE(error_text(h(ipc_request::SetUnattendedPassword{"secret"})).starts_with("invalid Argon2id password hash: "));
    EXPECT_TRUE(dir.entries().empty());

    // A config file that cannot be parsed makes the save fail, and the file is left exactly as it
    // was.
    test::write_file(dir / "config.json", "{not json");
    EXPECT_TRUE(error_text(h(ipc_request::SetUnattendedPassword{std::string(PHC)}))
                    .starts_with("failed to persist unattended password: storage error: invalid JSON in "));
    EXPECT_EQ(test::read_file(dir / "config.json"), "{not json");

    Handler portable{{}, new_state()};
    EXPECT_EQ(error_text(portable(ipc_request::SetUnattendedPassword{std::string(PHC)})),
              "failed to persist unattended password: storage error: no persistent data directory configured");
    // None of the failures above set the unattended flag on either host.
    EXPECT_FALSE(host_status_snapshot(*h.state).has_unattended_password);
    EXPECT_FALSE(host_status_snapshot(*portable.state).has_unattended_password);
}

TEST(HostRequest, ApprovalAnswers) {
    Handler h{{}, new_state()};
    struct Case {
        ApprovalDecision decision;
        std::optional<AccessMode> expected;
    };
    // Each decision and the access it grants, where no value means rejected. The receiver's value
    // is compared with `expected` as is.
    const Case cases[] = {
        {ApprovalDecision::AcceptFullControl, AccessMode::FullControl},
        {ApprovalDecision::AcceptViewOnly, AccessMode::ViewOnly},
        {ApprovalDecision::Reject, std::nullopt},
    };
    for (const auto& c : cases) {
        auto [id, answer] = host_state_publish_approval(*h.state, PeerId{5}, key(5));
        EXPECT_EQ(h(ipc_request::RespondApproval{id, c.decision}), (IpcResponse{ipc_response::Ok{}}));
        auto got = answer.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
        // Answering removes the prompt, so the second answer at 765 finds no pending id and gets
        // the error text.
        EXPECT_FALSE(host_status_snapshot(*h.state).pending_approval);
        // Answered once: a second answer finds nothing.
        EXPECT_EQ(error_text(h(ipc_request::RespondApproval{id, c.decision})),
                  fmt::format("no pending approval matching request_id {}", id));
    }
    // A wrong id leaves the newer approval alone.
    auto [id, answer] = host_state_publish_approval(*h.state, PeerId{5}, key(5));
    // id - 1 was answered in the loop already. The error leaves the newer prompt pending.
    EXPECT_EQ(error_text(h(ipc_request::RespondApproval{id - 1, ApprovalDecision::Reject})),
              fmt::format("no pending approval matching request_id {}", id - 1));
    EXPECT_TRUE(host_status_snapshot(*h.state).pending_approval);
    // A waiter that gave up: answering it is an error, not Ok, and it is gone.
    { auto gone = std::move(answer); }
    // Once the receiver is dropped, the answer finds no waiter. The response is the same error,
    // and the prompt is removed anyway.
    EXPECT_EQ(error_text(h(ipc_request::RespondApproval{id, ApprovalDecision::AcceptFullControl})),
              fmt::format("no pending approval matching request_id {}", id));
    EXPECT_FALSE(host_status_snapshot(*h.state).pending_approval);
}

TEST(HostRequest, SendHostFile) {
    test::TempDir dir;
    Handler h{{}, new_state()};
    // No session: refused without looking at the path.
    EXPECT_EQ(error_text(h(ipc_request::SendHostFile{"/no/such/file"})), "no active incoming session");

    auto hub = new_transfer_hub(dir.path());
    auto [tx, rx] = rt::make_channel<SessionMessage>(4);
    host_state_attach_session(*h.state, hub, tx);
    const std::string folder = dir.path().string();
    // A directory is refused with the same message as a missing file.
    EXPECT_EQ(error_text(h(ipc_request::SendHostFile{folder})),
              "file does not exist or is not a regular file: " + folder);
    const std::string missing = (dir / "missing.txt").string();
    EXPECT_EQ(error_text(h(ipc_request::SendHostFile{missing})),
              "file does not exist or is not a regular file: " + missing);

    test::write_file(dir / "a.txt", "hello");
    test::write_file(dir / "secret.txt", "secret");
    // The check opens the file when the request is handled. The renames below happen after the Ok
    // response but before `io.run()`, and the chunk still holds "hello" rather than the swapped-in
    // "secret".
    EXPECT_EQ(h(ipc_request::SendHostFile{(dir / "a.txt").string()}), (IpcResponse{ipc_response::Ok{}}));
    // The file checked is the file sent: another file swapped in under its
    // name before the send starts streams nothing else.
    std::filesystem::rename(dir / "a.txt", dir / "checked.txt");
    std::filesystem::rename(dir / "secret.txt", dir / "a.txt");
    h.io.run();  // the detached send
    auto rows = host_status_snapshot(*h.state).host_transfers;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].direction, TransferDirection::Outgoing);
    // The row keeps the name that was asked for, even though another file now has that name.
    EXPECT_EQ(rows[0].filename, "a.txt");
    // The offer comes first in the channel, then a single chunk with the whole five bytes.
    auto offer = rx.try_recv();
    auto chunk = rx.try_recv();
    ASSERT_TRUE(offer && chunk);
    const auto& data = std::get<msg::FileChunk>(*chunk).data;
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
}

// A host file send takes its place in the session's line of sends when it is
// asked for, not when its task first runs.
TEST(HostRequest, HostFilesGoInTheOrderAskedFor) {
    test::TempDir dir;
    Handler h{{}, new_state()};
    auto hub = new_transfer_hub(dir.path());
    auto [tx, rx] = rt::make_channel<SessionMessage>(16);
    const std::vector<std::string> names = {"first.txt", "second.txt", "third.txt"};
    std::vector<asio::awaitable<void>> tasks;
    // `send_host_file_task` is called in name order here, before any task is spawned.
    for (const auto& name : names) {
        test::write_file(dir / name, name);
        auto file = open_host_file((dir / name).string());
        ASSERT_TRUE(file);
        tasks.push_back(send_host_file_task(dir / name, std::move(*file), FileSendHandle{hub, tx}));
    }
    // Started last first.
    while (!tasks.empty()) {
        (void)rt::spawn(h.io.get_executor(), std::move(tasks.back()));
        tasks.pop_back();
    }
    h.io.run();
    std::vector<std::string> offered;
    while (auto m = rx.try_recv()) {
        if (const auto* offer = std::get_if<msg::FileOffer>(&*m)) offered.push_back(offer->filename);
    }
    EXPECT_EQ(offered, names);
}

// The requester was answered Ok before the send ran: a send that fails before
// its file has a row (a name the peer cannot take; a send still waiting for
// its turn when the session ends) is listed as a Failed row of its own.
TEST(HostRequest, HostFilesThatFailBeforeTheirRowAreListedAsFailed) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    // A multi-threaded runtime, so that the sends progress while the test thread polls the
    // snapshot.
    rt::Runtime runtime(2);
    auto state = new_state();
    auto hub = new_transfer_hub(dir / "received");
    // One place: the first file's offer fills it, the second's waits for
    // room, the third waits for its turn.
    auto [tx, rx] = rt::make_channel<SessionMessage>(1);
    host_state_attach_session(*state, hub, tx);
    auto send = [&](const std::string& name) {
        test::write_file(dir / name, name);
        // Each call returns right away. The send then runs on the runtime and reports its failures
        // only through rows.
        return handle_host_request(state, ipc_request::SendHostFile{sys::path_to_utf8(dir / name)},
                                   runtime.executor());
    };
    // Polls every 2 ms for up to 30 s and returns the last rows even when `pred` never held. The
    // caller's assertion then reports the mismatch.
    auto rows_once = [&](auto pred) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        auto rows = host_status_snapshot(*state).host_transfers;
        while (!pred(rows) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(2ms);
            rows = host_status_snapshot(*state).host_transfers;
        }
        return rows;
    };
    auto failed = [](const std::string& name, const std::string& reason) {
        return std::pair{name, TransferStatus::failed(reason)};
    };
    auto named = [](const std::vector<IpcTransferEntry>& rows) {
        std::vector<std::pair<std::string, TransferStatus>> out;
        for (const auto& r : rows) out.emplace_back(r.filename, r.status);
        return out;
    };

    const IpcResponse ok = ipc_response::Ok{};
    // A name ending in a dot is refused by the protocol. The send was already answered Ok, so the
    // failure shows up as a Failed row of its own.
    EXPECT_EQ(send("bad."), ok);  // a name ending in a dot
    auto rows = rows_once([](const auto& r) { return r.size() == 1; });
    using Named = std::vector<std::pair<std::string, TransferStatus>>;
    EXPECT_EQ(named(rows), (Named{failed("bad.", "protocol error: invalid filename")}));

    for (const char* name : {"first.txt", "second.txt", "third.txt"}) EXPECT_EQ(send(name), ok);
    // Three rows means "bad." plus the two offered files. The third file is still waiting for its
    // turn and has no row yet.
    rows = rows_once([](const auto& r) { return r.size() == 3; });
    ASSERT_EQ(rows.size(), 3u) << "the first two files were not offered";
    // Closing the receiving end stands for the session ending. Offered sends and the waiting one
    // are then all cut off.
    rx.close();  // the session ends
    rows = rows_once([](const auto& r) {
        return r.size() == 4 && std::ranges::none_of(r, [](const IpcTransferEntry& e) {
                   return e.status.kind == TransferStatus::Kind::InProgress;
               });
    });
    // Cut off by the end, offered or not.
    const auto cut_off = [](const std::string& name) {
        return std::pair{name, TransferStatus::cut_off("file transfer channel closed")};
    };
    EXPECT_EQ(named(rows), (Named{failed("bad.", "protocol error: invalid filename"), cut_off("first.txt"),
                                  cut_off("second.txt"), cut_off("third.txt")}));
    // Every row, failed early or not, gets a nonzero transfer id, and no two rows share one.
    std::set<uint64_t> ids;
    for (const auto& r : rows) {
        EXPECT_EQ(r.direction, TransferDirection::Outgoing);
        EXPECT_NE(r.transfer_id, 0u);
        ids.insert(r.transfer_id);
    }
    EXPECT_EQ(ids.size(), rows.size());
    // Rows created for sends that failed before an offer carry a total of 0.
    EXPECT_EQ(rows[0].total, 0u);
    EXPECT_EQ(rows[3].total, 0u);
}

TEST(HostRequest, ServiceCallbacks) {
    Handler h{{}, new_state()};
    // Without service callbacks, both service-only requests answer that the feature is
    // unavailable.
    const IpcServerConfig config{"relay:7070", std::nullopt, "key", true};
    EXPECT_EQ(error_text(h(ipc_request::UpdateServerConfig{config})), "server config updater is unavailable");
    EXPECT_EQ(error_text(h(ipc_request::LaunchSessionWorker{"winsta0\\default"})),
              "session worker launcher is unavailable");

    Handler service{{}, new_state()};
    std::optional<RelayConfig> applied;
    // The callback's error string is passed on as the response's error text unchanged. A success
    // makes the request answer with a Status.
    service.state->config_update = std::make_shared<ConfigUpdateCallback>([&](RelayConfig c) -> Result<void, std::string> {
        if (c.server == "bad") return Err{std::string("cannot apply")};
        applied = std::move(c);
        return Ok{};
    });
    service.state->launch_worker = std::make_shared<LaunchWorkerCallback>([](const std::string& desktop) -> Result<uint32_t, std::string> {
        if (desktop.empty()) return Err{std::string("no desktop")};
        return uint32_t{4242};
    });
    EXPECT_TRUE(std::holds_alternative<ipc_response::Status>(service(ipc_request::UpdateServerConfig{config})));
    // The fields are in a different order: server "relay:7070", pin none, key "key" and true in
    // the request become RelayConfig{"relay:7070", "key", none, true}.
    EXPECT_EQ(applied, (RelayConfig{"relay:7070", "key", std::nullopt, true}));
    EXPECT_EQ(error_text(service(ipc_request::UpdateServerConfig{{"bad", "pin", "k", false}})), "cannot apply");
    // The launcher's returned value, 4242, comes back as the spawned worker's id.
    EXPECT_EQ(service(ipc_request::LaunchSessionWorker{"winsta0\\default"}),
              (IpcResponse{ipc_response::WorkerSpawned{4242}}));
    EXPECT_EQ(error_text(service(ipc_request::LaunchSessionWorker{""})), "no desktop");
}

// Waits for the prompt to show and answers it with `decision`, as the
// window does; the answer is taken.
void answer_prompt(const std::shared_ptr<HostState>& state, ApprovalDecision decision) {
    while (!host_status_snapshot(*state).pending_approval) std::this_thread::yield();
    // Reads the id from a fresh snapshot after the prompt has shown up, then answers as the window
    // would. A single runner of `io` is enough because the answer needs no spawned work.
    const auto id = host_status_snapshot(*state).pending_approval->request_id;
    asio::io_context io;
    EXPECT_EQ(handle_host_request(state, ipc_request::RespondApproval{id, decision}, io.get_executor()),
              (IpcResponse{ipc_response::Ok{}}));
}

TEST(ServiceApproval, AnswersTimeoutsAndAbandonedWaits) {
    rt::Runtime runtime(2);
    auto state = new_state();
    const std::chrono::milliseconds limit(200);

    // An answer in time is the decision; the answer itself removed the prompt.
    auto handler = std::make_shared<ServiceApprovalHandler>(state, limit);
    auto waiting = runtime.spawn(handler->request(PeerId{5}, key(5)));
    answer_prompt(state, ApprovalDecision::AcceptViewOnly);
    auto decided = runtime.block_on(waiting.join());
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, AccessMode::ViewOnly);

    // No answer in time: rejected and no longer shown.
    auto timed_out = runtime.block_on(handler->request(PeerId{6}, key(6)));
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(host_status_snapshot(*state).pending_approval);

    // A newer request replaces an older one, which is rejected at once.
    auto slow = std::make_shared<ServiceApprovalHandler>(state, std::chrono::hours(1));
    auto older = runtime.spawn(slow->request(PeerId{7}, key(7)));
    while (!host_status_snapshot(*state).pending_approval) std::this_thread::yield();
    auto newer = runtime.spawn(slow->request(PeerId{8}, key(8)));
    // The older wait finishes with a rejection as soon as the newer request is published, long
    // before its hour is up.
    auto older_decision = runtime.block_on(older.join());
    ASSERT_TRUE(older_decision);
    EXPECT_FALSE(*older_decision);
    while (host_status_snapshot(*state).pending_approval->peer_id != PeerId{8}) std::this_thread::yield();

    // A dropped wait withdraws its request at once.
    newer.abort();
    (void)runtime.block_on(newer.join());
    EXPECT_FALSE(host_status_snapshot(*state).pending_approval);
}

// With a gate, a request is published only through it: one the gate does
// not show is rejected at once, with nothing published; one it shows waits
// for its answer as without a gate.
TEST(ServiceApproval, AGateShowsARequestOrRejectsItAtOnce) {
    rt::Runtime runtime(2);
    auto state = new_state();
    std::atomic<bool> open{false};
    // The gate is given a function that publishes the prompt and reports whether it showed the
    // request. This gate publishes and says yes only while `open` is true.
    auto handler = std::make_shared<ServiceApprovalHandler>(
        state, std::chrono::hours(1), [&open](const std::function<void()>& publish) {
            if (open) publish();
            return open.load();
        });
    // A closed gate means an immediate rejection. The bound on the wait fails the test if the
    // request waited instead.
    EXPECT_FALSE(test::block_on_within(runtime, handler->request(PeerId{5}, key(5)), "the unshown request"));
    // next_request_id is still 1, its starting value, so no prompt was ever published.
    EXPECT_EQ(state->with_lock([](HostStateFields& f) { return f.next_request_id; }), 1u) << "it was published";

    open = true;
    auto waiting = runtime.spawn(handler->request(PeerId{6}, key(6)));
    // Once the gate is open, the request waits like one without a gate until the window answers
    // it.
    answer_prompt(state, ApprovalDecision::AcceptFullControl);
    auto decided = test::join_within(runtime, waiting, "the shown request");
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, AccessMode::FullControl);
}

}  // namespace
}  // namespace norva
