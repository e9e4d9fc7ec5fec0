// A running host session: the message table in both access modes, monitor
// selection and key frames, and each way a session ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "host_session_fixture.hpp"
#include "platform/temp_dir.hpp"
#include "session/file_send.hpp"
#include "session/host_threads.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::fake_monitor;
using test::tile_area;
using test::Received;
using test::ScriptedViewer;

struct HostRunning : test::HostSessionFixture {
    // Admits the viewer through the approval handler, which was made to
    // answer `mode` before the session started.
    std::optional<msg::AuthOk> admit_with(ScriptedViewer& v, AccessMode mode) {
        if (!answer(v, [](const msg::AuthChallenge&) { return AuthMethod(auth::RequestApproval{}); })) return {};
        Received r = run(v.recv());
        if (const auto* ok = r.as<msg::AuthOk>(); ok && ok->access_mode == mode) return *ok;
        ADD_FAILURE() << r.describe();
        return {};
    }
    // A ping answered proves every message sent before it was handled.
    void round_trip(ScriptedViewer& v, uint64_t ts) {
        ASSERT_TRUE(run(v.send(msg::SessionPing{ts})));
        auto pong = run(v.recv_until<msg::SessionPong>());
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->timestamp_ms, ts);
    }
    // A mouse move that the input thread gets stuck injecting (with
    // hold_input set), then `more` moves behind it.
    bool stick_input_then_send(ScriptedViewer& v, size_t more) {
        const SessionMessage move = msg::Input{input::MouseMove{0.5f, 0.5f}};
        if (!run(v.send(move)) || !desk->wait([](auto& s) { return s.inject_calls == 1; })) return false;
        return run([](ScriptedViewer& v, const SessionMessage& m, size_t n) -> asio::awaitable<bool> {
            for (size_t i = 0; i < n; ++i) {
                if (!co_await v.send(m)) co_return false;
            }
            co_return true;
        }(v, move, more));
    }
    bool threads_ended() {
        return desk->wait([](auto& s) { return s.capture_dropped && s.input_dropped; });
    }
    // A session over the test relay in which the host sends a 32 MiB file
    // that the relay passes on slowly, so that the send stays in flight.
    struct SendInFlight {
        test::TempDir dir;
        test::TestRelay relay;
        std::optional<ScriptedViewer> viewer;
        test::SessionTask task;
        rt::TaskHandle<Result<void, TransferError>> sending;
    };
    // Admits the viewer and starts the send; returns once it streams.
    void start_send_in_flight(SendInFlight& s) {
        config.tick_interval = 1h;  // the loop waits on the link alone
        config.limits.sender_grace = 50ms;
        config.limits.pair_closed_room = 50ms;
        files_hub = new_transfer_hub(s.dir / "received");
        auto [host, viewer_link] = relay_links(s.relay);
        s.viewer.emplace(std::move(viewer_link), viewer_identity);
        s.task = start_host(std::move(host));
        ASSERT_TRUE(admit(*s.viewer));
        s.relay.set_bandwidth(test::TestRelay::Direction::to_viewer, 64 * 1024);
        const auto path = s.dir / "big2g.bin";
        test::write_file(path, "");
        std::filesystem::resize_file(path, 32u << 20);
        s.sending = start(send_file(files_hub, engine->outbound, path));
        const auto streaming = [&] {
            const auto rows = transfer_list_snapshot(*files_hub);
            return !rows.empty() && rows[0].transferred > 0;
        };
        for (int i = 0; i < 5000 && !streaming(); ++i) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(streaming());
    }
};

