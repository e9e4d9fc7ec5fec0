// The window's own host loop against the test relay: back-off, pairing
// failures, a relay that never answers, sessions with each way in, the
// approval prompt, files from the viewer, stops and the session's banner.
#include "gui/host_loop.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/service_support.hpp"
#include "control/host_request.hpp"
#include "gui/ui_tasks.hpp"
#include "platform/temp_dir.hpp"
#include "proto/password.hpp"
#include "session/file_send.hpp"
#include "support/fake_desktop.hpp"
#include "support/loop_waits.hpp"
#include "support/test_relay.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::config_for;
using test::eventually;
using test::new_identity;

// Each test runs the real host loop against a test relay it starts, with a host state, one fake
// 256x128 monitor and the window's shared state it can read under its mutex. The loop's pauses go
// through `waits`, which records each duration asked for; a test lets pauses pass with `allow(n)`,
// and compares `recorded()` against the back-off it expects.
struct GuiHostLoop : ::testing::Test {
    rt::Runtime runtime{4};
    test::TestRelayOptions relay_options;
    std::optional<test::TestRelay> relay;
    test::TempDir received;
    Identity identity = new_identity();
    PeerId host_id = peer_id_from_pubkey(identity.public_key());
    std::shared_ptr<HostState> host;
    std::shared_ptr<AppUiState> shared = std::make_shared<AppUiState>();
    std::shared_ptr<test::CountingRepaint> repaint = std::make_shared<test::CountingRepaint>();
    std::shared_ptr<test::FakeDesktopState> desk = std::make_shared<test::FakeDesktopState>();
    std::optional<ShutdownSender> stop_tx;
    std::optional<ConfigWatchSender> config_tx;
    std::optional<rt::TaskHandle<void>> loop;
    test::Waits waits;
    GuiHostLoopOptions options;
    test::ViewerProbe viewer{runtime};

    GuiHostLoop() {
        // The host has no stored settings: its storage is built from an empty option.
        host = std::move(*host_state_new(host_id, std::nullopt, std::make_shared<Storage>(std::nullopt)));
        desk->monitors = {test::fake_monitor(0, 256, 128, true)};
        // The lambda captures `this`, so the running loop uses this fixture's `waits`; the
        // destructor must end the loop before the fixture's members go.
        options.wait = [this](milliseconds d) { return test::Waits::wait(&waits, d); };
        // An odd value, so a recorded pause of 777 ms tells the pause after a lost or refused
        // pairing apart from the 1, 2, 4, 8 and 10 second back-off steps.
        options.pairing_retry = 777ms;
        options.direct_link_limit = 100ms;
        // Files a viewer sends land in this temporary directory; the file tests look for them
        // there by name.
        options.received_dir = received.path();
        // Each desktop the loop opens shares `desk`, so monitors set on it are what a session
        // sees.
        options.desktop = [this] { return test::make_fake_desktop(desk); };
    }
    // Stops the loop and waits up to ten seconds for it even when an assertion ended the test
    // early; a loop already joined by `ended()` has been reset and is skipped. The result of the
    // join is ignored here.
    ~GuiHostLoop() override {
        if (loop) {
            stop();
            (void)runtime.block_on(loop->join_for(10s));
        }
    }

    // Without settings, builds the relay from `relay_options`, so a test must change those options
    // before calling this. With settings given, the test makes any relay itself, or points at one
    // that cannot be reached.
    void start(std::optional<RelayConfig> settings = std::nullopt) {
        if (!settings) {
            relay.emplace(relay_options);
            settings = config_for(*relay);
        }
        // The senders are kept on the fixture so `stop()` can signal the loop later.
        auto [stop_sender, stop_rx] = shutdown_signal_new();
        auto [config_sender, config_rx] = config_watch_new(*settings);
        stop_tx = stop_sender;
        config_tx = config_sender;
        // The loop gets a clone of the identity and the same shared state, repaint counter and
        // host state the tests inspect.
        HostLoopInputs in{identity.clone(), config_rx, stop_rx, repaint, shared, host};
        loop = runtime.spawn(gui_host_relay_loop(std::move(in), options));
    }
    // Needs `start()` to have run first: it reads the kept shutdown sender.
    void stop() { signal_shutdown(*stop_tx); }
    // True when the loop finished within ten seconds; the handle is dropped either way, so the
    // destructor does not stop or join it again.
    bool ended() {
        const bool ok = runtime.block_on(loop->join_for(10s)).has_value();
        loop.reset();
        return ok;
    }

