#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <random>
#include <shared_mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/temp_dir.hpp"
#include "session/file_send.hpp"
#include "viewer_session_fixture.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ScriptedHost;
using test::TestRelay;

using ViewerSession = test::ViewerSessionTask;

// The BGRA picture the test host sends: a gradient with a seed.
Bytes picture(uint32_t w, uint32_t h, uint8_t seed) {
    Bytes p(size_t{w} * h * 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + seed);
    return p;
}

msg::VideoFrame frame_of(const Bytes& bgra, std::optional<std::span<const uint8_t>> previous, uint32_t w, uint32_t h) {
    TileScratch scratch;
    auto tiles = encode_frame(scratch, previous, bgra, w, h, QualityPreset::Sharp);
    return msg::VideoFrame{0, w, h, 1, std::move(tiles).value()};
}

// The lossless picture as the window must see it.
Bytes rgba_of(const Bytes& bgra) {
    Bytes out(bgra);
    for (size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

TEST_F(ViewerSession, ShowsTheSessionAndKeepsTheRecentList) {
    connect();
    std::lock_guard lk(ui->mu);
    EXPECT_EQ(ui->connect_status, ConnectStatus::idle());
    ASSERT_EQ(ui->recent_peers.size(), 1u);
    EXPECT_EQ(ui->recent_peers[0].peer_id, host_id.value);
    EXPECT_EQ(ui->viewer->peer_id, host_id);
    EXPECT_EQ(ui->viewer->access_mode, AccessMode::FullControl);
    EXPECT_EQ(ui->viewer->trust.kind, RememberOutcome::Kind::New);
    EXPECT_TRUE(ui->viewer->clipboard_sync->load());
}

TEST_F(ViewerSession, MeasuresTheRoundTripAndAnswersPings) {
    connect();
    EXPECT_FALSE(status().rtt_ms);
    auto ping = host_gets<msg::SessionPing>();  // the first goes out at once
    ASSERT_TRUE(ping);
    ASSERT_TRUE(run(host.send(msg::SessionPong{ping->timestamp_ms})));
    ASSERT_TRUE(eventually([&] { return status().rtt_ms.has_value(); }));
    EXPECT_LT(*status().rtt_ms, 10000u);
    // A pong stamped in the future counts as 0.
    ASSERT_TRUE(run(host.send(msg::SessionPong{now_unix_ms() + 3600000})));
    EXPECT_TRUE(eventually([&] { return status().rtt_ms == 0u; }));

    ASSERT_TRUE(run(host.send(msg::SessionPing{77})));
    auto pong = host_gets<msg::SessionPong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->timestamp_ms, 77u);
}

TEST_F(ViewerSession, KeepsTheClipboardsInStep) {
    clipboard->set("already there");
    connect();
    // The session takes the text present at its start before anything counts as copied.
    ASSERT_TRUE(eventually([&] { return clipboard->read_count() > 0; }));
    clipboard->set("copied later");
    auto first = host_gets<msg::ClipboardText>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "copied later") << "the text present at the start is not sent";

    ASSERT_TRUE(run(host.send(msg::ClipboardText{"from the host"})));
    ASSERT_TRUE(eventually([&] { return clipboard->written() == std::vector<std::string>{"from the host"}; }));
    clipboard->set("copied again");
    auto second = host_gets<msg::ClipboardText>();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "copied again") << "the host's text is not sent back";

    // Switched off: the host's texts are dropped and local copies stay
    // local, but a paste command still goes out.
    handle().clipboard_sync->store(false);
    ASSERT_TRUE(run(host.send(msg::ClipboardText{"dropped"})));
    clipboard->set("stays local");
    // The round-trip time shows only after a poll that came after the
    // local copy: had that poll sent it, it would come before the paste.
    ASSERT_TRUE(run(host.send(msg::SessionPong{now_unix_ms()})));
    ASSERT_TRUE(eventually([&] { return status().rtt_ms.has_value(); }));
    command(viewer_cmd::ClipboardText{"pasted"});
    auto third = host_gets<msg::ClipboardText>();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->text, "pasted");
    EXPECT_EQ(clipboard->written(), std::vector<std::string>{"from the host"});
}