TEST_F(HostRunning, MessageTableInBothAccessModes) {
    for (AccessMode mode : {AccessMode::FullControl, AccessMode::ViewOnly}) {
        SCOPED_TRACE(mode == AccessMode::FullControl ? "full control" : "view only");
        desk = std::make_shared<test::FakeDesktopState>();
        desk->monitors = {fake_monitor(0, 128, 64, true)};
        approval = std::make_shared<test::ScriptedApproval>(mode);
        auto [host, viewer_link] = direct_links();
        ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
        auto task = start_host(std::move(host));
        ASSERT_TRUE(admit_with(viewer, mode));

        const std::vector<SessionMessage> script = {
            msg::Input{input::MouseMove{0.25f, 0.5f}},
            msg::ClipboardText{"from viewer"},
            msg::FileOffer{9, "a.txt", 3, {}},
            msg::Error{"something on the viewer's side"},  // ignored: the session goes on
            viewer.make_init(),                            // ignored in this phase
            msg::AuthOk{},
        };
        for (const auto& m : script) ASSERT_TRUE(run(viewer.send(m)));
        round_trip(viewer, 12345);
        auto offer = run(engine->inbound.recv_timeout(5s));
        ASSERT_TRUE(offer);
        EXPECT_EQ(std::get<msg::FileOffer>(*offer).transfer_id, 9u);

        if (mode == AccessMode::FullControl) {
            ASSERT_TRUE(desk->wait([](auto& s) { return !s.injected.empty() && !s.clipboard_writes.empty(); }));
        }
        // A view-only session drops both in the receive loop, before the
        // input thread could see them.
        ASSERT_TRUE(run(viewer.send(msg::Disconnect{"user disconnected"})));
        auto result = outcome(task);
        EXPECT_TRUE(result) << display(result.error());
        ASSERT_TRUE(threads_ended());
        if (mode == AccessMode::FullControl) {
            ASSERT_EQ(desk->injected.size(), 1u);
            EXPECT_EQ(desk->injected[0].second, desk->monitors[0]);
            EXPECT_EQ(desk->clipboard_writes, std::vector<std::string>{"from viewer"});
        } else {
            EXPECT_TRUE(desk->injected.empty());
            EXPECT_TRUE(desk->clipboard_writes.empty());
        }
        EXPECT_EQ(desk->release_all_calls, 1u);
    }
}

// On a still screen only key frames come: after AuthOk, after selecting a
// known monitor, after RequestKeyframe; an unknown monitor changes nothing.
TEST_F(HostRunning, MonitorSelectionAndKeyframes) {
    desk->moving = false;
    desk->monitors = {fake_monitor(0, 128, 64, true), fake_monitor(1, 64, 64, false, 128)};
    approval = std::make_shared<test::ScriptedApproval>(AccessMode::ViewOnly);
    auto [host, viewer_link] = direct_links();
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit_with(viewer, AccessMode::ViewOnly));
    auto first = run(viewer.recv_until<msg::VideoFrame>());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->monitor_id, 0u);
    EXPECT_EQ(tile_area(*first), 128u * 64);

    ASSERT_TRUE(run(viewer.send(msg::SelectMonitor{42})));
    auto nothing = run(viewer.recv_until<msg::VideoFrame>(300ms));
    EXPECT_FALSE(nothing) << "an unknown monitor made a frame";

    ASSERT_TRUE(run(viewer.send(msg::SelectMonitor{1})));
    // A pass that began before the selection may take the key frame for
    // monitor 0; the first frame of monitor 1 is complete all the same.
    auto second = run(viewer.recv_until<msg::VideoFrame>());
    while (second && second->monitor_id == 0 && tile_area(*second) == 128u * 64) {
        second = run(viewer.recv_until<msg::VideoFrame>());
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(second->monitor_id, 1u);
    EXPECT_EQ(tile_area(*second), 64u * 64);

    ASSERT_TRUE(run(viewer.send(msg::SetQuality{QualityPreset::Sharp})));
    ASSERT_TRUE(run(viewer.send(msg::RequestKeyframe{})));
    auto third = run(viewer.recv_until<msg::VideoFrame>());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->monitor_id, 1u);
    EXPECT_EQ(tile_area(*third), 64u * 64);
    EXPECT_NE(third->tiles.at(0).encoding, TileEncoding::Webp);
    EXPECT_GT(third->seq, second->seq);

    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
    EXPECT_TRUE(outcome(task));
}

