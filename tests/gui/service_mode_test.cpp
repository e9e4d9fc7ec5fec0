// The window in service mode: how a polled status and failed polls are
// shown, and the loop against the real IPC server: polling, the service
// lost and found again, and every command.
#include "gui/service_mode.hpp"

#include <cctype>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

#include "gui/app_support.hpp"
#include "gui/service_support.hpp"
#include "platform/temp_dir.hpp"
#include "session/viewer_support.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::with_shared;

IpcHostStatus sample_status() {
    IpcHostStatus s;
    s.peer_id = PeerId{123456789};
    s.relay_status = relay_status::Connected{};
    s.temp_password = "abcd2345";
    s.in_session = true;
    s.active_viewer = PeerId{987654321};
    s.pending_approval = IpcApprovalPrompt{4, PeerId{987654321}, Key32{}};
    s.host_download_dir = "/home/u/received";
    return s;
}

TEST(ServiceStatus, IsStoredOnceAndLostFromTheThirdFailureOnWithOneBanner) {
    AppUiState shared;
    uint32_t failures = 0;
    // Stored when not yet shown, then only when it differs.
    EXPECT_TRUE(store_service_status(shared, sample_status()));
    EXPECT_TRUE(shared.service_connected);
    EXPECT_FALSE(store_service_status(shared, sample_status()));
    IpcHostStatus other = sample_status();
    other.host_transfers.push_back(IpcTransferEntry{});
    EXPECT_TRUE(store_service_status(shared, other));

    // failures: 1, 2 change nothing; 3 shows the loss; later ones stay quiet.
    const bool expected[] = {false, false, true, false, false};
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(note_ipc_failure(shared, failures), expected[i]) << "failure " << i + 1;
        EXPECT_EQ(shared.service_connected, i < 2) << "failure " << i + 1;
    }
    EXPECT_EQ(failures, 5u);
    EXPECT_EQ(shared.banner, std::string(SERVICE_LOST_TEXT));
    EXPECT_EQ(shared.banner_kind, BannerKind::Error);
    EXPECT_TRUE(std::holds_alternative<relay_status::Disconnected>(shared.status.relay_status));
    EXPECT_FALSE(shared.status.in_session);
    EXPECT_FALSE(shared.status.active_viewer);
    EXPECT_FALSE(shared.status.pending_approval);
    EXPECT_EQ(shared.status.temp_password, "abcd2345");  // the rest stays
    EXPECT_EQ(shared.status.host_transfers.size(), 1u);

    // Found again: shown, the lost banner stays until dismissed.
    EXPECT_TRUE(store_service_status(shared, sample_status()));
    EXPECT_TRUE(shared.service_connected);
    EXPECT_EQ(shared.banner, std::string(SERVICE_LOST_TEXT));
    failures = 0;

    // The count saturates.
    failures = std::numeric_limits<uint32_t>::max();
    EXPECT_TRUE(note_ipc_failure(shared, failures));
    EXPECT_EQ(failures, std::numeric_limits<uint32_t>::max());
}

// The service-mode window follows the service's sessions through polled
// statuses: once a session is seen to end, the banner names the person's
// sends of it that its end cut off or left unconfirmed, whether their rows
// fail before or after the end shows; the next session takes it away once
// its viewer is let in, and not while it is only paired or waits for
// approval.
struct SessionStep {
    bool in_session = false;
    std::vector<IpcTransferEntry> rows;
    std::optional<std::string> banner;  // after this status
    bool approval_pending = false;
    bool paired_only = false;  // in session, its viewer neither let in nor waiting for approval
};

struct FollowCase {
    const char* what;
    std::vector<SessionStep> steps;
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.what; }

const std::string VIEWER_GONE = "session ended: the viewer disconnected";

IpcTransferEntry sent_row(uint64_t id, std::string name, TransferStatus status,
                          TransferDirection direction = TransferDirection::Outgoing) {
    return IpcTransferEntry{id, direction, std::move(name), 1, 2, std::move(status)};
}