TEST_F(ViewerSession, AppliesFramesOfAnySizeAndPartialUpdates) {
    options.poll_interval = 1h;  // the status refresh never repaints for a frame here
    connect({test::monitor(0, 256, 128)});
    // The session shown, and its only status refresh (which reads the
    // clipboard after the start's own read) done.
    ASSERT_TRUE(eventually([&] { return repaint->count == 1 && clipboard->read_count() >= 2; }));
    auto screen = handle().screen;
    auto check = [&](const Bytes& bgra, uint32_t w, uint32_t h, uint64_t counter) {
        ASSERT_TRUE(eventually([&] {
            std::shared_lock lk(screen->mu);
            return screen->frame_counter == counter;
        }));
        std::shared_lock lk(screen->mu);
        EXPECT_EQ(screen->width, w);
        EXPECT_EQ(screen->height, h);
        EXPECT_EQ(screen->pixels, rgba_of(bgra));
    };
    const Bytes big = picture(256, 128, 1);
    ASSERT_TRUE(run(host.send(frame_of(big, std::nullopt, 256, 128))));
    check(big, 256, 128, 1);
    EXPECT_TRUE(eventually([&] { return repaint->count == 2; })) << "an applied frame asks for a repaint";

    // A smaller picture restarts from an empty buffer.
    const Bytes small = picture(100, 70, 2);
    ASSERT_TRUE(run(host.send(frame_of(small, std::nullopt, 100, 70))));
    check(small, 100, 70, 2);

    // One changed tile (the edge one, cut short) updates only that region.
    Bytes changed = small;
    for (uint32_t y = 64; y < 70; ++y) changed[(size_t{y} * 100 + 90) * 4] ^= 0xff;
    const auto update = frame_of(changed, std::span<const uint8_t>(small), 100, 70);
    ASSERT_EQ(update.tiles.size(), 1u);
    ASSERT_TRUE(run(host.send(update)));
    check(changed, 100, 70, 3);
    // Until the window has taken the picture, later frames ask no more.
    EXPECT_EQ(repaint->count, 2);

    // Once it has, the next frame asks again.
    screen->frame_seen();
    ASSERT_TRUE(run(host.send(frame_of(small, std::span<const uint8_t>(changed), 100, 70))));
    check(small, 100, 70, 4);
    EXPECT_TRUE(eventually([&] { return repaint->count == 3; })) << "a frame after frame_seen asks again";
}

// The frames a viewer takes are bounded by the largest monitor announced at
// any time in the session: frames of a larger monitor still on their way
// when a smaller list overtook them are shown, and a list that grows (a
// monitor turned to portrait) lets the new size in.
TEST_F(ViewerSession, TakesFramesUpToTheLargestMonitorEverAnnounced) {
    connect({test::monitor(0, 256, 128)});
    auto screen = handle().screen;
    auto applied = [&](uint64_t counter) {
        return eventually([&] {
            std::shared_lock lk(screen->mu);
            return screen->frame_counter == counter;
        });
    };
    ASSERT_TRUE(run(host.send(msg::MonitorsChanged{{test::monitor(0, 128, 64)}})));
    ASSERT_TRUE(run(host.send(frame_of(picture(256, 128, 1), std::nullopt, 256, 128))));
    ASSERT_TRUE(applied(1));
    ASSERT_TRUE(run(host.send(msg::MonitorsChanged{{test::monitor(0, 64, 200)}})));
    ASSERT_TRUE(run(host.send(frame_of(picture(64, 200, 2), std::nullopt, 64, 200))));
    ASSERT_TRUE(applied(2));
    ASSERT_TRUE(run(host.send(frame_of(picture(256, 200, 3), std::nullopt, 256, 200))));
    ASSERT_TRUE(applied(3));
    EXPECT_TRUE(shown());
    EXPECT_FALSE(banner());

    // Beyond every list ever announced: refused as before.
    ASSERT_TRUE(run(host.send(frame_of(picture(257, 64, 4), std::nullopt, 257, 64))));
    wait_end();
    const auto text = banner();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Session ended: tile decode error: ")) << *text;
}