// A capture of another size than the monitor as announced (a new
// resolution, a monitor turned) is announced at once, long before the
// periodic re-check, and before any frame of that size.
TEST_F(HostRunning, AnnouncesADisplayChangeBeforeItsFrames) {
    config.limits.monitor_recheck = 1h;
    auto [host, viewer_link] = direct_links();
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit(viewer));
    ASSERT_TRUE(run(viewer.recv_until<msg::VideoFrame>()));
    const std::pair<uint32_t, uint32_t> sizes[] = {{384, 192}, {128, 256}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        desk->update([&](auto& s) {
            s.monitors[0].width = w;
            s.monitors[0].height = h;
        });
        bool announced = false;
        for (int i = 0; i < 1000; ++i) {
            Received r = run(viewer.recv());
            ASSERT_TRUE(r.msg) << r.describe();
            if (const auto* changed = r.as<msg::MonitorsChanged>()) {
                ASSERT_EQ(changed->monitors.size(), 1u);
                EXPECT_EQ(changed->monitors[0].width, w);
                EXPECT_EQ(changed->monitors[0].height, h);
                announced = true;
            } else if (const auto* f = r.as<msg::VideoFrame>()) {
                const bool new_size = f->width == w && f->height == h;
                EXPECT_TRUE(announced || !new_size) << "a frame of the new size before MonitorsChanged";
                if (new_size) break;
            }
        }
        EXPECT_TRUE(announced);
    }
    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
    EXPECT_TRUE(outcome(task));
}

// A file engine that does not keep up costs each further file message at
// most the room limit; the session goes on.
TEST_F(HostRunning, FullFileChannelDropsAfterTheLimit) {
    config.limits.file_room_wait = 20ms;
    approval = std::make_shared<test::ScriptedApproval>(AccessMode::ViewOnly);
    auto [host, viewer_link] = direct_links();
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit_with(viewer, AccessMode::ViewOnly));
    for (uint64_t i = 0; i < SESSION_CHANNEL_CAPACITY + 5; ++i) {
        ASSERT_TRUE(run(viewer.send(msg::FileChunk{1, i, {1, 2, 3}})));
    }
    round_trip(viewer, 7);
    size_t queued = 0;
    while (engine->inbound.try_recv()) ++queued;
    EXPECT_EQ(queued, SESSION_CHANNEL_CAPACITY);
    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
    EXPECT_TRUE(outcome(task));
}

// An input thread that stopped taking commands never holds up the tick:
// once its channel is full, the clipboard polls are dropped and the loop
// goes on.
TEST_F(HostRunning, TicksNeverWaitForTheInputThread) {
    config.tick_interval = 1ms;
    desk->hold_input = true;
    auto [host, viewer_link] = direct_links();
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit(viewer));
    // The ticks alone fill the channel behind the stuck move: a viewer's
    // move waiting for room (as it may) would hold the loop up on a slow
    // machine, and prove nothing about the ticks.
    ASSERT_TRUE(stick_input_then_send(viewer, 0));
    std::this_thread::sleep_for(1500ms);  // some 1500 ticks: the channel is full
    round_trip(viewer, 1);
    round_trip(viewer, 2);
    desk->update([](auto& s) { s.hold_input = false; });
    ASSERT_TRUE(desk->wait([](auto& s) { return s.injected.size() == 1; }));
    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
    EXPECT_TRUE(outcome(task));
}

// Time the loop spends waiting for room for input is not viewer silence:
// with input held up for longer than the silence limit, the viewer's
// messages queued meanwhile are read and the session goes on. Everything
// the viewer sends is queued before the input is let through, so the loop
// never waits on a quiet link once the input is held up; before that, the
// limit covers the gaps between the viewer's messages, however slow the
// machine.
TEST_F(HostRunning, InputHeldUpLongerThanTheSilenceLimitIsNoSilence) {
    config.limits.viewer_silence = test::STALL_PROOF_LIMIT;
    desk->hold_input = true;
    auto [host, viewer_link] = direct_links();
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit(viewer));
    // More than the channel holds: the loop waits for room on the last ones.
    ASSERT_TRUE(stick_input_then_send(viewer, INPUT_COMMAND_CAPACITY + 8));
    ASSERT_TRUE(run(viewer.send(msg::SessionPing{77})));
    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
    std::this_thread::sleep_for(3 * config.limits.viewer_silence / 2);
    desk->update([](auto& s) { s.hold_input = false; });
    auto pong = run(viewer.recv_until<msg::SessionPong>());
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->timestamp_ms, 77u);
    auto result = outcome(task);
    EXPECT_TRUE(result) << display(result.error());
}