    // Runs `f` on the window's state under its mutex and gives back what `f` returns, so each
    // lambda copies out what it needs while the lock is held.
    template <class F>
    auto shown(F&& f) {
        std::lock_guard lk(shared->mu);
        return f(*shared);
    }
    RelayStatus relay_shown() {
        return shown([](AppUiState& s) { return s.status.relay_status; });
    }
    // Counts every connection the relay has seen from this host, ended or not, so it is the number
    // of registrations in all since the start.
    size_t registrations() {
        size_t n = 0;
        for (const auto& c : relay->connections()) n += c.peer == host_id ? 1 : 0;
        return n;
    }
    // True while one of the host's connections to the relay is still open.
    bool registered_now() {
        for (const auto& c : relay->connections()) {
            if (c.peer == host_id && !c.ended) return true;
        }
        return false;
    }
    // Waits until the window holds the running session's transfer hub and
    // outgoing file queue, and gives them.
    bool session_files(std::shared_ptr<TransferHub>& hub, std::optional<rt::Sender<SessionMessage>>& outbound) {
        // The references are filled on each poll; both are set when this returns true.
        return eventually([&] {
            return shown([&](AppUiState& s) {
                hub = s.host_transfer_hub;
                outbound = s.host_outbound;
                return hub && outbound;
            });
        });
    }
    std::string temp_password() {
        return shown([](AppUiState& s) { return s.status.temp_password; });
    }
};

// Replies 1, 2, 4 and onward refuse; reply 3 returns no scripted message and so is accepted.
// Trace: refusal, pause 1 s, refusal, pause 2 s, registration.
TEST_F(GuiHostLoop, BacksOffUpToTenSecondsAndStartsAgainFromOneAfterARegistration) {
    // Two refusals, an accepted registration, then refusals again.
    std::atomic<int> registers{0};
    relay_options.register_reply = [&](const relay::Register&) -> std::optional<RelayMessage> {
        const int n = ++registers;
        if (n == 3) return std::nullopt;
        return relay::RegisterError{RegisterErrorCode::UnsupportedVersion, "scripted refusal"};
    };
    // Only the first two pauses are let through; the loop registers on its third try.
    waits.allow(2);
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<relay_status::Connected>(relay_shown()); }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s, 2s}));
    // The relay drops the host: a new registration after the pause, refused,
    // waits one second again.
    waits.allow(1);
    ASSERT_TRUE(relay->drop(host_id));
    ASSERT_TRUE(eventually([&] { return waits.recorded().size() == 4; }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s, 2s, 777ms, 1s}));
    // The error the host state holds is the one the window shows.
    const IpcHostStatus now = host_status_snapshot(*host);
    const auto* error = std::get_if<relay_status::Error>(&now.relay_status);
    ASSERT_TRUE(error);
    EXPECT_NE(error->text.find("scripted refusal"), std::string::npos);
    EXPECT_EQ(relay_shown(), RelayStatus(*error));
}

// The relay's port is closed, so every try fails: 1, 2, 4 and 8 s double, and the next step, 16 s,
// is capped at 10 s. Five pauses pass and the sixth is recorded and held.
TEST_F(GuiHostLoop, UnreachableRelayWaitsOneTwoFourEightThenTenSeconds) {
    waits.allow(5);
    start(test::unreachable(test::closed_port()));
    ASSERT_TRUE(eventually([&] { return waits.recorded().size() == 6; }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s, 2s, 4s, 8s, 10s, 10s}));
    EXPECT_TRUE(std::holds_alternative<relay_status::Error>(relay_shown()));
    stop();
    EXPECT_TRUE(ended());
}