TEST_F(ViewerSession, EndsOnABadFrameWithItsReason) {
    struct Case {
        const char* name;
        msg::VideoFrame frame;
    };
    msg::VideoFrame corrupt = frame_of(picture(64, 64, 3), std::nullopt, 64, 64);
    corrupt.tiles[0].data.resize(5);
    const Bytes huge = picture(512, 64, 4);
    const Case cases[] = {
        {"corrupt tile", corrupt},
        {"wider than every monitor", frame_of(huge, std::nullopt, 512, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewer = {};
        host = ScriptedHost{SessionLink{}, test::new_identity(), {}, {}};
        connect();
        ASSERT_TRUE(run(host.send(c.frame)));
        wait_end();
        const auto text = banner();
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->starts_with("Session ended: tile decode error: ")) << *text;
    }
}

// How the host or the link ends the session, and what the window shows.
TEST_F(ViewerSession, ShowsTheHostsEndReason) {
    struct Case {
        SessionMessage last;
        std::optional<std::string> banner;
    };
    const Case cases[] = {
        {msg::Disconnect{"maintenance"}, "Session ended: maintenance"},
        {msg::Error{"capture failed"}, "Session ended: capture failed"},
        {msg::Disconnect{"viewer closed"}, std::nullopt},
        {msg::Disconnect{""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner.value_or("(none)"));
        {
            std::lock_guard lk(ui->mu);
            ui->banner.reset();
        }
        viewer = {};
        host = ScriptedHost{SessionLink{}, test::new_identity(), {}, {}};
        connect();
        ASSERT_TRUE(run(host.send(c.last)));
        wait_end();
        EXPECT_EQ(banner(), c.banner);
    }
}

TEST_F(ViewerSession, EndsWhenTheHostsConnectionDrops) {
    connect();
    ASSERT_TRUE(relay.drop(host_id));
    wait_end();
    const auto text = banner();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Session ended: relay session closed")) << *text;
}

// A host that stops reading and sending after AuthOk, its link kept open and
// the relay still probing the viewer: the session ends at the limit. The
// limit leaves the test the time to see the session and probe it.
TEST_F(ViewerSession, EndsWhenNothingComesFromTheHostForTheLimit) {
    options.host_silence = test::STALL_PROOF_LIMIT;
    const auto before = std::chrono::steady_clock::now();
    connect();
    // The relay's own traffic is not the host's.
    uint64_t probe = 0;
    while (shown() && std::chrono::steady_clock::now() - before < 10s) {
        (void)relay.inject(viewer_id, relay::Ping{++probe});
        std::this_thread::sleep_for(10ms);
    }
    wait_end();
    EXPECT_GE(std::chrono::steady_clock::now() - before, options.host_silence);
    EXPECT_GT(probe, 1u);
    EXPECT_TRUE(relay.wait_for_message<relay::Pong>(viewer_id)) << "the viewer read the relay's probes";
    EXPECT_EQ(banner(), fmt::format("Session ended: nothing received from the host for {} ms",
                                    options.host_silence.count()));
}

// A host with a still screen answers pings and sends nothing else; that is
// a live host for as long as it answers.
TEST_F(ViewerSession, AHostThatOnlyAnswersPingsIsKept) {
    options.host_silence = test::STALL_PROOF_LIMIT;
    options.ping_interval = 20ms;
    connect();
    const auto until = std::chrono::steady_clock::now() + 3 * options.host_silence / 2;
    int answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        auto m = run(host.recv(50ms));
        if (!m) {
            ASSERT_EQ(m.error(), "nothing arrived");
            continue;
        }
        if (auto* ping = std::get_if<msg::SessionPing>(&*m)) {
            ASSERT_TRUE(run(host.send(msg::SessionPong{ping->timestamp_ms})));
            ++answered;
        }
    }
    EXPECT_GT(answered, 10);
    EXPECT_TRUE(shown());
    EXPECT_FALSE(status().ended);
    EXPECT_FALSE(status().end_reason);
}

// A frame that takes several limits to come over a slow link is something
// from the host all along. The relay passes it on in slices 10 ms apart, so
// the pieces' gaps stay far below the limit whatever the machine's stalls.
TEST_F(ViewerSession, AFrameStillArrivingIsNoSilence) {
    options.host_silence = test::STALL_PROOF_LIMIT;
    connect({test::monitor(0, 256, 128)});
    Bytes noise(size_t{256} * 128 * 4);
    std::mt19937 random(7);
    for (auto& b : noise) b = static_cast<uint8_t>(random() >> 24);
    msg::VideoFrame frame = frame_of(noise, std::nullopt, 256, 128);
    size_t size = 0;
    for (const auto& tile : frame.tiles) size += tile.data.size();
    // Bytes per second towards the viewer: the tiles alone take some two
    // and a quarter limits.
    const std::chrono::milliseconds takes = 9 * options.host_silence / 4;
    const uint64_t rate = size * 1000 / static_cast<uint64_t>(takes.count());
    relay.set_bandwidth(test::TestRelay::Direction::to_viewer, rate);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(host.send(frame)));
    // Frames shown so far; none once the session has gone.
    const auto frames = [&]() -> std::optional<uint64_t> {
        std::lock_guard lk(ui->mu);
        if (!ui->viewer) return std::nullopt;
        std::shared_lock screen_lock(ui->viewer->screen->mu);
        return ui->viewer->screen->frame_counter;
    };
    // The receive task ends at a silence, so a frame shown at all was taken
    // by a session that did not count its slow arrival as silence.
    std::optional<uint64_t> seen;
    ASSERT_TRUE(eventually([&] { return !(seen = frames()) || *seen == 1; }, 20s));
    ASSERT_EQ(seen, 1u) << banner().value_or("");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2 * options.host_silence);
}