// A viewer that sends large frames, each read in pieces, and then hangs
// while the host sends it a file: the silence counts from the last piece
// that came, so the session ends at the limit its text names, and the send
// in flight fails with the session's end. The limit covers the viewer's
// quiet while the send starts, however slow the machine.
TEST_F(HostRunning, AViewerThatHangsAfterLargeFramesEndsAtTheLimit) {
    config.limits.viewer_silence = test::STALL_PROOF_LIMIT;
    SendInFlight s;  // the viewer reads nothing
    start_send_in_flight(s);
    ASSERT_FALSE(HasFailure());

    // Frames the host ignores, each larger than a read.
    msg::VideoFrame frame{0, 256, 256, 1, {TileUpdate{0, 0, 256, 256, TileEncoding::Webp, Bytes(256u << 10, 0x5A)}}};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(s.viewer->send(frame)));
    const auto hung = std::chrono::steady_clock::now();
    auto joined = run(s.task.join_for(20s));
    // Well below the two limits a piece that came before the last wait made
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - hung, 7 * config.limits.viewer_silence / 4);
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    const std::string reason = fmt::format("transport error: I/O error: nothing received from the viewer for {} ms",
                                           config.limits.viewer_silence.count());
    EXPECT_EQ(display(joined->error()), reason);
    auto sent = finish(s.sending);
    ASSERT_FALSE(sent);
    EXPECT_EQ(display(sent.error()), "session ended: " + reason);
}

// A viewer's Disconnect ends the host's sends in flight with the host's own
// text: its reason, however long and whatever it holds, is not kept.
TEST_F(HostRunning, AViewersDisconnectReasonNeverReachesTheHostsRows) {
    SendInFlight s;
    start_send_in_flight(s);
    ASSERT_FALSE(HasFailure());

    // Right-to-left override, a line break and 2 MiB.
    ASSERT_TRUE(run(s.viewer->send(msg::Disconnect{"\xE2\x80\xAE" "exe.txt\n" + std::string(2u << 20, 'x')})));
    auto result = outcome(s.task);
    EXPECT_TRUE(result) << display(result.error());
    auto sent = finish(s.sending);
    ASSERT_FALSE(sent);
    const std::string text = "session ended: the viewer disconnected";
    EXPECT_EQ(display(sent.error()), text);
    EXPECT_EQ(transfer_list_snapshot(*files_hub).at(0).status, TransferStatus::cut_off(text));
}

// The host hands a file over whole to a session whose link carries it to a
// slow viewer; the viewer ends the session long before the file's bytes have
// all left. It never left whole, so the end cuts it off rather than calling
// it unconfirmed, however far its send had come.
TEST_F(HostRunning, AFileHandedOverButNotAllWrittenIsCutOff) {
    config.tick_interval = 1h;
    config.limits.sender_grace = 50ms;
    config.limits.pair_closed_room = 50ms;
    config.limits.link_grace = 50ms;  // the viewer reads nothing more: no grace would let the file out
    test::TempDir dir;
    files_hub = new_transfer_hub(dir / "received");
    // Small socket buffers on the relay, so that what the link can hold on
    // its way is far below the file.
    test::TestRelay relay(test::with_socket_buffers(64 * 1024));
    auto [host, viewer_link] = relay_links(relay);
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit(viewer));
    relay.set_bandwidth(test::TestRelay::Direction::to_viewer, 64 * 1024);
    const auto path = dir / "big.bin";
    test::write_file(path, "");
    std::filesystem::resize_file(path, 16u << 20);  // fits the file channel: handed over whole
    ASSERT_TRUE(finish(start(send_file(files_hub, engine->outbound, path))));
    EXPECT_LT(transfer_list_snapshot(*files_hub).at(0).transferred, 16u << 20);

    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"user disconnected"})));
    auto result = outcome(task);
    EXPECT_TRUE(result) << display(result.error());
    const EndedSends ended = end_outgoing_sends(*files_hub);
    EXPECT_EQ(ended.cut_off, std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(ended.unconfirmed.empty());
    EXPECT_EQ(transfer_list_snapshot(*files_hub).at(0).status,
              TransferStatus::cut_off("session ended: the viewer disconnected"));
}

