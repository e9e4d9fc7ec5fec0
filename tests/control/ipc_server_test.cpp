#include "control/ipc_client.hpp"
#include "control/ipc_server.hpp"
#include "control/pipe_frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/temp_dir.hpp"
#include "support/test_pipes.hpp"
#include "platform/storage_sys.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_limit.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace norva {
namespace {

using namespace std::chrono_literals;

// A client's run_as that runs the work as this process.
bool as_itself(const std::function<void()>& work) {
    work();
    return true;
}

class IpcServerTest : public ::testing::Test {
protected:
    explicit IpcServerTest(unsigned workers = 4) : runtime(workers) {}

    void SetUp() override {
        auto made = host_state_new(PeerId{123456789}, std::nullopt, std::make_shared<Storage>(data.path()));
        ASSERT_TRUE(made);
        state = *made;
        options.pipe_name = name;
        options.retry_pause = 5ms;
    }
    void TearDown() override {
        signal_shutdown(stop);
        if (server && !joined) (void)runtime.block_on(server.join_for(5s));
    }

    void start_server() {
        server = runtime.spawn(ipc_pipe_server(state, stop_rx, options));
    }

    // A client end, waiting until the server has its pipe up.
    PipeStream connect() {
        for (int i = 0; i < 400; ++i) {
            auto c = runtime.block_on(connect_pipe_client(name));
            if (c) return std::move(*c);
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "server never came up";
        return PipeStream(runtime.executor());
    }

    Result<IpcResponse, IpcError> round_trip(PipeStream& c, IpcRequest request) {
        return runtime.block_on(
            [&]() -> asio::awaitable<Result<IpcResponse, IpcError>> { co_return co_await ipc_round_trip(c, request); }());
    }

    // A round trip given at most `limit`: an Error naming the failure, or
    // "no answer in time".
    IpcResponse answer_within(PipeStream& c, IpcRequest request, std::chrono::milliseconds limit = 5s) {
        auto r = runtime.block_on(rt::within(limit, ipc_round_trip(c, request)));
        if (!r) return ipc_response::Error{"no answer in time"};
        if (!*r) return ipc_response::Error{"exchange failed: " + display(r->error())};
        return **r;
    }

    // Raw bytes, then the next frame (or the failure to read it).
    Result<std::vector<uint8_t>, IpcError> send_raw(PipeStream& c, std::vector<uint8_t> bytes) {
        return runtime.block_on([&]() -> asio::awaitable<Result<std::vector<uint8_t>, IpcError>> {
            std::error_code ec;
            co_await asio::async_write(c, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            co_return co_await read_pipe_frame(c, IPC_MAX_FRAME_LEN);
        }());
    }

    test::PipeDir pipes;
    test::TempDir data;
    std::string name = test::unique_pipe_name("norva-test");
    rt::Runtime runtime;
    std::shared_ptr<HostState> state;
    ShutdownSender stop = shutdown_signal_new().first;
    ShutdownSignal stop_rx = stop.subscribe();
    IpcServerOptions options;
    rt::TaskHandle<void> server;
    bool joined = false;  // a task's outcome can be taken once
};

// The answer, or an Error naming the failure of the exchange.
IpcResponse answer(const Result<IpcResponse, IpcError>& r) {
    if (!r) return ipc_response::Error{"exchange failed: " + display(r.error())};
    return *r;
}

std::vector<uint8_t> frame(std::string_view json) {
    std::vector<uint8_t> out(4 + json.size());
    detail::put_length(out.data(), static_cast<uint32_t>(json.size()));
    std::copy(json.begin(), json.end(), out.begin() + 4);
    return out;
}

bool is_status(const Result<IpcResponse, IpcError>& r) {
    return r && std::holds_alternative<ipc_response::Status>(*r);
}

// The longest name a row shows, in characters of four bytes each.
std::string four_byte_name() {
    std::string name;
    for (size_t i = 0; i < MAX_ROW_NAME_CHARS; ++i) name += "\xF0\x9F\x93\x84";
    return name;
}

TEST_F(IpcServerTest, ServesSeveralClientsAtOnce) {
    start_server();
    auto a = connect();
    auto b = connect();
    EXPECT_TRUE(is_status(round_trip(a, ipc_request::GetStatus{})));
    EXPECT_TRUE(is_status(round_trip(b, ipc_request::GetStatus{})));
    // Two requests on one connection: two answers in order.
    auto renewed = round_trip(a, ipc_request::RegenerateTempPassword{});
    ASSERT_TRUE(is_status(renewed));
    auto status = runtime.block_on(request_status(a));
    ASSERT_TRUE(status) << display(status.error());
    EXPECT_EQ(status->temp_password, std::get<ipc_response::Status>(*renewed).status.temp_password);
    // Closing one does not disturb the other.
    a.close();
    EXPECT_TRUE(is_status(round_trip(b, ipc_request::GetStatus{})));
    auto c = connect();
    EXPECT_EQ(answer(round_trip(c, ipc_request::LaunchSessionWorker{"winsta0\\default"})),
              (IpcResponse{ipc_response::Error{"session worker launcher is unavailable"}}));
}

TEST_F(IpcServerTest, MisbehavingClientsLoseOnlyTheirConnection) {
    start_server();
    auto steady = connect();
    EXPECT_TRUE(is_status(round_trip(steady, ipc_request::GetStatus{})));
    const std::vector<std::vector<uint8_t>> bad = {
        {0x05, 0x00, 0x00, 0x00, 'n', 'o', 't', ' ', 'j'},  // not JSON
        {0x01, 0x00, 0x10, 0x00},                            // 1,048,577 bytes announced
        {0x00, 0x00, 0x00, 0x00},                            // empty frame
    };
    for (const auto& bytes : bad) {
        auto c = connect();
        auto r = send_raw(c, bytes);
        ASSERT_FALSE(r);  // closed without an answer
        EXPECT_EQ(r.error().kind(), IpcError::Kind::Io);
    }
    {
        auto dropped = connect();  // connects and goes away at once
    }
    auto later = connect();
    EXPECT_TRUE(is_status(round_trip(later, ipc_request::GetStatus{})));
    EXPECT_TRUE(is_status(round_trip(steady, ipc_request::GetStatus{})));
}

TEST_F(IpcServerTest, ShutdownStopsNewClientsButNotOpenOnes) {
    start_server();
    auto open = connect();
    EXPECT_TRUE(is_status(round_trip(open, ipc_request::GetStatus{})));
    signal_shutdown(stop);
    joined = true;
    ASSERT_TRUE(runtime.block_on(server.join_for(5s)));
    auto refused = runtime.block_on(connect_pipe_client(name, PipeConnectLimits{2, 1ms}));
    EXPECT_FALSE(refused);
    EXPECT_TRUE(is_status(round_trip(open, ipc_request::GetStatus{})));
}

TEST_F(IpcServerTest, SecondServerOfTheNameEndsAtOnce) {
#ifdef _WIN32
    std::cout << "[ NOTE ] Wine does not refuse a second first instance of a pipe name: the IPC server's "
                 "first-instance rule is not checked under Wine\n";
    GTEST_SKIP() << "Wine does not refuse a second first instance of a pipe name";
#endif
    start_server();
    auto c = connect();
    auto [other_stop, other_rx] = shutdown_signal_new();
    auto second = runtime.spawn(ipc_pipe_server(state, other_rx, options));
    EXPECT_TRUE(runtime.block_on(second.join_for(5s)));  // ended by itself
    EXPECT_TRUE(is_status(round_trip(c, ipc_request::GetStatus{})));
    auto d = connect();
    EXPECT_TRUE(is_status(round_trip(d, ipc_request::GetStatus{})));
}

TEST_F(IpcServerTest, OversizedStatusLosesItsOldestTransfers) {
    auto hub = new_transfer_hub(data.path());
    const std::string long_name = four_byte_name();  // about 1.1 KiB a row
    const uint64_t count = 1000;
    for (uint64_t id = 1; id <= count; ++id) {
        transfer_list_push(*hub, id, long_name, id, TransferStatus::in_progress());
    }
    auto [tx, rx] = rt::make_channel<SessionMessage>(1);
    host_state_attach_session(*state, hub, tx);
    start_server();
    auto c = connect();
    auto status = runtime.block_on(request_status(c));
    ASSERT_TRUE(status) << display(status.error());
    const auto& rows = status->host_transfers;
    ASSERT_FALSE(rows.empty());
    EXPECT_LT(rows.size(), count);
    EXPECT_EQ(rows.back().transfer_id, count);  // the newest stay
    EXPECT_EQ(rows.front().transfer_id, count - rows.size() + 1);
    const size_t size = ipc_to_json(IpcResponse{ipc_response::Status{*status}})->size();
    EXPECT_LE(size, IPC_MAX_FRAME_LEN);
    EXPECT_GT(size + ipc_json_size(rows.front()).value() + 1, IPC_MAX_FRAME_LEN);  // no row more would fit
}

// A row that cannot go into the answer (a text too long for the frame, or
// not UTF-8) is left out on its own: the window still gets the other rows.
TEST_F(IpcServerTest, AStatusRowThatCannotBeSentIsLeftOutAlone) {
    const std::vector<std::pair<const char*, TransferEntry>> bad_rows = {
        {"a failure text over the frame limit",
         TransferEntry{"big.bin", TransferStatus::failed(std::string(IPC_MAX_FRAME_LEN + 1, 'f')), 0, 0, 9,
                       TransferDirection::Outgoing}},
        {"a name that is not UTF-8",
         TransferEntry{"bad\xFF.txt", TransferStatus::in_progress(), 0, 0, 9, TransferDirection::Incoming}},
    };
    const TransferEntry good{"ok.txt", TransferStatus::completed(), 0, 3, 3, TransferDirection::Incoming};
    start_server();
    auto c = connect();
    for (const auto& [what, bad] : bad_rows) {
        SCOPED_TRACE(what);
        auto hub = new_transfer_hub(data.path());
        {
            // Straight into the list, as rows made the usual way are cut
            // already: good ones first and third, the bad one second and
            // newest.
            std::lock_guard lk(hub->mu);
            for (uint64_t id = 1; id <= 4; ++id) {
                TransferEntry row = id % 2 == 1 ? good : bad;
                row.transfer_id = id;
                hub->state.transfers.push_back(std::move(row));
            }
        }
        auto [tx, rx] = rt::make_channel<SessionMessage>(1);
        host_state_attach_session(*state, hub, tx);
        auto status = runtime.block_on(request_status(c));
        ASSERT_TRUE(status) << display(status.error());
        std::vector<uint64_t> ids;
        for (const auto& row : status->host_transfers) ids.push_back(row.transfer_id);
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
    }
}

TEST_F(IpcServerTest, OtherUsersGetOneRefusalAndAreClosed) {
    options.identify = [](PipeStream&) -> Result<IpcClientRights, IoError> {
        return IpcClientRights{false, {}, [](const sys::FileHandle&) { return true; }, "uid:1001", as_itself};
    };
    start_server();
    auto [id, waiter] = host_state_publish_approval(*state, PeerId{5}, Key32{});
    const auto before = host_status_snapshot(*state);
    const IpcRequest requests[] = {
        ipc_request::GetStatus{},
        ipc_request::RegenerateTempPassword{},
        ipc_request::SetUnattendedPassword{"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"},
        ipc_request::RespondApproval{id, ApprovalDecision::AcceptFullControl},
        ipc_request::SendHostFile{(data / "x").string()},
        ipc_request::UpdateServerConfig{{"r:1", std::nullopt, "k", false}},
        ipc_request::LaunchSessionWorker{"winsta0\\default"},
    };
    for (const auto& request : requests) {
        auto c = connect();
        EXPECT_EQ(answer(round_trip(c, request)), (IpcResponse{ipc_response::Error{std::string(IPC_ACCESS_DENIED)}}))
            << ipc_request_debug(request);
        auto again = round_trip(c, ipc_request::GetStatus{});
        ASSERT_FALSE(again) << ipc_request_debug(request);  // closed after the one answer
        EXPECT_EQ(again.error().kind(), IpcError::Kind::Io);
    }
    EXPECT_EQ(host_status_snapshot(*state), before);
    EXPECT_TRUE(data.entries().empty());
}

TEST_F(IpcServerTest, ConnectionsAreCappedPerIdentityAndForOthersTogether) {
    // The clients in the order of their first requests: c is the console
    // user, a an administrator. (Other users are closed after their one
    // refusal, so their caps are shown on the tally below.)
    std::string order = "ccca";
    order.append(100, 'c');
    auto next = std::make_shared<std::atomic<size_t>>(0);
    options.identify = [order, next](PipeStream&) -> Result<IpcClientRights, IoError> {
        const char who = order.at(next->fetch_add(1));
        return IpcClientRights{who == 'a', [who] { return who == 'c'; }, {}, std::string(1, who), {}};
    };
    options.limits = IpcConnectionLimits{2, 2, 3};
    start_server();
    std::vector<PipeStream> clients;
    for (size_t i = 0; i < 4; ++i) clients.push_back(connect());
    const std::string served = "yyny";  // per client: answered, or closed at once
    for (size_t i = 0; i < served.size(); ++i) {
        auto r = answer_within(clients[i], ipc_request::GetStatus{});
        EXPECT_EQ(std::holds_alternative<ipc_response::Status>(r), served[i] == 'y') << i;
    }
    // A closed connection of the console user makes room for one more.
    clients[0].close();
    bool served_later = false;
    for (int i = 0; i < 100 && !served_later; ++i) {
        auto later = connect();
        served_later = std::holds_alternative<ipc_response::Status>(answer_within(later, ipc_request::GetStatus{}));
        if (!served_later) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(served_later);

    // The caps themselves: per identity, and for the members of the group
    // (other users) together as well; a dropped slot is free again.
    auto tally = std::make_shared<IdentityTally>();
    std::list<IdentityTally::Slot> held;
    const auto take = [&](const char* who, std::optional<size_t> group) {
        auto slot = tally->take(who, 2, group);
        if (slot) held.push_back(std::move(*slot));
        return slot.has_value();
    };
    EXPECT_TRUE(take("m", 3));
    EXPECT_TRUE(take("m", 3));
    EXPECT_FALSE(take("m", 3));  // its own cap
    EXPECT_TRUE(take("e", 3));
    EXPECT_FALSE(take("t", 3));  // the group's cap
    EXPECT_TRUE(take("c", std::nullopt));
    EXPECT_TRUE(take("c", std::nullopt));  // outside the group: its own cap only
    EXPECT_FALSE(take("c", std::nullopt));
    held.pop_front();  // one of m's
    EXPECT_TRUE(take("t", 3));
}

// Connections that have not sent their first request are not identified, and
// are capped as a whole: one more closes the one that has waited longest.
TEST_F(IpcServerTest, SilentConnectionsMakeRoomForNewOnes) {
    auto identified = std::make_shared<std::atomic<int>>(0);
    options.identify = [identified](PipeStream&) -> Result<IpcClientRights, IoError> {
        ++*identified;
        return IpcClientRights{false, [] { return true; }, {}, "c", as_itself};
    };
    options.limits.unidentified_total = 2;
    start_server();
    auto oldest = connect();
    auto older = connect();
    auto newest = connect();
    // Closed by the server, not given up by this client after 5 s.
    auto closed = runtime.block_on(read_pipe_frame(oldest, IPC_MAX_FRAME_LEN, PipeReadTimeouts{5s, 5s}));
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().io_error().kind, IoErrorKind::TimedOut);
    EXPECT_TRUE(std::holds_alternative<ipc_response::Status>(answer_within(older, ipc_request::GetStatus{})));
    EXPECT_TRUE(std::holds_alternative<ipc_response::Status>(answer_within(newest, ipc_request::GetStatus{})));
    EXPECT_EQ(identified->load(), 2);
}

// The silent connection that makes room is one of the newcomer's own
// session, or else one of the session with the most waiting: one session
// cannot push another's out.
TEST_F(IpcServerTest, SilentConnectionsMakeRoomWithinTheirSession) {
    options.identify = [](PipeStream&) -> Result<IpcClientRights, IoError> {
        return IpcClientRights{false, [] { return true; }, {}, "c", as_itself};
    };
    const std::vector<uint32_t> sessions = {2, 1, 1, 1, 3};  // per connection, in order
    auto next = std::make_shared<std::atomic<size_t>>(0);
    options.client_session = [sessions, next](PipeStream&) -> std::optional<uint32_t> {
        return sessions.at(next->fetch_add(1));
    };
    options.limits.unidentified_total = 3;
    start_server();
    std::vector<PipeStream> c;
    for (size_t i = 0; i < sessions.size(); ++i) c.push_back(connect());
    // The fourth (session 1) closes session 1's first, the fifth (session 3,
    // none waiting) the first of session 1, which has two waiting, and not the
    // one of session 2 that has waited longest.
    for (const size_t closed : {1, 2}) {
        auto read = runtime.block_on(read_pipe_frame(c[closed], IPC_MAX_FRAME_LEN, PipeReadTimeouts{5s, 5s}));
        ASSERT_FALSE(read) << closed;
        EXPECT_NE(read.error().io_error().kind, IoErrorKind::TimedOut) << closed;
    }
    for (const size_t served : {0, 3, 4}) {
        EXPECT_TRUE(std::holds_alternative<ipc_response::Status>(answer_within(c[served], ipc_request::GetStatus{})))
            << served;
    }
}

TEST_F(IpcServerTest, SilentAndSlowClientsAreClosed) {
    options.timeouts.read = PipeReadTimeouts{300ms, 300ms};
    auto identified = std::make_shared<std::atomic<int>>(0);
    options.identify = [identified](PipeStream&) -> Result<IpcClientRights, IoError> {
        ++*identified;
        return IpcClientRights{false, [] { return true; }, {}, "c", as_itself};
    };
    start_server();
    auto idle = connect();
    auto half = connect();
    auto slow = connect();
    const auto get = frame(*ipc_to_json(IpcRequest{ipc_request::GetStatus{}}));
    auto until_closed = [&](PipeStream& c, std::vector<uint8_t> bytes, std::chrono::milliseconds gap) {
        return runtime.block_on([&]() -> asio::awaitable<bool> {
            auto ex = co_await asio::this_coro::executor;
            for (uint8_t b : bytes) {
                std::error_code ec;
                co_await asio::async_write(c, asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return true;
                asio::steady_timer pause(ex, gap);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // Closed by the server, not given up by this client after 5 s.
            auto r = co_await read_pipe_frame(c, IPC_MAX_FRAME_LEN, PipeReadTimeouts{5s, 5s});
            co_return !r && r.error().io_error().kind != IoErrorKind::TimedOut;
        }());
    };
    EXPECT_TRUE(until_closed(idle, {}, 0ms));                                         // says nothing
    EXPECT_TRUE(until_closed(half, {get[0], get[1]}, 0ms));                           // half a length
    EXPECT_TRUE(until_closed(slow, get, 30ms));                                       // a byte each 30 ms
    // A client that keeps asking is served for longer than either limit. It
    // asks again at once: only a stall of a whole limit on a busy machine
    // could keep its requests that far apart.
    auto polling = connect();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < 700ms; ++i) {
        ASSERT_TRUE(is_status(round_trip(polling, ipc_request::GetStatus{}))) << i;
    }
    EXPECT_EQ(identified->load(), 1);  // the three were closed unidentified
}

// The console's user is judged for each request: after a switch of users the
// former one's open connection answers no approval.
TEST_F(IpcServerTest, ConsoleRightIsJudgedForEachRequest) {
    auto at_console = std::make_shared<std::atomic<bool>>(true);
    options.identify = [at_console](PipeStream&) -> Result<IpcClientRights, IoError> {
        return IpcClientRights{false, [at_console] { return at_console->load(); }, {}, "c", as_itself};
    };
    start_server();
    auto c = connect();
    EXPECT_TRUE(is_status(round_trip(c, ipc_request::GetStatus{})));
    auto [id, reply] = host_state_publish_approval(*state, PeerId{5}, Key32{});
    *at_console = false;  // another user's session has the console now
    // Refused, or not read at all when the server saw the switch already
    // after its first answer; closed after that either way.
    auto approval = round_trip(c, ipc_request::RespondApproval{id, ApprovalDecision::AcceptFullControl});
    if (approval) {
        EXPECT_EQ(*approval, (IpcResponse{ipc_response::Error{std::string(IPC_ACCESS_DENIED)}}));
    }
    EXPECT_FALSE(round_trip(c, ipc_request::GetStatus{}));
    EXPECT_FALSE(reply.try_recv());  // the approval still waits
}

// A client that stops reading keeps its connection only until the time limit
// of the answer's write: then the connection is closed and its place is free.
TEST_F(IpcServerTest, AnswerNotTakenUpEndsTheConnection) {
    // A status answer of about 1 MiB, more than the pipe holds.
    auto hub = new_transfer_hub(data.path());
    const std::string long_name = four_byte_name();
    for (uint64_t id = 1; id <= 800; ++id) {
        transfer_list_push(*hub, id, long_name, id, TransferStatus::in_progress());
    }
    auto [tx, rx] = rt::make_channel<SessionMessage>(1);
    host_state_attach_session(*state, hub, tx);
    options.identify = [](PipeStream&) -> Result<IpcClientRights, IoError> {
        return IpcClientRights{false, [] { return true; }, {}, "c", as_itself};
    };
    options.limits.trusted_per_identity = 1;
    options.timeouts.answer_write = 200ms;
    start_server();
    auto stalled = connect();
    const auto get = frame(*ipc_to_json(IpcRequest{ipc_request::GetStatus{}}));
    ASSERT_TRUE(runtime.block_on([&]() -> asio::awaitable<bool> {
        std::error_code ec;
        co_await asio::async_write(stalled, asio::buffer(get), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }()));
    // The one place of its user is taken until the server gives up the write.
    // The newcomer asks for an answer that the pipe holds whole, so that its
    // own reading keeps no pace with the server's limit.
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!served && std::chrono::steady_clock::now() < until) {
        auto next = connect();
        const auto answer = round_trip(next, ipc_request::RespondApproval{7, ApprovalDecision::Reject});
        served = answer && std::holds_alternative<ipc_response::Error>(*answer);
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
    // What it reads now ends before the answer does.
    auto rest = runtime.block_on(read_pipe_frame(stalled, IPC_MAX_FRAME_LEN, PipeReadTimeouts{5s, 5s}));
    ASSERT_FALSE(rest);
    EXPECT_NE(rest.error().io_error().kind, IoErrorKind::TimedOut);
}

// With one worker, so that whatever holds a worker holds the server.
class IpcServerOneWorker : public IpcServerTest {
protected:
    IpcServerOneWorker() : IpcServerTest(1) {}
};

// A file to send opens as its client on a thread of its own: opens that hang
// are answered at the time limit, and other clients are served meanwhile. A
// client has at most two opens in flight, also past their limit: one more is
// answered at once, and starts no thread.
TEST_F(IpcServerOneWorker, HostFileOpensThatHangEndAtTheLimitAndAreCapped) {
    test::TempDir files;
    test::write_file(files / "a.txt", "a");
    auto [tx, rx] = rt::make_channel<SessionMessage>(0);
    host_state_attach_session(*state, new_transfer_hub(data.path()), tx);
    // The opens of client h hang until released; a watchdog releases them
    // after 10 s so that a server that waits for them ends this test. Each
    // notes the thread it runs on.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        std::vector<std::thread::id> threads;
        bool on_shared_thread = false;  // a worker of the runtime or of the blocking pool
        void release() {
            std::lock_guard lk(mu);
            open = true;
            cv.notify_all();
        }
        size_t waiting() {
            std::lock_guard lk(mu);
            return threads.size();
        }
    };
    auto gate = std::make_shared<Gate>();
    asio::io_context& workers = runtime.context();
    const auto hanging = [gate, &workers](const std::function<void()>& work) {
        std::unique_lock lk(gate->mu);
        gate->threads.push_back(std::this_thread::get_id());
        gate->on_shared_thread = gate->on_shared_thread || workers.get_executor().running_in_this_thread() ||
                                 rt::BlockingPool::shared().executor().running_in_this_thread();
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->open; });
        lk.unlock();
        work();
        return true;
    };
    // Identified in the order of their first requests: three connections of
    // h, then one of c.
    auto next = std::make_shared<std::atomic<int>>(0);
    options.identify = [next, hanging](PipeStream&) -> Result<IpcClientRights, IoError> {
        const auto may_read = [](const sys::FileHandle&) { return true; };
        if (next->fetch_add(1) < 3) return IpcClientRights{false, [] { return true; }, may_read, "h", hanging};
        return IpcClientRights{false, [] { return true; }, may_read, "c", as_itself};
    };
    options.timeouts.file_open = 300ms;
    start_server();
    std::vector<PipeStream> h;
    for (int i = 0; i < 3; ++i) {
        h.push_back(connect());
        ASSERT_TRUE(std::holds_alternative<ipc_response::Status>(answer_within(h.back(), ipc_request::GetStatus{})));
    }
    auto other = connect();
    ASSERT_TRUE(std::holds_alternative<ipc_response::Status>(answer_within(other, ipc_request::GetStatus{})));

    const IpcRequest send_a = ipc_request::SendHostFile{(files / "a.txt").string()};
    std::vector<rt::TaskHandle<Result<IpcResponse, IpcError>>> sending;
    for (int i = 0; i < 2; ++i) {
        sending.push_back(runtime.spawn(
            [](PipeStream& c, const IpcRequest& request) -> asio::awaitable<Result<IpcResponse, IpcError>> {
                co_return co_await ipc_round_trip(c, request);
            }(h[i], send_a)));
    }
    bool released_by_watchdog = false;
    {
        std::unique_lock lk(gate->mu);
        ASSERT_TRUE(gate->cv.wait_for(lk, 10s, [&] { return gate->threads.size() == 2; }));
    }
    std::thread watchdog([gate, &released_by_watchdog] {
        std::unique_lock lk(gate->mu);
        if (!gate->cv.wait_for(lk, 10s, [&] { return gate->open; })) {
            released_by_watchdog = true;
            gate->open = true;
            gate->cv.notify_all();
        }
    });
    const IpcResponse busy = ipc_response::Error{std::string(HOST_FILE_OPEN_BUSY)};
    // Both hang at once, each on a thread of its own.
    EXPECT_NE(gate->threads[0], gate->threads[1]);
    EXPECT_FALSE(gate->on_shared_thread);
    // A third open of h is answered at once; other clients are served.
    EXPECT_EQ(answer_within(h[2], send_a), busy);
    EXPECT_TRUE(std::holds_alternative<ipc_response::Status>(answer_within(other, ipc_request::GetStatus{})));
    EXPECT_EQ(answer_within(other, send_a), (IpcResponse{ipc_response::Ok{}}));
    for (auto& task : sending) {
        auto timed_out = runtime.block_on(task.join_for(5s));
        EXPECT_EQ(timed_out && *timed_out ? answer(**timed_out) : IpcResponse{ipc_response::Error{"no answer"}},
                  (IpcResponse{ipc_response::Error{std::string(HOST_FILE_OPEN_TIMED_OUT)}}));
    }
    // Past their limit, the two hung opens still count.
    EXPECT_EQ(answer_within(h[2], send_a), busy);
    EXPECT_EQ(gate->waiting(), 2u);  // no thread for either refusal
    gate->release();
    watchdog.join();
    EXPECT_FALSE(released_by_watchdog);
    // Once they return, h opens again.
    bool sent = false;
    for (int i = 0; i < 200 && !sent; ++i) {
        const auto r = answer_within(h[2], send_a);
        sent = r == IpcResponse{ipc_response::Ok{}};
        if (!sent) {
            ASSERT_EQ(r, busy);
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(sent);
    // The clients are served on after their timed-out opens.
    EXPECT_TRUE(std::holds_alternative<ipc_response::Status>(answer_within(h[0], ipc_request::GetStatus{})));
}

TEST(IpcAccess, WhoMayDoWhat) {
    const IpcClientRights other{false, {}, {}, "o", {}};
    const IpcClientRights console{false, [] { return true; }, {}, "c", {}};
    const IpcClientRights admin{true, {}, {}, "a", {}};
    struct Case {
        IpcRequest request;
        bool other, console, admin;
    };
    const Case cases[] = {
        {ipc_request::GetStatus{}, false, true, true},
        {ipc_request::RegenerateTempPassword{}, false, true, true},
        {ipc_request::SetUnattendedPassword{"h"}, false, false, true},
        {ipc_request::RespondApproval{1, ApprovalDecision::Reject}, false, true, true},
        {ipc_request::SendHostFile{"f.txt"}, false, true, true},
        {ipc_request::UpdateServerConfig{{"r:1", std::nullopt, "k", false}}, false, false, true},
        {ipc_request::LaunchSessionWorker{"winsta0\\default"}, false, false, true},
    };
    for (const auto& c : cases) {
        const auto what = ipc_request_debug(c.request);
        EXPECT_EQ(!ipc_access_denied(other, c.request), c.other) << what;
        EXPECT_EQ(!ipc_access_denied(console, c.request), c.console) << what;
        EXPECT_EQ(!ipc_access_denied(admin, c.request), c.admin) << what;
    }
    // The console user is told who may set the unattended password.
    EXPECT_EQ(ipc_access_denied(console, ipc_request::SetUnattendedPassword{"h"}),
              std::string(UNATTENDED_PASSWORD_NEEDS_ADMIN));
    EXPECT_EQ(ipc_access_denied(other, ipc_request::SetUnattendedPassword{"h"}), std::string(IPC_ACCESS_DENIED));
}

// Which file a client may have sent is judged on the file that was opened:
// its own rights and its final path, every link resolved.
TEST(IpcAccess, HostFileIsJudgedByTheFileOpened) {
    test::TempDir dir;
    test::write_file(dir / "readable.txt", "a");
    test::write_file(dir / "secret.txt", "b");
    const auto data_dir = dir / "data";
    std::filesystem::create_directories(data_dir);
    test::write_file(data_dir / "config.json", "{}");
    // The client may read what is not called secret.txt, by the file's final
    // path. Its own view has one file more: mine.txt is there only while the
    // work runs as the client.
    const auto may_read = [](const sys::FileHandle& file) {
        auto path = file.final_path();
        return path && path->filename() != "secret.txt";
    };
    const auto as_client = [&](const std::function<void()>& work) {
        test::write_file(dir / "mine.txt", "m");
        work();
        std::filesystem::rename(dir / "mine.txt", dir / "was-mine.txt");
        return true;
    };
    const IpcClientRights client{false, [] { return true; }, may_read, "c", as_client};
    const std::string denied(IPC_ACCESS_DENIED);
    const auto missing = (dir / "missing.txt").string();
    std::vector<std::pair<std::string, std::string>> cases = {
        {(dir / "readable.txt").string(), ""},
        {(dir / "mine.txt").string(), ""},
        {(dir / "secret.txt").string(), denied},
        {(data_dir / "config.json").string(), denied},
        {(data_dir / ".." / "data" / "config.json").string(), denied},
        {missing, "file does not exist or is not a regular file: " + missing},
        {data_dir.string(), "file does not exist or is not a regular file: " + data_dir.string()},
    };
#ifndef _WIN32
    // Links: to the data folder's file, to the secret, and a readable one.
    std::filesystem::create_symlink(data_dir / "config.json", dir / "settings.txt");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "innocent.txt");
    std::filesystem::create_symlink(dir / "readable.txt", dir / "shortcut.txt");
    cases.insert(cases.end(), {{(dir / "settings.txt").string(), denied},
                               {(dir / "innocent.txt").string(), denied},
                               {(dir / "shortcut.txt").string(), ""}});
#endif
    const auto data_folder = data_folder_text(data_dir);
    ASSERT_TRUE(data_folder && !data_folder->empty());
    for (const auto& [path, expected] : cases) {
        auto file = open_host_file_for(client, path, data_folder);
        EXPECT_EQ(file ? std::string() : file.error(), expected) << path;
    }
    // A client whose identity cannot be taken on opens nothing.
    const IpcClientRights unknown{false, [] { return true; }, may_read, "u",
                                  [](const std::function<void()>&) { return false; }};
    const auto readable = open_host_file_for(unknown, (dir / "readable.txt").string(), data_folder);
    EXPECT_EQ(readable ? std::string() : readable.error(), HOST_FILE_NOT_AS_USER);
    // Without a data folder nothing is kept back; a data folder whose final
    // path cannot be read keeps back every file.
    EXPECT_TRUE(open_host_file_for(client, (data_dir / "config.json").string(), data_folder_text(std::nullopt)));
    const auto unreadable = data_folder_text(dir / "no-such-folder");
    ASSERT_EQ(unreadable, std::string());
    const auto refused = open_host_file_for(client, (dir / "readable.txt").string(), unreadable);
    EXPECT_EQ(refused ? std::string() : refused.error(), denied);
}

// A server that answers every request with a fixed frame, or closes.
class FakeService : public IpcServerTest {
protected:
    // Accepts one client, reads one request and answers with `answer` (none: closes).
    void serve_once(std::optional<std::vector<uint8_t>> answer) {
        auto instance = create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL);
        ASSERT_TRUE(instance);
        fake = runtime.spawn([](PipeServer instance, std::optional<std::vector<uint8_t>> answer) -> asio::awaitable<void> {
            auto c = co_await instance.wait_for_client();
            if (!c) co_return;
            auto request = co_await read_pipe_frame(*c, IPC_MAX_FRAME_LEN);
            if (!request || !answer) co_return;
            std::error_code ec;
            co_await asio::async_write(*c, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
            asio::steady_timer linger(co_await asio::this_coro::executor, 200ms);
            co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }(std::move(*instance), std::move(answer)));
    }
    rt::TaskHandle<void> fake;
};

TEST_F(FakeService, StatusAnswersThatAreNotAStatus) {
    struct Case {
        std::optional<std::vector<uint8_t>> answer;
        std::string text;
    };
    const Case cases[] = {
        {frame("\"Ok\""), "unexpected IPC response: Ok"},
        {frame(R"({"WorkerSpawned":{"pid":4242}})"), "unexpected IPC response: WorkerSpawned { pid: 4242 }"},
        {frame(R"({"Error":"no active incoming session"})"), "service error: no active incoming session"},
        {std::vector<uint8_t>{0x01, 0x00, 0x10, 0x00}, "IPC frame too large: 1048577 bytes"},
        {frame("{\"Status\":"), ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        serve_once(c.answer);
        auto client = connect();
        auto r = runtime.block_on(request_status(client));
        ASSERT_FALSE(r);
        if (!c.text.empty()) {
            EXPECT_EQ(display(r.error()), c.text);
        }
        if (!c.answer) {
            EXPECT_EQ(r.error().kind(), IpcError::Kind::Io);
        }
        (void)runtime.block_on(fake.join());
    }
}

TEST_F(FakeService, OversizedRequestSendsNothing) {
    serve_once(frame("\"Ok\""));
    auto client = connect();
    auto r = round_trip(client, ipc_request::SendHostFile{std::string(IPC_MAX_FRAME_LEN, 'p')});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IpcError::Kind::FrameTooLarge);
    // The connection is still in step: the next request is answered.
    EXPECT_EQ(answer(round_trip(client, ipc_request::GetStatus{})), (IpcResponse{ipc_response::Ok{}}));
    (void)runtime.block_on(fake.join());
}

#ifndef _WIN32
// With every descriptor taken the server cannot accept; it pauses and goes on
// listening, and the pipe's socket file stays.
TEST_F(IpcServerTest, AcceptFailureKeepsTheListener) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own to check memory,
    // and reports errors that are not there once the table is full.
    GTEST_SKIP() << "[ NOTE ] the accept-failure test does not run under the sanitizers";
#endif
    start_server();
    auto first = connect();
    ASSERT_TRUE(is_status(round_trip(first, ipc_request::GetStatus{})));
    const std::string path = (pipes / name.substr(name.find_last_of('\\') + 1)).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);