// A host that streams large frames, each read in pieces, and then hangs
// while the viewer sends it a file: the silence counts from the last piece
// that came, so the session ends at the limit its text names, and the send
// in flight fails with that reason. The limit covers the host's quiet
// while the send starts, however slow the machine.
TEST_F(ViewerSession, AHostThatHangsAfterLargeFramesEndsAtTheLimit) {
    options.host_silence = test::STALL_PROOF_LIMIT;
    connect({test::monitor(0, 256, 128)});
    const auto status = handle().status_snapshot;
    const auto hub = handle().hub;
    test::TempDir dir;
    const auto path = dir / "big2g.bin";
    test::write_file(path, "");
    std::filesystem::resize_file(path, 32u << 20);
    // The relay passes the file on slowly and the host reads nothing: the
    // send stays in flight.
    relay.set_bandwidth(TestRelay::Direction::to_host, 64 * 1024);
    auto sending = start(send_file(hub, handle().file_sender, path));
    ASSERT_TRUE(eventually([&] {
        const auto rows = transfer_list_snapshot(*hub);
        return !rows.empty() && rows[0].transferred > 0;
    }));

    Bytes noise(size_t{256} * 128 * 4);
    std::mt19937 random(11);
    for (auto& b : noise) b = static_cast<uint8_t>(random() >> 24);
    const msg::VideoFrame frame = frame_of(noise, std::nullopt, 256, 128);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(host.send(frame)));
    auto screen = handle().screen;
    ASSERT_TRUE(eventually([&] {
        std::shared_lock lk(screen->mu);
        return screen->frame_counter == 4;
    }));
    const auto hung = std::chrono::steady_clock::now();

    ASSERT_TRUE(eventually([&] { return status->snapshot().ended; }));
    // Well below the two limits a piece that came before the last wait made
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - hung, 7 * options.host_silence / 4);
    const std::string reason = fmt::format("nothing received from the host for {} ms", options.host_silence.count());
    EXPECT_EQ(status->snapshot().end_reason, reason);
    auto sent = finish(sending);
    ASSERT_FALSE(sent);
    EXPECT_EQ(display(sent.error()), "session ended: " + reason);
    EXPECT_EQ(transfer_list_snapshot(*hub)[0].status, TransferStatus::cut_off("session ended: " + reason));
    wait_end();
    EXPECT_EQ(banner(), "Session ended: " + reason);
}