// The viewer ends the session while a file the host handed over whole is
// still on its way through a slow relay: the end lets the link write what
// the session holds of it, so the file leaves whole and, with no answer, is
// named as not confirmed; the viewer gets all of it. The file fits the
// session's queue, so none of it waits to be taken when the end comes.
TEST_F(HostRunning, TheEndLetsAFileOnItsWayLeaveWhole) {
    config.tick_interval = 1h;
    desk->moving = false;  // a still picture: after the first, no frame waits for the link to empty
    // The relay's pace ends these waits, long before.
    config.limits.sender_grace = 1h;
    config.limits.pair_closed_room = 1h;
    config.limits.link_grace = 1h;
    test::TempDir dir;
    files_hub = new_transfer_hub(dir / "received");
    // The relay holds little on its way, so that what the link holds at the
    // end takes its time to leave.
    test::TestRelayOptions small_buffers = test::with_socket_buffers(16 * 1024);
    small_buffers.forward_buffer = 16 * 1024;
    test::TestRelay relay(small_buffers);
    auto [host, viewer_link] = relay_links(relay);
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit(viewer));
    // Two seconds for the file. The viewer ends the session early on, so
    // that the session still holds much of the file; what the link holds
    // once the session has handed it all over, up to the link's window,
    // takes far longer to leave than the end's other steps.
    constexpr uint64_t size = 2u << 20;
    relay.set_bandwidth(test::TestRelay::Direction::to_viewer, size / 2);
    const auto path = dir / "big.bin";
    test::write_file(path, "");
    std::filesystem::resize_file(path, size);
    ASSERT_TRUE(finish(start(send_file(files_hub, engine->outbound, path))));

    // An eighth of it has come when the viewer ends the session; it reads on.
    const uint64_t got = run([](ScriptedViewer& v) -> asio::awaitable<uint64_t> {
        uint64_t got = 0;
        bool ended = false;
        const SessionMessage disconnect = msg::Disconnect{"user disconnected"};
        for (;;) {
            auto receiving = v.recv_until<msg::FileChunk>();
            auto chunk = co_await std::move(receiving);
            if (!chunk) break;
            got += chunk->data.size();
            if (!ended && got >= size / 8) {
                ended = true;
                auto sending = v.send(disconnect);
                if (!co_await std::move(sending)) break;
            }
        }
        co_return got;
    }(viewer));
    EXPECT_EQ(got, size);
    auto result = outcome(task);
    EXPECT_TRUE(result) << display(result.error());
    const EndedSends ended = end_outgoing_sends(*files_hub);
    EXPECT_EQ(ended.unconfirmed, std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(ended.cut_off.empty());
}

