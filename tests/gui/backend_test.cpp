// The backend task and the connect, file-send and password tasks, with a
// recording host loop and viewer connector.
#include <gtest/gtest.h>

#include <fstream>

#include "gui/app_support.hpp"
#include "gui/file_drawer.hpp"
#include "platform/storage_sys.hpp"
#include "platform/temp_dir.hpp"
#include "proto/os_random_testing.hpp"
#include "session/transfer_hub.hpp"

namespace norva {
namespace {

using test::BackendFixture;
using test::eventually;
using test::banner;
using test::with_shared;

std::string temp_password(AppUiState& s) {
    return with_shared(s, [](AppUiState& s) { return s.status.temp_password; });
}
BannerKind banner_kind(AppUiState& s) {
    return with_shared(s, [](AppUiState& s) { return s.banner_kind; });
}

// A viewer handle whose queues lead nowhere.
ViewerHandle fake_viewer() {
    ViewerHandle v;
    v.hub = new_transfer_hub("unused");
    v.peer_id = PeerId{123456789};
    return v;
}

TEST(Backend, PublishesTheHostStatusStartsTheHostLoopAndStopsItWhenTheWindowGoes) {
    BackendFixture f;
    f.start();
    ASSERT_TRUE(eventually([&] { return f.started() && f.host_loop_started; }));
    EXPECT_GE(f.repaint->immediate_count(), 1u);
    with_shared(*f.shared, [](AppUiState& s) {
        EXPECT_EQ(s.status.peer_id, peer_id_from_pubkey(test::test_identity().public_key()));
        EXPECT_FALSE(s.service_connected);
        return 0;
    });
    f.commands = {};  // the window closes its queue
    EXPECT_TRUE(eventually([&] { return f.task.is_finished() && f.host_loop_stopped; }));
}

TEST(Backend, HostCryptoFailureShowsTheBannerAndServesNothing) {
    BackendFixture f;
    {
        ScopedRandomFailure failing;
        f.start();
        ASSERT_TRUE(eventually([&] { return f.task.is_finished(); }));
    }
    EXPECT_EQ(banner(*f.shared), "Host crypto initialization failed: cryptographic operation failed");
    EXPECT_EQ(banner_kind(*f.shared), BannerKind::Error);
    EXPECT_EQ(f.repaint->immediate_count(), 1u);
    EXPECT_FALSE(f.host_loop_started);
    // Later commands find the queue closed and are dropped.
    EXPECT_EQ(f.commands.try_send(ui_cmd::RegenerateTempPassword{}), rt::SendStatus::closed);
}

TEST(Backend, RegenerateAndRespondApprovalRefreshTheStatus) {
    BackendFixture f;
    f.start();
    ASSERT_TRUE(eventually([&] { return f.started(); }));
    const std::string first = temp_password(*f.shared);
    const auto before = f.repaint->immediate_count();
    f.send(ui_cmd::RegenerateTempPassword{});
    ASSERT_TRUE(eventually([&] { return temp_password(*f.shared) != first; }));
    EXPECT_EQ(temp_password(*f.shared).size(), 8u);
    EXPECT_TRUE(eventually([&] { return f.repaint->immediate_count() == before + 1; }));
    // An answer for an approval that is not pending shows nothing but a repaint.
    f.send(ui_cmd::RespondApproval{42, ApprovalDecision::AcceptFullControl});
    EXPECT_TRUE(eventually([&] { return f.repaint->immediate_count() == before + 2; }));
    EXPECT_FALSE(banner(*f.shared).has_value());
}

TEST(Backend, FileCommandsWithoutTheirSessionDoNothingVisible) {
    BackendFixture f;
    f.start();
    ASSERT_TRUE(eventually([&] { return f.started(); }));
    const auto before = f.repaint->immediate_count();
    f.send(ui_cmd::SendHostFile{"/etc/hostname"});
    f.send(ui_cmd::SendViewerFile{"/etc/hostname"});
    f.send(ui_cmd::RegenerateTempPassword{});  // a marker: handled after the two
    ASSERT_TRUE(eventually([&] { return f.repaint->immediate_count() == before + 1; }));
    EXPECT_FALSE(banner(*f.shared).has_value());

    // An installation is not such a command: it runs, and its failure shows.
    f.send(ui_cmd::InstallService{});
    ASSERT_TRUE(eventually([&] { return banner(*f.shared).has_value(); }));
    EXPECT_EQ(banner(*f.shared), "Service install failed: no installer in this test");
    EXPECT_EQ(banner_kind(*f.shared), BannerKind::Error);
    EXPECT_FALSE(f.host_loop_stopped.load());  // still hosting here
}

TEST(Backend, ConnectStartsAnAttemptUnlessAViewerSessionRuns) {
    BackendFixture f;
    f.start();
    ASSERT_TRUE(eventually([&] { return f.started(); }));
    test::with_shared(*f.shared, [](AppUiState& s) {
        s.banner = "Send failed: file transfer channel closed";
        s.banner_kind = BannerKind::Error;
        return 0;
    });
    f.send(ui_cmd::Connect{PeerId{123456789}, std::string(" pw "), std::string("Office"), false});
    // A second one while the first is still connecting starts another attempt.
    f.send(ui_cmd::Connect{PeerId{987654321}, std::nullopt, std::nullopt, true});
    ASSERT_TRUE(eventually([&] { return f.connect_count() == 2; }));
    with_shared(*f.shared, [](AppUiState& s) {
        EXPECT_EQ(s.connect_status, ConnectStatus::connecting("Connecting to 987 654 321..."));
        EXPECT_FALSE(s.banner.has_value());  // a connect clears an earlier banner
        return 0;
    });
    {
        std::lock_guard lk(f.mu);
        const ViewerConnectRequest& r = f.connects[0];
        EXPECT_EQ(r.target, PeerId{123456789});
        EXPECT_EQ(r.password, std::optional<std::string>(" pw "));
        EXPECT_EQ(r.alias, std::optional<std::string>("Office"));
        EXPECT_FALSE(r.ask_approval);
        EXPECT_EQ(r.relay.server, "127.0.0.1:9");  // the settings the window started with
        EXPECT_EQ(r.ui_state, f.shared);
        EXPECT_TRUE(f.connects[1].ask_approval);
    }
    // With a viewer session the command is dropped and nothing changes.
    with_shared(*f.shared, [](AppUiState& s) {
        s.viewer = fake_viewer();
        s.connect_status = ConnectStatus::idle();
        return 0;
    });
    const auto before = f.repaint->immediate_count();
    f.send(ui_cmd::Connect{PeerId{111222333}, std::nullopt, std::nullopt, false});
    f.send(ui_cmd::RegenerateTempPassword{});
    ASSERT_TRUE(eventually([&] { return f.repaint->immediate_count() == before + 1; }));
    EXPECT_EQ(f.connect_count(), 2u);
    EXPECT_EQ(with_shared(*f.shared, [](AppUiState& s) { return s.connect_status; }), ConnectStatus::idle());
}

TEST(FileSendTask, FailureShowsTheErrorBannerAndALaterSuccessLeavesIt) {
    test::TempDir dir;
    const auto file = dir / "notes.txt";
    std::ofstream(file) << "hello";
    auto shared = std::make_shared<AppUiState>();
    auto repaint = std::make_shared<WindowRepaint>();
    rt::Runtime runtime(2);
    {
        // A session whose outgoing queue has closed: the banner names the
        // file once the session's end is known too.
        auto [tx, rx] = rt::make_channel<SessionMessage>(8);
        rx.close();
        auto hub = new_transfer_hub(dir.path());
        runtime.block_on(send_viewer_file_task(file, hub, tx, shared, repaint));
        EXPECT_EQ(banner(*shared), std::nullopt);
        with_shared(*shared, [&](AppUiState& s) {
            note_session_end_banner(s, hub, std::nullopt);
            return 0;
        });
    }
    EXPECT_EQ(banner(*shared), "Send failed: notes.txt: file transfer channel closed");
    EXPECT_EQ(banner_kind(*shared), BannerKind::Error);
    EXPECT_EQ(repaint->immediate_count(), 1u);
    {
        auto [tx, rx] = rt::make_channel<SessionMessage>(64);
        auto hub = new_transfer_hub(dir.path());
        runtime.block_on(send_portable_host_file_task(file, hub, tx, shared, repaint));
        EXPECT_EQ(transfer_list_snapshot(*hub).size(), 1u);
    }
    EXPECT_EQ(banner(*shared), "Send failed: notes.txt: file transfer channel closed");
    EXPECT_EQ(repaint->immediate_count(), 2u);
    // That failure had its row in the list: nothing more for the drawer.
    EXPECT_TRUE(with_shared(*shared, [](AppUiState& s) { return s.unsent_files.empty(); }));
}

// A send cut off by the end of its session names the session's end reason,
// in the banner's usual form, once the window knows of that end: one end
// shows one banner.
TEST(FileSendTask, ASendCutOffByTheSessionsEndNamesItsReason) {
    test::TempDir dir;
    std::ofstream(dir / "big2g.bin") << "hello";
    auto hub = new_transfer_hub(dir.path());
    note_session_end(*hub, "nothing received from the host for 15000 ms");
    auto [tx, rx] = rt::make_channel<SessionMessage>(8);
    rx.close();  // the session has gone
    auto shared = std::make_shared<AppUiState>();
    rt::Runtime runtime(2);
    runtime.block_on(send_viewer_file_task(dir / "big2g.bin", hub, tx, shared, std::make_shared<WindowRepaint>()));
    EXPECT_EQ(banner(*shared), std::nullopt);
    with_shared(*shared, [&](AppUiState& s) {
        note_session_end_banner(s, hub, std::nullopt);
        return 0;
    });
    EXPECT_EQ(banner(*shared), "Send failed: big2g.bin: session ended: nothing received from the host for 15000 ms");
}

TEST(FileSendTask, AFailureBeforeTheRowNamesTheFileAndAViewersIsKeptForTheDrawer) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    auto shared = std::make_shared<AppUiState>();
    auto repaint = std::make_shared<WindowRepaint>();
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_channel<SessionMessage>(8);
    auto hub = new_transfer_hub(dir.path());
    const std::string folder_reason =
        fmt::format("invalid file: {} is not a regular file", sys::path_to_utf8(dir / "folder"));