TEST_F(ViewerSession, TheUsersDisconnectReachesHostAndRelay) {
    connect();
    command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    auto bye = host_gets<msg::Disconnect>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, "user disconnected");
    EXPECT_TRUE(relay.wait_for_message<relay::PairClosed>(
        viewer_id, [](const relay::PairClosed& m) { return m.reason == "user disconnected"; }));
    wait_end();
    EXPECT_FALSE(banner());
}

TEST_F(ViewerSession, DroppingTheHandleEndsTheSession) {
    connect();
    {
        std::lock_guard lk(ui->mu);
        ui->viewer.reset();
    }
    auto bye = host_gets<msg::Disconnect>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, "viewer closed");
    wait_end();
    EXPECT_FALSE(banner());
}

TEST_F(ViewerSession, SendsCommandsInOrderAndTracksHostNotices) {
    connect({test::monitor(0, 256, 128), test::monitor(1, 100, 100)});
    command(viewer_cmd::Input{input::MouseMove{0.25f, 0.75f}});
    command(viewer_cmd::SetQuality{QualityPreset::Sharp});
    command(viewer_cmd::SelectMonitor{1});
    command(viewer_cmd::RequestKeyframe{});
    std::vector<std::string> seen;
    while (seen.size() < 4) {
        auto m = run(host.recv());
        ASSERT_TRUE(m) << m.error();
        if (std::holds_alternative<msg::SessionPing>(*m)) continue;
        seen.push_back(session_message_debug(*m));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        session_message_debug(msg::Input{input::MouseMove{0.25f, 0.75f}}),
                        session_message_debug(msg::SetQuality{QualityPreset::Sharp}),
                        session_message_debug(msg::SelectMonitor{1}),
                        session_message_debug(msg::RequestKeyframe{}),
                    }));

    ASSERT_TRUE(run(host.send(msg::ElevationBlocked{"an elevated window has the focus"})));
    ASSERT_TRUE(run(host.send(msg::MonitorsChanged{{test::monitor(2, 640, 480)}})));
    ASSERT_TRUE(eventually([&] {
        const auto s = status();
        return s.elevation_detail == "an elevated window has the focus" && s.monitors.size() == 1 &&
               s.monitors[0].id == 2;
    }));
    command(viewer_cmd::DismissElevationNotice{});
    EXPECT_TRUE(eventually([&] { return !status().elevation_detail; }));
}