// The viewer confirms the host's file and then ends the session, with its
// own file waiting for the host's file engine ahead of the confirmation
// (here that engine takes nothing at all): the confirmation came before the
// end, so the file is done, and nothing is left unconfirmed.
TEST_F(HostRunning, AConfirmationThatCameBeforeTheEndCounts) {
    test::TempDir dir;
    files_hub = new_transfer_hub(dir / "received");
    auto [host, viewer_link] = direct_links();
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit(viewer));
    const auto path = dir / "a.txt";
    test::write_file(path, "confirmed");
    ASSERT_TRUE(finish(start(send_file(files_hub, engine->outbound, path))));
    auto offer = run(viewer.recv_until<msg::FileOffer>());
    ASSERT_TRUE(offer);

    ASSERT_TRUE(run(viewer.send(msg::FileOffer{7, "own.bin", 3 * MAX_CHUNK_LEN, Key32{}})));
    for (uint64_t i = 0; i < 3; ++i)
        ASSERT_TRUE(run(viewer.send(msg::FileChunk{7, i * MAX_CHUNK_LEN, Bytes(MAX_CHUNK_LEN, 1)})));
    ASSERT_TRUE(run(viewer.send(msg::FileAck{offer->transfer_id, true, std::nullopt})));
    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"user disconnected"})));
    auto result = outcome(task);
    EXPECT_TRUE(result) << display(result.error());

    const EndedSends ended = end_outgoing_sends(*files_hub);
    EXPECT_TRUE(ended.unconfirmed.empty());
    EXPECT_TRUE(ended.cut_off.empty());
    EXPECT_EQ(transfer_list_snapshot(*files_hub).at(0).status, TransferStatus::completed());
}

// A viewer that stops reading backs the link up: the sender blocks, two
// frames wait and capture pauses; the session still ends on the viewer's
// Disconnect, the blocked sender being aborted after its grace.
TEST_F(HostRunning, BackedUpLinkPausesCaptureAndEndsAnyway) {
    desk->monitors = {fake_monitor(0, 256, 256, true)};
    desk->noise = true;
    config.initial_quality = QualityPreset::Sharp;  // incompressible tiles: 256 KiB a frame
    config.frame_interval = 1ms;
    config.limits.sender_grace = 100ms;
    auto [host, viewer_link] = direct_links();
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host));
    ASSERT_TRUE(admit(viewer));
    // The viewer reads nothing more. Once everything is full, passes go on
    // (three monitor re-checks) without a capture.
    bool paused = false;
    for (int i = 0; i < 200 && !paused; ++i) {
        const auto [captures, lists] =
            desk->read<std::pair<uint64_t, uint64_t>>([](auto& s) { return std::pair(s.captures, s.list_calls); });
        ASSERT_TRUE(desk->wait([&](auto& s) { return s.list_calls >= lists + 3; }));
        paused = desk->read<uint64_t>([](auto& s) { return s.captures; }) == captures;
    }
    ASSERT_TRUE(paused) << "capture never paused";

    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
    auto result = outcome(task);
    EXPECT_TRUE(result) << display(result.error());
    EXPECT_TRUE(threads_ended());
}