TEST_F(GuiHostLoop, ARelayThatNeverAnswersTheRegistrationFailsAfterTheLimit) {
    // A relay that accepts the link but is paused never answers the registration; after 200 ms the
    // loop gives up with a timeout error.
    options.connect_limit = 200ms;
    relay.emplace(relay_options);
    relay->set_paused(true);
    start(config_for(*relay));
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<relay_status::Error>(relay_shown()); }));
    EXPECT_EQ(std::get<relay_status::Error>(relay_shown()).text, "I/O error: timed out connecting to the relay");
    // The loop shows the error before it starts its pause.
    EXPECT_TRUE(eventually([&] { return !waits.recorded().empty(); }));
    // No pause was allowed, so the first one, 1 s, is recorded and the loop holds there.
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s}));
}

TEST_F(GuiHostLoop, APairErrorRegistersAgainAfterThePauseAndAPingIsAnswered) {
    // A short ping interval makes the relay ping at once, and the loop's pong shows it answers
    // while registered.
    relay_options.ping_interval = 20ms;
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    EXPECT_TRUE(relay->wait_for_message<relay::Pong>(host_id));
    waits.allow(1);
    // A pair error aimed at the host ends its registration: one 777 ms pause, then a second
    // registration.
    relay::PairError refused;
    refused.target = host_id;
    refused.message = "scripted";
    ASSERT_TRUE(relay->inject(host_id, refused));
    EXPECT_TRUE(eventually([&] { return registrations() == 2 && registered_now(); }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{777ms}));
}

TEST_F(GuiHostLoop, ServesAViewerWithTheTemporaryPasswordThenRegistersAgainWithoutABanner) {
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    // The temporary password the window shows is the one the viewer uses.
    ASSERT_TRUE(viewer.connect(config_for(*relay), host_id, temp_password()));
    EXPECT_TRUE(eventually([&] {
        return shown([](AppUiState& s) { return s.status.in_session && s.host_transfer_hub && s.host_outbound; });
    }));
    viewer.disconnect();
    // After a clean end the loop registers a second time and clears the session's hub and outgoing
    // queue from the window, and leaves no banner.
    EXPECT_TRUE(eventually([&] { return registrations() == 2 && registered_now(); }));
    EXPECT_TRUE(eventually([&] {
        return shown([](AppUiState& s) { return !s.status.active_viewer && !s.host_transfer_hub && !s.host_outbound; });
    }));
    EXPECT_FALSE(shown([](AppUiState& s) { return s.banner; }));
}

TEST_F(GuiHostLoop, ServesAViewerWithTheUnattendedPassword) {
    auto hash = hash_new_password("unattended secret");
    ASSERT_TRUE(hash);
    // The hash is set before the loop starts, so the viewer's password is checked against it.
    host->with_lock([&](HostStateFields& f) { f.unattended_password_hash = *hash; });
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    EXPECT_TRUE(viewer.connect(config_for(*relay), host_id, "unattended secret"));
}

TEST_F(GuiHostLoop, AFailedSessionLeavesTheInfoBanner) {
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    // A wrong password fails the pairing; the host's session still ends, leaving an Info banner
    // that starts with "Incoming session ended: ", and the loop registers again.
    viewer.start(config_for(*relay), host_id, std::string("wrong password"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(viewer.ui().mu);
        return viewer.ui().connect_status.kind == ConnectStatus::Kind::ConnectFailed;
    }));
    ASSERT_TRUE(eventually([&] { return shown([](AppUiState& s) { return s.banner.has_value(); }); }));
    const std::string banner = *shown([](AppUiState& s) { return s.banner; });
    EXPECT_EQ(banner.rfind("Incoming session ended: ", 0), 0u) << banner;
    EXPECT_EQ(shown([](AppUiState& s) { return s.banner_kind; }), BannerKind::Info);
    EXPECT_TRUE(eventually([&] { return registrations() == 2; }));
}