    // Every descriptor taken, then one client that the server cannot accept.
    struct Squeeze {
        rlimit saved{};
        std::vector<int> held;
        ~Squeeze() {
            for (int fd : held) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
    } squeeze;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &squeeze.saved), 0);
    size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit tight = squeeze.saved;
    tight.rlim_cur = open_now + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto& held = squeeze.held;
    for (int fd; held.size() < 64 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    ASSERT_FALSE(held.empty());
    ::close(held.back());
    held.back() = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::connect(held.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The server meets the full table again and again meanwhile.
    bool listener_kept = true;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(options.retry_pause);
        listener_kept = listener_kept && std::filesystem::exists(path);
    }
    for (int fd : held) ::close(fd);
    held.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &squeeze.saved), 0);
    EXPECT_TRUE(listener_kept);
    auto later = connect();
    EXPECT_TRUE(is_status(round_trip(later, ipc_request::GetStatus{})));
    EXPECT_TRUE(is_status(round_trip(first, ipc_request::GetStatus{})));
}

// A client of another user, connecting through the real identification.
TEST_F(IpcServerTest, ClientOfAnotherUidIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    start_server();
    (void)connect();  // the pipe is up
    const auto get = ipc_to_json(IpcRequest{ipc_request::GetStatus{}});
    std::vector<uint8_t> request = frame(*get);
    const std::string path = (pipes / name.substr(name.find_last_of('\\') + 1)).string();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const int s = test::connect_as_user_or_exit(path.c_str(), 65534);
        if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
        char buf[4096];
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(s, buf + total, sizeof buf - static_cast<size_t>(total))) > 0;) {
            total += n;
            if (total >= 4 && total >= 4 + buf[0]) break;
        }
        (void)!::write(fds[1], buf, static_cast<size_t>(total));
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer.substr(4), R"({"Error":"access denied"})");
}
#endif

}  // namespace
}  // namespace norva