// What the host writes reaches the window only as shown text: its
// monitor's name, its elevation notice, its refusal of a file and its reason
// for ending the session keep at most 256 characters, with nothing that
// breaks or turns the line they are shown in.
TEST_F(ViewerSession, TheHostsTextsAreShownCleanedAndCut) {
    // Right-to-left override, a line break and 2 MiB.
    const std::string text = "\xE2\x80\xAE" "evil\n" + std::string(2u << 20, 'x');
    const std::string shown = "\xEF\xBF\xBD" "evil " + std::string(249, 'x') + "\xE2\x80\xA6";
    MonitorInfo named = test::monitor(0, 256, 128);
    named.name = text;
    connect({named});
    EXPECT_EQ(status().monitors.at(0).name, shown);

    ASSERT_TRUE(run(host.send(msg::ElevationBlocked{text})));
    named.id = 1;
    ASSERT_TRUE(run(host.send(msg::MonitorsChanged{{named}})));
    ASSERT_TRUE(eventually([&] { return status().monitors.at(0).id == 1; }));
    EXPECT_EQ(status().monitors.at(0).name, shown);
    EXPECT_EQ(status().elevation_detail, shown);

    test::TempDir dir;
    const auto path = dir / "a.txt";
    test::write_file(path, "abc");
    const auto hub = handle().hub;
    ASSERT_TRUE(finish(start(send_file(hub, handle().file_sender, path))));
    auto offer = host_gets<msg::FileOffer>();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(run(host.send(msg::FileAck{offer->transfer_id, false, text})));
    const auto refused = [&] { return transfer_list_snapshot(*hub).at(0).status.kind == TransferStatus::Kind::Failed; };
    ASSERT_TRUE(eventually(refused));
    EXPECT_EQ(transfer_list_snapshot(*hub).at(0).status, TransferStatus::failed(shown));

    ASSERT_TRUE(run(host.send(msg::Disconnect{text})));
    wait_end();
    EXPECT_EQ(banner(), "Session ended: " + shown);
}

// Holds every file step of the engine until opened (at the latest when it
// goes), so that what comes for the engine meanwhile stays queued for it.
// The hook keeps what it waits on, so a step may still come after this is
// gone.
class HeldFileSteps {
public:
    HeldFileSteps() = default;
    HeldFileSteps(const HeldFileSteps&) = delete;
    HeldFileSteps& operator=(const HeldFileSteps&) = delete;
    ~HeldFileSteps() { open(); }