    // As host: the banner names the file; the drawer is the viewer's only.
    runtime.block_on(send_portable_host_file_task(dir / "folder", hub, tx, shared, repaint));
    EXPECT_EQ(banner(*shared), "Send failed: folder: " + folder_reason);
    EXPECT_TRUE(with_shared(*shared, [](AppUiState& s) { return s.unsent_files.empty(); }));

    // As viewer, a file that is gone, then a folder (its path ending in a
    // separator still names it); the list's newest row is where they failed.
    hub->state.transfers.push_back({"earlier.txt", TransferStatus::completed(), 7, 1, 1, TransferDirection::Incoming});
    runtime.block_on(send_viewer_file_task(dir / "gone.txt", hub, tx, shared, repaint));
    ASSERT_TRUE(banner(*shared).has_value());
    EXPECT_TRUE(banner(*shared)->starts_with("Send failed: gone.txt: file I/O error: ")) << *banner(*shared);
    runtime.block_on(send_viewer_file_task(dir / "folder" / "", hub, tx, shared, repaint));
    EXPECT_EQ(banner_kind(*shared), BannerKind::Error);
    EXPECT_EQ(repaint->immediate_count(), 3u);
    bool fresh = false;
    const auto unsent = with_shared(*shared, [&](AppUiState& s) { return take_unsent_files(s, hub.get(), fresh); });
    ASSERT_EQ(unsent.size(), 2u);
    EXPECT_TRUE(fresh);
    const auto earlier = std::optional(std::pair(TransferDirection::Incoming, uint64_t{7}));
    EXPECT_EQ(unsent[0].filename, "gone.txt");
    EXPECT_TRUE(unsent[0].reason.starts_with("file I/O error: ")) << unsent[0].reason;
    EXPECT_EQ(unsent[0].after_row, earlier);
    EXPECT_EQ(unsent[1].filename, "folder");
    EXPECT_EQ(unsent[1].after_row, earlier);
    EXPECT_EQ(transfer_list_snapshot(*hub).size(), 1u);
    // Once taken they are not fresh; another session's frame drops them.
    with_shared(*shared, [&](AppUiState& s) { return take_unsent_files(s, hub.get(), fresh); });
    EXPECT_FALSE(fresh);
    auto other = new_transfer_hub(dir.path());
    EXPECT_TRUE(with_shared(*shared, [&](AppUiState& s) { return take_unsent_files(s, other.get(), fresh); }).empty());
    EXPECT_TRUE(with_shared(*shared, [](AppUiState& s) { return s.unsent_files.empty(); }));
}

// Files go in the order they were dropped, whatever order their tasks run in.
TEST(FileSendTask, FilesGoInTheOrderTheyWereDropped) {
    test::TempDir dir;
    auto shared = std::make_shared<AppUiState>();
    auto repaint = std::make_shared<WindowRepaint>();
    rt::Runtime runtime(2);
    auto hub = new_transfer_hub(dir.path());
    auto [tx, rx] = rt::make_channel<SessionMessage>(16);
    const std::vector<std::string> names = {"first.txt", "second.txt", "third.txt"};
    std::vector<asio::awaitable<void>> tasks;
    for (const auto& name : names) {
        std::ofstream(dir / name) << name;
        tasks.push_back(send_viewer_file_task(dir / name, hub, tx, shared, repaint));
    }
    std::vector<rt::TaskHandle<void>> started;
    while (!tasks.empty()) {  // last first
        started.push_back(runtime.spawn(std::move(tasks.back())));
        tasks.pop_back();
    }
    for (auto& t : started) ASSERT_TRUE(runtime.block_on(t.join_for(std::chrono::seconds(30))));
    std::vector<std::string> offered;
    while (auto m = rx.try_recv()) {
        if (const auto* offer = std::get_if<msg::FileOffer>(&*m)) offered.push_back(offer->filename);
    }
    EXPECT_EQ(offered, names);
}

TEST(PasswordTask, StoresTheHashAndReportsEachOutcome) {
    test::TempDir dir;
    auto storage = std::make_shared<Storage>(dir.path());
    auto host = host_state_new(PeerId{123456789}, std::nullopt, storage);
    ASSERT_TRUE(host);
    auto shared = std::make_shared<AppUiState>();
    auto repaint = std::make_shared<WindowRepaint>();
    rt::Runtime runtime(2);

    // Twice in a row: the info banner each time, the second hash replaces the first.
    runtime.block_on(set_unattended_password_task("   ", *host, shared, repaint));
    EXPECT_EQ(banner(*shared), "Unattended password updated");
    EXPECT_TRUE(with_shared(*shared, [](AppUiState& s) { return s.status.has_unattended_password; }));
    const auto first = read_unattended_hash(*storage);
    set_banner(*shared, "dismissed", BannerKind::Error);
    runtime.block_on(set_unattended_password_task("second password", *host, shared, repaint));
    EXPECT_EQ(banner(*shared), "Unattended password updated");
    EXPECT_EQ(banner_kind(*shared), BannerKind::Info);
    const auto second = read_unattended_hash(*storage);
    ASSERT_TRUE(first && second && first->has_value() && second->has_value());
    EXPECT_NE(**first, **second);
    EXPECT_EQ(repaint->immediate_count(), 2u);

    // Hashing fails: the protocol error's text.
    {
        ScopedRandomFailure failing;
        runtime.block_on(set_unattended_password_task("third", *host, shared, repaint));
    }
    EXPECT_EQ(banner_kind(*shared), BannerKind::Error);
    EXPECT_NE(banner(*shared), "Unattended password updated");
    EXPECT_EQ(repaint->immediate_count(), 3u);

    // The host state cannot store it: the handler's error text.
    test::TempDir other;
    std::filesystem::create_directory(other / "config.json");  // a folder where the file should be
    auto blocked = host_state_new(PeerId{123456789}, std::nullopt, std::make_shared<Storage>(other.path()));
    ASSERT_TRUE(blocked);
    set_banner(*shared, "", BannerKind::Info);
    runtime.block_on(set_unattended_password_task("fourth", *blocked, shared, repaint));
    EXPECT_EQ(banner_kind(*shared), BannerKind::Error);
    EXPECT_FALSE(banner(*shared)->empty());
    EXPECT_EQ(repaint->immediate_count(), 4u);
}

}  // namespace
}  // namespace norva