// What one session's end left in the banner stays while the next viewer
// waits for approval, and goes once that viewer is admitted: it is not for
// the next supporter's eyes.
TEST_F(GuiHostLoop, TheLastSessionsBannerGoesWhenTheNextViewerIsAdmitted) {
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    viewer.start(config_for(*relay), host_id, std::string("wrong password"));
    ASSERT_TRUE(eventually([&] { return shown([](AppUiState& s) { return s.banner.has_value(); }); }));
    const std::optional<std::string> ended = shown([](AppUiState& s) { return s.banner; });

    // The second registration means the failed session is over, so the next viewer meets a fresh
    // one.
    ASSERT_TRUE(eventually([&] { return registrations() == 2 && registered_now(); }));
    test::ViewerProbe next{runtime};
    next.start(config_for(*relay), host_id, std::nullopt);
    ASSERT_TRUE(eventually([&] { return shown([](AppUiState& s) { return s.status.pending_approval.has_value(); }); }));
    // While the approval is pending the earlier banner is unchanged.
    EXPECT_EQ(shown([](AppUiState& s) { return s.banner; }), ended);
    const IpcApprovalPrompt prompt = *shown([](AppUiState& s) { return s.status.pending_approval; });
    (void)handle_host_request(host, ipc_request::RespondApproval{prompt.request_id, ApprovalDecision::AcceptFullControl},
                              runtime.executor());
    ASSERT_TRUE(next.shows_picture());
    EXPECT_EQ(shown([](AppUiState& s) { return s.banner; }), std::nullopt);
}

TEST_F(GuiHostLoop, AnApprovalAnsweredAtTheWindowLetsTheViewerIn) {
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    viewer.start(config_for(*relay), host_id, std::nullopt);
    ASSERT_TRUE(eventually([&] { return shown([](AppUiState& s) { return s.status.pending_approval.has_value(); }); }));
    const IpcApprovalPrompt prompt = *shown([](AppUiState& s) { return s.status.pending_approval; });
    // A prompt's id is never zero here, so a zero would not match any prompt.
    EXPECT_NE(prompt.request_id, 0u);
    (void)handle_host_request(host, ipc_request::RespondApproval{prompt.request_id, ApprovalDecision::AcceptFullControl},
                              runtime.executor());
    EXPECT_TRUE(viewer.shows_picture());
    EXPECT_TRUE(eventually([&] { return !shown([](AppUiState& s) { return s.status.pending_approval.has_value(); }); }));
}

// The prompt stays for a limit that leaves the test the time to see it,
// however slow the machine.
TEST_F(GuiHostLoop, AnUnansweredApprovalRejectsTheViewerAndThePromptGoes) {
    // After the limit the host rejects the viewer, and the prompt is cleared both in the window
    // and in the host state.
    options.approval_timeout = test::STALL_PROOF_LIMIT;
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    viewer.start(config_for(*relay), host_id, std::nullopt);
    ASSERT_TRUE(eventually([&] { return shown([](AppUiState& s) { return s.status.pending_approval.has_value(); }); }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(viewer.ui().mu);
        return viewer.ui().connect_status.kind == ConnectStatus::Kind::ConnectFailed;
    }));
    EXPECT_FALSE(shown([](AppUiState& s) { return s.status.pending_approval.has_value(); }));
    EXPECT_FALSE(host_status_snapshot(*host).pending_approval.has_value());
}

TEST_F(GuiHostLoop, AFileFromTheViewerIsListedAsItArrives) {
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    ASSERT_TRUE(viewer.connect(config_for(*relay), host_id, temp_password()));
    test::TempDir source;
    const auto file = source / "notes.txt";
    std::ofstream(file) << "hello from the viewer";
    std::optional<ViewerHandle> session;
    {
        // The viewer's session handle is read under its UI mutex.
        std::lock_guard lk(viewer.ui().mu);
        session = viewer.ui().viewer;
    }
    ASSERT_TRUE(session);
    // The count before the send; a higher count later shows the transfer asked the window to
    // redraw.
    const auto before = repaint->count.load();
    // The file goes from the viewer's side, so it arrives at the host and is listed in its
    // transfers as completed.
    auto sent = test::block_on_within(runtime, send_file(session->hub, session->file_sender, file), "the file's sending");
    ASSERT_TRUE(sent) << display(sent.error());
    EXPECT_TRUE(eventually([&] {
        return shown([](AppUiState& s) {
            return s.status.host_transfers.size() == 1 &&
                   s.status.host_transfers[0].status == TransferStatus::completed();
        });
    }));
    EXPECT_GT(repaint->count.load(), before);
    EXPECT_TRUE(std::filesystem::exists(received.path() / "notes.txt"));
}