    FileStepHook hook() const {
        return [gate = gate_](const std::function<void()>& step) -> Result<void, IoError> {
            {
                std::unique_lock lk(gate->mu);
                gate->opened.wait(lk, [&] { return gate->open; });
            }
            step();
            return Ok{};
        };
    }
    void open() {
        std::lock_guard lk(gate_->mu);
        gate_->open = true;
        gate_->opened.notify_all();
    }

private:
    struct Gate {
        std::mutex mu;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The host confirms the viewer's file and then ends the session, with
// chunks of its own file queued for the viewer's file engine ahead of the
// confirmation: the confirmation came before the end, so the file is done
// and the banner gives the end alone.
TEST_F(ViewerSession, AConfirmationThatCameBeforeTheEndCounts) {
    options.poll_interval = 1ms;  // the end is noticed at once
    HeldFileSteps held;           // the engine never gets past the host's offer
    options.file_steps = held.hook();
    test::TempDir dir;
    options.download_dir = dir / "in";
    connect();
    const auto hub = handle().hub;
    const auto path = dir / "a.txt";
    test::write_file(path, "confirmed");
    ASSERT_TRUE(finish(start(send_file(hub, handle().file_sender, path))));
    auto offer = host_gets<msg::FileOffer>();
    ASSERT_TRUE(offer);

    constexpr uint64_t chunks = 16;
    ASSERT_TRUE(run(host.send(msg::FileOffer{7, "own.bin", 2 * chunks, Key32{}})));
    for (uint64_t i = 0; i < chunks; ++i) ASSERT_TRUE(run(host.send(msg::FileChunk{7, i, Bytes{0x5a}})));
    ASSERT_TRUE(run(host.send(msg::FileAck{offer->transfer_id, true, std::nullopt})));
    ASSERT_TRUE(run(host.send(msg::Disconnect{"host session ended"})));
    wait_end();
    held.open();

    const auto rows = transfer_list_snapshot(*hub);
    const auto sent = std::find_if(rows.begin(), rows.end(),
                                   [](const TransferEntry& r) { return r.direction == TransferDirection::Outgoing; });
    ASSERT_NE(sent, rows.end());
    EXPECT_EQ(sent->status, TransferStatus::completed());
    EXPECT_EQ(banner(), "Session ended: host session ended");
}

// The person disconnects right after a small file left whole, before the
// host confirmed it: the host may well keep it, so the file is named as not
// confirmed, never as failed or not sent.
TEST_F(ViewerSession, AFileLeftWholeButNotConfirmedIsNotCalledFailed) {
    connect();
    const auto hub = handle().hub;
    test::TempDir dir;
    const auto path = dir / "f1.bin";
    test::write_file(path, "");
    std::filesystem::resize_file(path, 1u << 20);
    ASSERT_TRUE(finish(start(send_file(hub, handle().file_sender, path))));
    uint64_t got = 0;
    while (got < (1u << 20)) {
        auto chunk = host_gets<msg::FileChunk>();
        ASSERT_TRUE(chunk);
        got += chunk->data.size();
    }
    command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    wait_end();
    const std::string why = "session ended: user disconnected";
    EXPECT_EQ(banner(), "Not confirmed: f1.bin: " + why);
    EXPECT_EQ(transfer_list_snapshot(*hub).at(0).status, TransferStatus::unconfirmed(why));
}

// Over a relay with small socket buffers, which holds little on its way to
// the host.
struct ViewerSessionToAStalledHost : ViewerSession {
    ViewerSessionToAStalledHost() : ViewerSession(test::with_socket_buffers(64 * 1024)) {}
};

// The person disconnects right after a file was handed over whole, while the
// relay passes nothing on: far less than the file has left, so the end names
// it as not sent, never as unconfirmed, and the host gets only part of it.
TEST_F(ViewerSessionToAStalledHost, AFileThatNeverLeftWholeIsNotSent) {
    options.send_grace = 100ms;  // nothing the link holds can leave: no grace would change that
    connect();
    const auto hub = handle().hub;
    test::TempDir dir;
    const auto path = dir / "big.bin";
    test::write_file(path, "");
    constexpr uint64_t size = 16u << 20;  // fits the file channel: handed over whole
    std::filesystem::resize_file(path, size);
    relay.set_paused(true);
    ASSERT_TRUE(finish(start(send_file(hub, handle().file_sender, path))));
    EXPECT_LT(transfer_list_snapshot(*hub).at(0).transferred, size);
    command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    wait_end();
    const std::string why = "session ended: user disconnected";
    EXPECT_EQ(banner(), "Send failed: big.bin: " + why);
    EXPECT_EQ(transfer_list_snapshot(*hub).at(0).status, TransferStatus::cut_off(why));

    relay.set_paused(false);
    uint64_t got = 0;
    while (auto chunk = host_gets<msg::FileChunk>()) got += chunk->data.size();
    EXPECT_LT(got, size);
}

// The person disconnects while a file handed over whole is still on its way
// through a slow relay: the end lets the link write what the session holds
// of it, so the file leaves whole and, with no answer yet, is named as not
// confirmed; the host gets all of it. The file fits the session's queue, so
// none of it waits to be taken when the end comes.
TEST_F(ViewerSessionToAStalledHost, TheEndLetsAFileOnItsWayLeaveWhole) {
    options.send_grace = 1h;  // the relay's pace ends the end's waits, long before
    connect();
    const auto hub = handle().hub;
    test::TempDir dir;
    const auto path = dir / "big.bin";
    test::write_file(path, "");
    constexpr uint64_t size = 1u << 20;
    std::filesystem::resize_file(path, size);
    relay.set_bandwidth(test::TestRelay::Direction::to_host, size);  // a second for the file
    ASSERT_TRUE(finish(start(send_file(hub, handle().file_sender, path))));
    uint64_t got = 0;
    while (got < size / 2) {
        auto chunk = host_gets<msg::FileChunk>();
        ASSERT_TRUE(chunk);
        got += chunk->data.size();
    }
    // The host reads on while the viewer ends.
    auto rest = start([](test::ScriptedHost& h) -> asio::awaitable<uint64_t> {
        uint64_t got = 0;
        for (;;) {
            auto receiving = h.recv_kind<msg::FileChunk>();
            auto chunk = co_await std::move(receiving);
            if (!chunk) break;
            got += chunk->data.size();
        }
        co_return got;
    }(host));
    command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    wait_end();
    const std::string why = "session ended: user disconnected";
    EXPECT_EQ(banner(), "Not confirmed: big.bin: " + why);
    EXPECT_EQ(transfer_list_snapshot(*hub).at(0).status, TransferStatus::unconfirmed(why));
    EXPECT_EQ(got + finish(rest), size);
}

// While a ping goes unanswered the toolbar's figure is at least its wait;
// a pong with that ping's stamp or a later one answers it.
TEST_F(ViewerSession, TheRoundTripShowsHowLongAPingHasWaited) {
    auto clock = std::make_shared<std::atomic<uint64_t>>(1'000'000);
    options.clock_ms = [clock] { return clock->load(); };
    options.ping_interval = 20ms;
    connect();
    auto first = host_gets<msg::SessionPing>();
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(host.send(msg::SessionPong{first->timestamp_ms})));
    ASSERT_TRUE(eventually([&] { return status().rtt_ms == 0u; }));