// How a running session ends, on a direct link and through the relay.
TEST_F(HostRunning, EveryWayToEnd) {
    enum class End { Disconnect, ViewerPairClosed, BadPayload, Silence, Dropped, HostAsked };
    struct Case {
        const char* name;
        End end;
        bool relay;
        std::string result;  // "" success; "-" no result (dropped)
        bool pair_closed;    // the host sent PairClosed "host session ended"
        bool threads_waited;
    };
    const std::string bad = "protocol error: " + display(ProtocolError::crypto());
    // A silent viewer still reads the session's first frame before the end:
    // the limit leaves the host the time, however slow the machine.
    constexpr std::chrono::milliseconds silence = test::STALL_PROOF_LIMIT;
    const std::string silent =
        fmt::format("transport error: I/O error: nothing received from the viewer for {} ms", silence.count());
    const std::vector<Case> cases = {
        {"Disconnect, direct", End::Disconnect, false, "", false, true},
        {"Disconnect, relay", End::Disconnect, true, "", true, true},
        {"viewer's PairClosed", End::ViewerPairClosed, true, "", true, true},
        {"payload that does not open, direct", End::BadPayload, false, bad, false, false},
        {"payload that does not open, relay", End::BadPayload, true, bad, false, false},
        {"silent viewer, direct", End::Silence, false, silent, false, true},
        {"silent viewer, relay", End::Silence, true, silent, true, true},
        {"dropped by the host loop", End::Dropped, true, "-", false, false},
        {"asked to end by the host, direct", End::HostAsked, false, "", false, true},
        {"asked to end by the host, relay", End::HostAsked, true, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        end = std::make_shared<HostSessionEnd>();
        desk = std::make_shared<test::FakeDesktopState>();
        desk->monitors = {fake_monitor(0, 64, 64, true)};
        config.limits.viewer_silence = c.end == End::Silence ? silence : 15s;
        // An end that waited for a busy thread would take this whole grace;
        // threads that end as told are waited for, however slow the machine.
        config.limits.thread_grace = c.threads_waited ? test::STALL_PROOF_LIMIT : 60s;
        std::unique_ptr<test::TestRelay> relay;
        std::pair<SessionLink, SessionLink> links;
        if (c.relay) {
            relay = std::make_unique<test::TestRelay>();
            links = relay_links(*relay);
        } else {
            links = direct_links();
        }
        const PeerId host_peer = links.second.peer_id;
        ScriptedViewer viewer(std::move(links.second), viewer_identity);
        auto task = start_host(std::move(links.first));
        ASSERT_TRUE(admit(viewer));
        ASSERT_TRUE(run(viewer.recv_until<msg::VideoFrame>()));
        if (!c.threads_waited) {
            // The input thread is kept busy injecting until the end is seen.
            desk->update([](auto& s) { s.hold_input = true; });
            ASSERT_TRUE(run(viewer.send(msg::Input{input::MouseMove{0.5f, 0.5f}})));
            ASSERT_TRUE(desk->wait([](auto& s) { return s.inject_calls == 1; }));
        }

        switch (c.end) {
        case End::Disconnect:
            ASSERT_TRUE(run(viewer.send(msg::Disconnect{"user disconnected"})));
            break;
        case End::ViewerPairClosed:
            run(close_session_link(std::move(viewer.link()), "viewer closed"));
            break;
        case End::BadPayload:
            ASSERT_TRUE(run(viewer.send_raw(Bytes(40, 0xAB))));
            break;
        case End::Silence:
            break;
        case End::Dropped:
            task.abort();
            break;
        case End::HostAsked: {
            end->request("the user at the console changed");
            auto told = run(viewer.recv_until<msg::Disconnect>());
            ASSERT_TRUE(told);
            EXPECT_EQ(told->reason, "the user at the console changed");
            break;
        }
        }
        auto joined = run(task.join_for(20s));
        if (c.result == "-") {
            ASSERT_FALSE(joined);
            EXPECT_EQ(joined.error().kind, rt::JoinError::Kind::aborted);
        } else {
            ASSERT_TRUE(joined);
            if (c.result.empty()) {
                EXPECT_TRUE(*joined) << display(joined->error());
            } else {
                ASSERT_FALSE(*joined);
                EXPECT_EQ(display(joined->error()), c.result);
            }
        }
        if (c.threads_waited) {
            // The teardown waited for both threads.
            EXPECT_TRUE(desk->read<bool>([](auto& s) { return s.capture_dropped && s.input_dropped; }));
        } else {
            // The session ended while its input thread was still busy.
            EXPECT_FALSE(desk->read<bool>([](auto& s) { return s.input_dropped; }));
            desk->update([](auto& s) { s.hold_input = false; });
        }
        EXPECT_TRUE(threads_ended());  // stopped either way
        EXPECT_EQ(desk->release_all_calls, 1u);
        if (c.relay) {
            // The host's relay connection ends; then everything it sent is known.
            ASSERT_TRUE(relay->wait_for([&](const std::vector<test::ConnectionLog>& logs) {
                for (const auto& l : logs) {
                    if (l.peer == host_peer && (l.ended || l.close_notify)) return true;
                }
                return false;
            }));
            bool sent = false;
            for (const auto& m : relay->received_from(host_peer)) {
                if (const auto* closed = std::get_if<relay::PairClosed>(&m)) {
                    sent = true;
                    EXPECT_EQ(closed->reason, "host session ended");
                }
            }
            EXPECT_EQ(sent, c.pair_closed);
        }
    }
}

}  // namespace
}  // namespace norva