class ServiceSessionFollow : public ::testing::TestWithParam<FollowCase> {};

TEST_P(ServiceSessionFollow, TheBannerNamesSendsTheEndCutOffUntilTheNextSession) {
    AppUiState shared;
    size_t i = 0;
    for (const SessionStep& step : GetParam().steps) {
        IpcHostStatus status = sample_status();
        status.in_session = step.in_session;
        status.host_transfers = step.rows;
        if (!step.approval_pending) status.pending_approval.reset();
        status.viewer_admitted = step.in_session && !step.approval_pending && !step.paired_only;
        store_service_status(shared, status);
        EXPECT_EQ(shared.banner, step.banner) << "after status " << i++;
    }
}

const auto IN_PROGRESS = TransferStatus::in_progress();
const auto CUT = TransferStatus::cut_off(VIEWER_GONE);
const auto UNCONFIRMED = TransferStatus::unconfirmed(VIEWER_GONE);

INSTANTIATE_TEST_SUITE_P(
    Statuses, ServiceSessionFollow,
    ::testing::Values(
        FollowCase{"a send cut off by the end",
                   {{true, {sent_row(1, "big1g.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "big1g.bin", CUT)}, "Send failed: big1g.bin: " + VIEWER_GONE}}},
        FollowCase{"the row fails just before the end shows",
                   {{true, {sent_row(1, "big1g.bin", IN_PROGRESS)}, {}},
                    {true, {sent_row(1, "big1g.bin", CUT)}, {}},
                    {false, {sent_row(1, "big1g.bin", CUT)}, "Send failed: big1g.bin: " + VIEWER_GONE}}},
        FollowCase{"rows that fail after the end shows",
                   {{true, {sent_row(1, "a.bin", IN_PROGRESS), sent_row(2, "b.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "a.bin", IN_PROGRESS), sent_row(2, "b.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "a.bin", CUT), sent_row(2, "b.bin", IN_PROGRESS)},
                     "Send failed: a.bin: " + VIEWER_GONE},
                    {false, {sent_row(1, "a.bin", CUT), sent_row(2, "b.bin", UNCONFIRMED)},
                     "Send failed: a.bin: " + VIEWER_GONE + ". Not confirmed: b.bin: " + VIEWER_GONE}}},
        FollowCase{"a file never confirmed",
                   {{true, {sent_row(1, "c-45m.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "c-45m.bin", UNCONFIRMED)}, "Not confirmed: c-45m.bin: " + VIEWER_GONE}}},
        FollowCase{"files that arrived, and the viewer's own files",
                   {{true,
                     {sent_row(1, "a.bin", IN_PROGRESS),
                      sent_row(2, "theirs.bin", IN_PROGRESS, TransferDirection::Incoming)},
                     {}},
                    {false,
                     {sent_row(1, "a.bin", TransferStatus::completed()),
                      sent_row(2, "theirs.bin", TransferStatus::failed("session closed"),
                               TransferDirection::Incoming)},
                     {}}}},
        FollowCase{"sends that waited for their turn get their rows as the end cuts them off",
                   {{false, {sent_row(1, "old.bin", CUT)}, {}},
                    {true, {sent_row(1, "old.bin", CUT)}, {}},
                    {true, {sent_row(2, "a.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(2, "a.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(2, "a.bin", CUT), sent_row(3, "b.bin", CUT)},
                     "Send failed: a.bin, b.bin: " + VIEWER_GONE}}},
        FollowCase{"a send refused while the session ran is not the end's",
                   {{true, {sent_row(1, "a.bin", IN_PROGRESS), sent_row(2, "b.bin", IN_PROGRESS)}, {}},
                    {true, {sent_row(1, "a.bin", TransferStatus::failed("rejected by receiver")),
                            sent_row(2, "b.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "a.bin", TransferStatus::failed("rejected by receiver")),
                             sent_row(2, "b.bin", CUT)}, "Send failed: b.bin: " + VIEWER_GONE}}},
        FollowCase{"a refusal worded like the end is not the end's",
                   {{true, {sent_row(1, "a.bin", IN_PROGRESS), sent_row(2, "b.bin", IN_PROGRESS)}, {}},
                    {true, {sent_row(1, "a.bin", TransferStatus::failed(VIEWER_GONE)),
                            sent_row(2, "b.bin", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "a.bin", TransferStatus::failed(VIEWER_GONE)),
                             sent_row(2, "b.bin", TransferStatus::failed(VIEWER_GONE))}, {}}}},
        FollowCase{"the next session takes the banner away once its viewer is let in",
                   {{true, {sent_row(1, "private.pdf", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "private.pdf", CUT)}, "Send failed: private.pdf: " + VIEWER_GONE},
                    {false, {sent_row(1, "private.pdf", CUT)}, "Send failed: private.pdf: " + VIEWER_GONE},
                    {true, {}, "Send failed: private.pdf: " + VIEWER_GONE, true},
                    {false, {}, "Send failed: private.pdf: " + VIEWER_GONE},
                    {true, {}, {}},
                    {false, {}, {}}}},
        FollowCase{"a stranger's pairing that is refused keeps the banner",
                   {{true, {sent_row(1, "private.pdf", IN_PROGRESS)}, {}},
                    {false, {sent_row(1, "private.pdf", CUT)}, "Send failed: private.pdf: " + VIEWER_GONE},
                    {true, {}, "Send failed: private.pdf: " + VIEWER_GONE, false, true},
                    {false, {}, "Send failed: private.pdf: " + VIEWER_GONE},
                    {true, {}, "Send failed: private.pdf: " + VIEWER_GONE, false, true},
                    {true, {}, {}}}}),
    [](const auto& info) {
        std::string name;
        for (const char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

struct ServiceModeLoop : ::testing::Test {
    rt::Runtime runtime{4};
    test::PipeService service{runtime};
    std::shared_ptr<AppUiState> shared = std::make_shared<AppUiState>();
    std::shared_ptr<test::CountingRepaint> repaint = std::make_shared<test::CountingRepaint>();
    rt::Sender<UiCommand> commands;
    std::optional<rt::TaskHandle<void>> loop;
    std::mutex mu;
    std::vector<ViewerConnectRequest> connects;

    void start(std::chrono::milliseconds poll = 10ms, IpcConnector connect = {},
               std::chrono::milliseconds exchange_limit = IPC_EXCHANGE_LIMIT,
               std::chrono::milliseconds host_file_open_limit = HOST_FILE_OPEN_LIMIT) {
        auto [tx, rx] = rt::make_channel<UiCommand>(0);
        commands = std::move(tx);
        RelayConfig relay;
        relay.server = "127.0.0.1:9";
        auto [relay_tx, relay_rx] = config_watch_new(relay);
        ServiceModeInputs in{repaint, shared, std::make_shared<Storage>(std::nullopt), relay_rx, std::move(rx),
                             connect ? std::move(connect) : service.connector(),
                             [this](ViewerConnectRequest r) -> asio::awaitable<void> {
                                 std::lock_guard lk(mu);
                                 connects.push_back(std::move(r));
                                 co_return;
                             },
                             poll,
                             exchange_limit,
                             host_file_open_limit};
        loop = runtime.spawn(gui_service_mode_loop(std::move(in)));
    }
    ~ServiceModeLoop() override {
        commands = {};
        if (loop) (void)runtime.block_on(loop->join_for(10s));
    }
    void send(UiCommand c) { ASSERT_EQ(commands.try_send(std::move(c)), rt::SendStatus::sent); }

    template <class F>
    auto shown(F&& f) {
        return with_shared(*shared, std::forward<F>(f));
    }
    bool attached() {
        return shown([](AppUiState& s) { return s.service_connected; });
    }
    // Attached, and the repaint that attaching asks for (just after it
    // publishes) has come: more than `before`.
    bool attached_and_repainted(int before) { return attached() && repaint->count.load() > before; }
    std::optional<std::string> banner() {
        return shown([](AppUiState& s) { return s.banner; });
    }
    // The loop has come to the given number of connection attempts.
    bool opens_reach(int n) {
        return eventually([&] { return service.opens.load() >= n; });
    }
};

TEST_F(ServiceModeLoop, ShowsTheServiceAtOnceWritesOnlyChangesAndEndsWhenTheWindowGoes) {
    start(1h);  // only the first tick, which fires at once
    ASSERT_TRUE(eventually([&] { return attached_and_repainted(0); }));
    EXPECT_EQ(shown([](AppUiState& s) { return s.status; }), host_status_snapshot(*service.host));
    EXPECT_EQ(repaint->count.load(), 1);
    commands = {};
    EXPECT_TRUE(runtime.block_on(loop->join_for(10s)).has_value());
    loop.reset();

    // With fast polls an unchanged status asks for no repaint.
    start(5ms);
    ASSERT_TRUE(eventually([&] { return attached(); }));
    const int repaints = repaint->count.load();
    send(ui_cmd::RegenerateTempPassword{});  // one change
    ASSERT_TRUE(eventually([&] { return repaint->count.load() == repaints + 1; }));
    const int after = repaint->count.load();
    std::this_thread::sleep_for(100ms);  // some twenty polls
    EXPECT_EQ(repaint->count.load(), after);
}

#ifndef _WIN32
TEST_F(ServiceModeLoop, AStoppedServiceIsShownLostOnceAndFoundAgain) {
    start(5ms);
    ASSERT_TRUE(eventually([&] { return attached_and_repainted(0); }));
    const int repaints = repaint->count.load();
    const int opens = service.opens.load();
    service.stop_answering();
    ASSERT_TRUE(opens_reach(opens + 8));  // many failed polls
    EXPECT_FALSE(attached());
    EXPECT_EQ(banner(), std::string(SERVICE_LOST_TEXT));
    EXPECT_EQ(repaint->count.load(), repaints + 1);
    EXPECT_TRUE(std::holds_alternative<relay_status::Disconnected>(
        shown([](AppUiState& s) { return s.status.relay_status; })));

    // A command that cannot reach the service shows nothing ...
    send(ui_cmd::RespondApproval{1, ApprovalDecision::Reject});
    send(ui_cmd::RegenerateTempPassword{});
    // ... but a file for the service's viewer does.
    send(ui_cmd::SendHostFile{"/etc/hostname"});
    ASSERT_TRUE(eventually([&] { return banner() == std::string("Background service IPC is disconnected"); }));

    service.down = false;
    ASSERT_TRUE(eventually([&] { return attached(); }));
    EXPECT_EQ(banner(), std::string("Background service IPC is disconnected"));  // stays
}
#endif

// Takes every client of the pipe `name` and keeps it without ever answering,
// as a hung service or another program holding the pipe would.
asio::awaitable<void> hold_every_client(std::string name) {
    const auto executor = co_await asio::this_coro::executor;
    auto instance = create_pipe_server(executor, name, true, IPC_PIPE_SDDL);
    std::vector<PipeStream> held;
    while (instance) {
        auto client = co_await instance->wait_for_client();
        if (!client) co_return;
        held.push_back(std::move(*client));
        instance = create_pipe_server(executor, name, false, IPC_PIPE_SDDL);
    }
}

// Each exchange with a pipe that never answers ends at its limit as a
// failure, so the loss is shown and the window's commands are still served.
TEST_F(ServiceModeLoop, AServiceThatNeverAnswersIsShownLost) {
    const std::string name = test::unique_pipe_name("norva-silent");
    (void)runtime.spawn(hold_every_client(name));
    ASSERT_TRUE(eventually([&] {
        return test::block_on_within(runtime, connect_pipe_client(name), "the connection to the pipe").has_value();
    }));
    auto opens = std::make_shared<std::atomic<int>>(0);
    IpcConnector silent = [name, opens]() -> asio::awaitable<Result<PipeStream, IoError>> {
        ++*opens;
        co_return co_await connect_pipe_client(name);
    };
    start(5ms, silent, 50ms);
    ASSERT_TRUE(eventually([&] { return banner() == std::string(SERVICE_LOST_TEXT); }));
    EXPECT_FALSE(attached());
    EXPECT_GE(opens->load(), 3) << "each failed exchange drops its connection";

    send(ui_cmd::Connect{PeerId{111222333}, std::nullopt, std::nullopt, true});
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return connects.size() == 1;
    }));
}

TEST_F(ServiceModeLoop, CarriesOutEveryCommandThroughTheService) {
    start(1h);
    ASSERT_TRUE(eventually([&] { return attached(); }));
    const std::string first = shown([](AppUiState& s) { return s.status.temp_password; });

    send(ui_cmd::RegenerateTempPassword{});
    ASSERT_TRUE(eventually([&] { return shown([](AppUiState& s) { return s.status.temp_password; }) != first; }));
    EXPECT_EQ(shown([](AppUiState& s) { return s.status.temp_password; }),
              host_status_snapshot(*service.host).temp_password);

    // An approval the service has published, answered.
    auto [id, answer] = host_state_publish_approval(*service.host, PeerId{555}, Key32{});
    send(ui_cmd::RespondApproval{id, ApprovalDecision::AcceptViewOnly});
    EXPECT_EQ(answer.recv_for(10s), std::optional<ApprovalReply>(AccessMode::ViewOnly));

    send(ui_cmd::SendHostFile{"/etc/hostname"});
    ASSERT_TRUE(eventually([&] { return banner().has_value(); }));
    EXPECT_EQ(banner(), "Service file send failed: service error: no active incoming session");

    send(ui_cmd::InstallService{});
    ASSERT_TRUE(eventually([&] { return banner() == std::string("Background service is already running"); }));
    EXPECT_EQ(shown([](AppUiState& s) { return s.banner_kind; }), BannerKind::Info);

    send(ui_cmd::SetUnattendedPassword{"correct horse"});
    ASSERT_TRUE(eventually([&] { return banner() == std::string("Service unattended password updated"); }));
    EXPECT_TRUE(shown([](AppUiState& s) { return s.status.has_unattended_password; }));
    EXPECT_TRUE(host_status_snapshot(*service.host).has_unattended_password);

    // Without a viewer session the file is dropped and nothing is shown; a
    // password change sent after it is handled after it.
    const std::string second = shown([](AppUiState& s) { return s.status.temp_password; });
    send(ui_cmd::SendViewerFile{"/etc/hostname"});
    send(ui_cmd::RegenerateTempPassword{});
    ASSERT_TRUE(eventually([&] { return shown([](AppUiState& s) { return s.status.temp_password; }) != second; }));
    EXPECT_EQ(banner(), std::string("Service unattended password updated"));
    EXPECT_EQ(shown([](AppUiState& s) { return s.banner_kind; }), BannerKind::Info);

    // A connect runs in this process.
    send(ui_cmd::Connect{PeerId{111222333}, std::string("pw"), std::nullopt, false});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return connects.size() == 1;
    }));
    EXPECT_EQ(connects[0].relay.server, "127.0.0.1:9");
    EXPECT_EQ(banner(), std::nullopt);  // a connect clears the banner
}

// A file's open may take the service longer than any other exchange: the
// window waits for the answer past the service's open limit, so an open that
// outlasts an exchange is no failure and the file goes once, and an open that
// the service gives up on shows the service's answer, not a window time-out,
// and its file does not go when the open returns after all.
TEST_F(ServiceModeLoop, AFileSendWaitsForTheServicesAnswerPastItsOpenLimit) {
    constexpr auto exchange = 250ms;
    constexpr auto open_limit = 1000ms;
    IpcConnectionTimeouts timeouts;
    timeouts.file_open = open_limit;
    test::PipeService slow(runtime, timeouts);
    test::TempDir files;
    test::write_file(files.path() / "a.txt", "a");
    auto hub = new_transfer_hub(files.path() / "received");
    auto [tx, rx] = rt::make_channel<SessionMessage>(0);
    host_state_attach_session(*slow.host, hub, tx);
    start(1h, slow.connector(), exchange, open_limit);
    ASSERT_TRUE(eventually([&] { return attached(); }));
    const int opens = slow.opens.load();
    auto answered = [&, repaints = repaint->count.load()]() mutable {
        const bool done = eventually([&] { return repaint->count.load() > repaints; });
        repaints = repaint->count.load();
        return done;
    };

    // The sends, counted once every open begun has returned from its hold
    // and a late send has had time to show.
    const auto sends_after_the_opens = [&] {
        const bool returned =
            eventually([&] { return slow.state->file_opens_returned.load() == slow.state->file_opens.load(); });
        EXPECT_TRUE(returned);
        std::this_thread::sleep_for(100ms);
        return transfer_list_snapshot(*hub).size();
    };

    slow.state->open_hold_ms = (2 * exchange).count();
    send(ui_cmd::SendHostFile{files.path() / "a.txt"});
    ASSERT_TRUE(answered());
    EXPECT_EQ(banner(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return transfer_list_snapshot(*hub).size() == 1; }));
    EXPECT_EQ(slow.opens.load(), opens) << "the connection was kept";
    EXPECT_EQ(sends_after_the_opens(), 1u);
    EXPECT_EQ(slow.state->file_opens.load(), 1);

    slow.state->open_hold_ms = (3 * open_limit).count();
    send(ui_cmd::SendHostFile{files.path() / "a.txt"});
    ASSERT_TRUE(answered());
    EXPECT_EQ(banner(), "Service file send failed: service error: timed out opening the file");
    EXPECT_EQ(sends_after_the_opens(), 1u);
    EXPECT_EQ(slow.state->file_opens.load(), 2);
}

// The unattended password lets anyone in without asking, so the service
// takes it from an administrator only; the window's user is shown why not.
TEST_F(ServiceModeLoop, AnUnattendedPasswordFromAUserWhoIsNoAdministratorIsRefusedWithTheReason) {
    service.state->privileged = false;
    start(1h);
    ASSERT_TRUE(eventually([&] { return attached(); }));
    send(ui_cmd::SetUnattendedPassword{"correct horse"});
    ASSERT_TRUE(eventually([&] { return banner().has_value(); }));
    EXPECT_EQ(banner(), "service error: " + std::string(UNATTENDED_PASSWORD_NEEDS_ADMIN));
    EXPECT_EQ(shown([](AppUiState& s) { return s.banner_kind; }), BannerKind::Error);
    EXPECT_FALSE(host_status_snapshot(*service.host).has_unattended_password);
}

TEST_F(ServiceModeLoop, ASetUnattendedPasswordWhileTheServiceIsStoppedShowsNothing) {
    start(1h);
    ASSERT_TRUE(eventually([&] { return attached(); }));
    service.down = true;
    const int opens = service.opens.load();
    const int repaints = repaint->count.load();
    send(ui_cmd::SetUnattendedPassword{"correct horse"});
    ASSERT_TRUE(eventually([&] { return service.opens.load() == opens + 1 && repaint->count.load() == repaints + 1; }));
    EXPECT_EQ(banner(), std::nullopt);
    EXPECT_FALSE(host_status_snapshot(*service.host).has_unattended_password);
}

}  // namespace
}  // namespace norva