    clock->store(1'000'001);
    std::optional<msg::SessionPing> later;
    while ((later = host_gets<msg::SessionPing>()) && later->timestamp_ms != 1'000'001) {
    }
    ASSERT_TRUE(later);
    // The growing figure is drawn although no frame comes.
    const auto repaints = repaint->count.load();
    clock->store(1'004'001);
    EXPECT_TRUE(eventually([&] { return status().rtt_ms == 4000u; })) << status().rtt_ms.value_or(0);
    EXPECT_TRUE(eventually([&] { return repaint->count > repaints; })) << "the window is asked to show it";

    const auto waiting_repaints = repaint->count.load();
    ASSERT_TRUE(run(host.send(msg::SessionPong{1'004'001})));
    EXPECT_TRUE(eventually([&] { return status().rtt_ms == 0u; })) << status().rtt_ms.value_or(0);
    EXPECT_TRUE(eventually([&] { return repaint->count > waiting_repaints; })) << "and to show the answer";
}

TEST(ViewerRoundTrip, ShownFigureAndUnansweredPings) {
    struct Case {
        const char* name;
        std::optional<uint64_t> measured, oldest;
        uint64_t now;
        std::optional<uint64_t> shown;
    };
    const Case cases[] = {
        {"nothing measured yet", std::nullopt, 1000, 5000, std::nullopt},
        {"nothing unanswered", 42, std::nullopt, 5000, 42},
        {"a ping younger than the last round trip", 42, 4990, 5000, 42},
        {"a ping older than the last round trip", 42, 1000, 5000, 4000},
        {"a clock behind the ping's stamp", 42, 6000, 5000, 42},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_rtt_ms(c.measured, c.oldest, c.now), c.shown) << c.name;
    }

    UnansweredPings pings;
    EXPECT_FALSE(pings.oldest());
    for (uint64_t stamp : {100, 200, 300}) pings.sent(stamp);
    pings.answered(50);
    EXPECT_EQ(pings.oldest(), 100u);
    pings.answered(200);  // its own and the earlier one
    EXPECT_EQ(pings.oldest(), 300u);
    pings.answered(1000);
    EXPECT_FALSE(pings.oldest());
}

TEST(ViewerSendTest, RefusesOnceTheSessionEnded) {
    ViewerShared shared;
    shared.pacer = pacer_new();
    EXPECT_TRUE(viewer_send(shared, msg::RequestKeyframe{}));
    shared.ended = true;
    auto closed = viewer_send(shared, msg::RequestKeyframe{});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), SessionError::closed("session closed"));
    shared.end_reason = "host went away";
    EXPECT_EQ(viewer_send(shared, msg::RequestKeyframe{}).error(), SessionError::closed("host went away"));
    EXPECT_TRUE(pacer_try_pop(*shared.pacer)) << "the first message was queued";
    EXPECT_FALSE(pacer_try_pop(*shared.pacer)) << "the later ones were not";
}

}  // namespace
}  // namespace norva