// A file the host sends shows as done in the window once the viewer
// confirms it, with nothing else happening in the session.
TEST_F(GuiHostLoop, AFileToTheViewerShowsAsDoneOnceConfirmed) {
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    test::TempDir viewer_files;
    // Files the host sends are saved here on the viewer's side.
    viewer.download_dir = viewer_files.path();
    ASSERT_TRUE(viewer.connect(config_for(*relay), host_id, temp_password()));
    test::TempDir source;
    const auto file = source / "report.pdf";
    std::ofstream(file) << "from the host";
    std::shared_ptr<TransferHub> hub;
    std::optional<rt::Sender<SessionMessage>> outbound;
    // The send uses the hub and queue the loop published for the running session.
    ASSERT_TRUE(session_files(hub, outbound));
    auto sent = test::block_on_within(runtime, send_file(hub, *outbound, file), "the file's sending");
    ASSERT_TRUE(sent) << display(sent.error());
    EXPECT_TRUE(eventually([&] {
        return shown([](AppUiState& s) {
            return s.status.host_transfers.size() == 1 &&
                   s.status.host_transfers[0].status == TransferStatus::completed();
        });
    }));
    EXPECT_TRUE(std::filesystem::exists(viewer_files / "report.pdf"));
}

TEST_F(GuiHostLoop, AStopDuringASessionCleansUpAndRegistersNoMore) {
    start();
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    ASSERT_TRUE(viewer.connect(config_for(*relay), host_id, temp_password()));
    // A stop while a viewer is connected: the loop ends without registering again, so the count
    // stays at one, and it clears the viewer and transfer hub without a banner.
    stop();
    ASSERT_TRUE(ended());
    EXPECT_EQ(registrations(), 1u);
    EXPECT_FALSE(host_status_snapshot(*host).active_viewer);
    EXPECT_FALSE(shown([](AppUiState& s) { return s.status.active_viewer.has_value() || s.host_transfer_hub; }));
    EXPECT_FALSE(shown([](AppUiState& s) { return s.banner.has_value(); }));
}

// How a stranger's pairing is refused.
enum class Refusal { WrongPassword, Rejected, Unanswered };

// `what` names the case in test names and messages.
struct RefusalCase {
    const char* what;
    Refusal how;
};

// Lets googletest print a case by its name.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

struct GuiHostLoopRefusal : GuiHostLoop, ::testing::WithParamInterface<RefusalCase> {
    // The banner text, or none, read under the window's lock.
    std::optional<std::string> banner() {
        return shown([](AppUiState& s) { return s.banner; });
    }
    // Waits until the loop has registered `n` times in all, and again now:
    // the session before has ended and its banner is written.
    bool registered_again(size_t n) {
        return eventually([&] { return registrations() == n && registered_now(); });
    }
    // True once the window shows an approval prompt.
    bool prompt_shows() {
        return eventually([&] { return shown([](AppUiState& s) { return s.status.pending_approval.has_value(); }); });
    }
};

// A session ends with a send cut off; the person's note of it stays while a
// stranger's pairing is refused, the refusal beside it, and goes once a
// viewer is let in.
TEST_P(GuiHostLoopRefusal, KeepsTheNoteOfTheLastEndsFilesUntilAViewerIsAdmitted) {
    const Refusal how = GetParam().how;
    // A 1 ms limit makes the host reject the unanswered stranger almost at once.
    if (how == Refusal::Unanswered) options.approval_timeout = 1ms;
    // The relay holds little on its way and passes little a second towards
    // the viewer, and the file is far larger than a socket's buffers, so it
    // cannot leave whole before the viewer ends the session.
    relay_options = test::with_socket_buffers(16 * 1024);
    relay_options.forward_buffer = 16 * 1024;
    test::TempDir viewer_files;
    viewer.download_dir = viewer_files.path();
    start();
    test::HintPolicy no_direct_link;
    no_direct_link.drop = true;  // the file goes through the relay
    relay->set_hint_policy(no_direct_link);
    ASSERT_TRUE(eventually([&] { return registered_now(); }));
    ASSERT_TRUE(viewer.connect(config_for(*relay), host_id, temp_password()));
    // At 64 KiB a second towards the viewer, the 64 MiB file (67,108,864 bytes) would take about
    // 1,024 seconds, so the disconnect below always cuts the send off.
    relay->set_bandwidth(test::TestRelay::Direction::to_viewer, 64 * 1024);
    std::shared_ptr<TransferHub> hub;
    std::optional<rt::Sender<SessionMessage>> outbound;
    ASSERT_TRUE(session_files(hub, outbound));
    test::TempDir source;
    const auto path = source / "big.bin";
    // An empty file grown to 64 MiB by resizing, so no data has to be written.
    test::write_file(path, "");
    std::filesystem::resize_file(path, 64u << 20);
    // As the window sends it.
    auto sending = runtime.spawn(send_file_task(path, hub, *outbound, shared, repaint, SendSide::Host));
    // Waiting until the hub lists the transfer makes the disconnect happen mid-send.
    ASSERT_TRUE(eventually([&] { return transfer_list_snapshot(*hub).size() == 1; }));
    viewer.disconnect();
    ASSERT_TRUE(registered_again(2));
    // The send task ends after the session, and its failure note becomes the banner.
    ASSERT_TRUE(test::block_on_within(runtime, sending.join(), "the cut-off send's end"));
    const std::optional<std::string> note = banner();
    ASSERT_TRUE(note);
    ASSERT_EQ(note->rfind("Send failed: big.bin: ", 0), 0u) << *note;
    relay->set_bandwidth(test::TestRelay::Direction::to_viewer, 0);

    test::ViewerProbe stranger{runtime};
    // The stranger is refused by a wrong password, by a rejected prompt, or by a prompt left
    // unanswered until its 1 ms limit.
    switch (how) {
    case Refusal::WrongPassword:
        stranger.start(config_for(*relay), host_id, std::string("wrong password"));
        break;
    case Refusal::Rejected: {
        stranger.start(config_for(*relay), host_id, std::nullopt);
        ASSERT_TRUE(prompt_shows());
        // While the stranger waits for approval the note of the cut-off send is still shown.
        EXPECT_EQ(banner(), note);
        const IpcApprovalPrompt prompt = *shown([](AppUiState& s) { return s.status.pending_approval; });
        (void)handle_host_request(host, ipc_request::RespondApproval{prompt.request_id, ApprovalDecision::Reject},
                                  runtime.executor());
        break;
    }
    case Refusal::Unanswered:
        stranger.start(config_for(*relay), host_id, std::nullopt);
        break;
    }
    // The third registration means the stranger's session has ended and its banner is written.
    ASSERT_TRUE(registered_again(3));
    const std::optional<std::string> refused = banner();
    ASSERT_TRUE(refused);
    // The refusal is added after the note, joined by ". ", and the banner turns to Error, unlike
    // the Info banner of a wrong password on its own.
    EXPECT_EQ(refused->rfind(*note + ". Incoming session ended: ", 0), 0u) << *refused;
    EXPECT_EQ(shown([](AppUiState& s) { return s.banner_kind; }), BannerKind::Error);

    test::ViewerProbe admitted{runtime};
    // Admitting a viewer clears both the note and the refusal.
    ASSERT_TRUE(admitted.connect(config_for(*relay), host_id, temp_password()));
    EXPECT_EQ(banner(), std::nullopt);
}

// Each instance is named by its case's `what`, so the tests read as
// Ways/GuiHostLoopRefusal.…/WrongPassword and so on.
INSTANTIATE_TEST_SUITE_P(Ways, GuiHostLoopRefusal,
                         ::testing::Values(RefusalCase{"WrongPassword", Refusal::WrongPassword},
                                           RefusalCase{"Rejected", Refusal::Rejected},
                                           RefusalCase{"Unanswered", Refusal::Unanswered}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace norva
