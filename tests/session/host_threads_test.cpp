// The capture-and-encode thread and the input thread over the fake desktop,
// with the session's cells and pacer in the test's hands.
#include <gtest/gtest.h>

#include <thread>

#include "proto/overloaded.hpp"
#include "session/host_threads.hpp"
#include "support/fake_desktop.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::fake_monitor;
using test::tile_area;
using test::FakeDesktopState;

// Takes the next message from the pacer, waiting up to `limit`.
std::optional<SessionMessage> pop_within(Pacer& pacer, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto m = pacer_try_pop(pacer)) return m;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

template <class M>
std::optional<M> pop_as(Pacer& pacer, std::chrono::milliseconds limit = 5s) {
    auto m = pop_within(pacer, limit);
    if (!m) return std::nullopt;
    if (auto* x = std::get_if<M>(&*m)) return std::move(*x);
    ADD_FAILURE() << "unexpected " << session_message_debug(*m);
    return std::nullopt;
}

bool is_full(const msg::VideoFrame& f) { return tile_area(f) == size_t{f.width} * f.height; }

// A capture thread over a fake desktop whose pacer nobody drains but the test.
struct CaptureRig {
    std::shared_ptr<FakeDesktopState> desk = std::make_shared<FakeDesktopState>();
    std::shared_ptr<HostCells> cells;
    std::thread thread;

    void start(std::vector<MonitorInfo> monitors, size_t selected = 0, CaptureTiming timing = {1ms, 1h}) {
        desk->monitors = monitors;
        cells = std::make_shared<HostCells>(pacer_new(), std::move(monitors), selected, QualityPreset::Fast);
        thread = std::thread([d = desk, c = cells, timing] {
            capture_loop(std::make_unique<test::FakeCapture>(d), c, timing);
        });
    }
    ~CaptureRig() {
        if (!thread.joinable()) return;
        cells->capture_stop.store(true);
        thread.join();
    }
    uint64_t captures() { return desk->read<uint64_t>([](auto& s) { return s.captures; }); }
};

TEST(HostCapture, MonitorsEqualComparesEveryField) {
    const MonitorInfo base = fake_monitor(1, 800, 600, true);
    EXPECT_TRUE(monitors_equal({base}, {base}));
    const std::vector<std::function<void(MonitorInfo&)>> changes = {
        [](MonitorInfo& m) { m.id = 2; },         [](MonitorInfo& m) { m.name = "FAKE1 "; },
        [](MonitorInfo& m) { m.x = 1; },          [](MonitorInfo& m) { m.y = -1; },
        [](MonitorInfo& m) { m.width = 801; },    [](MonitorInfo& m) { m.height = 601; },
        [](MonitorInfo& m) { m.scale_factor_percent = 150; }, [](MonitorInfo& m) { m.is_primary = false; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        MonitorInfo other = base;
        changes[i](other);
        EXPECT_FALSE(monitors_equal({base}, {other})) << "field " << i;
    }
}

// The first frame is complete; a moving square then sends only its tiles,
// with seq counting pushed frames only; a still screen pushes nothing.
TEST(HostCapture, SendsChangedTilesAndNothingForAStillScreen) {
    CaptureRig rig;
    rig.desk->moving = false;
    rig.start({fake_monitor(0, 256, 128, true)});
    auto first = pop_as<msg::VideoFrame>(*rig.cells->pacer);
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_full(*first));
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(first->monitor_id, 0u);

    const uint64_t before = rig.captures();
    ASSERT_TRUE(rig.desk->wait([&](auto& s) { return s.captures > before + 20; }));
    EXPECT_FALSE(pacer_try_pop(*rig.cells->pacer)) << "a still screen sent a frame";

    rig.desk->update([](auto& s) { s.moving = true; });
    auto moved = pop_as<msg::VideoFrame>(*rig.cells->pacer);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->seq, 2u);
    EXPECT_FALSE(is_full(*moved));
    EXPECT_GT(moved->tiles.size(), 0u);
}

// With two frames waiting the thread goes on (re-checks included) but
// captures nothing until one is taken.
TEST(HostCapture, PausesWhileTwoFramesWait) {
    CaptureRig rig;
    rig.start({fake_monitor(0, 128, 128, true)}, 0, {1ms, 5ms});
    Pacer& pacer = *rig.cells->pacer;
    ASSERT_TRUE(rig.desk->wait([&](auto&) { return pacer_queued_frames(pacer) == 2; }));
    const uint64_t held = rig.captures();
    const uint64_t lists = rig.desk->read<uint64_t>([](auto& s) { return s.list_calls; });
    ASSERT_TRUE(rig.desk->wait([&](auto& s) { return s.list_calls > lists + 5; }));
    EXPECT_EQ(rig.captures(), held);
    EXPECT_EQ(pacer_queued_frames(pacer), 2u);

    ASSERT_TRUE(pacer_try_pop(pacer));
    ASSERT_TRUE(rig.desk->wait([&](auto& s) { return s.captures > held; }));
    EXPECT_EQ(rig.captures(), held + 1);
}

// A re-check that finds another list replaces it, resets an index beyond
// it, asks for a key frame and tells the viewer; the same list sends nothing.
TEST(HostCapture, MonitorChangesAreSentAndTheSelectionFollows) {
    CaptureRig rig;
    rig.desk->moving = false;
    const std::vector<MonitorInfo> two = {fake_monitor(0, 128, 64, true), fake_monitor(1, 64, 64, false, 128)};
    rig.start(two, 1, {1ms, 5ms});
    Pacer& pacer = *rig.cells->pacer;
    auto first = pop_as<msg::VideoFrame>(pacer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->monitor_id, 1u);
    const uint64_t lists = rig.desk->read<uint64_t>([](auto& s) { return s.list_calls; });
    ASSERT_TRUE(rig.desk->wait([&](auto& s) { return s.list_calls > lists + 3; }));
    EXPECT_FALSE(pacer_try_pop(pacer)) << "an unchanged list was sent";

    // The second monitor is unplugged and the first changes its resolution.
    const std::vector<MonitorInfo> one = {fake_monitor(0, 192, 64, true)};
    rig.desk->update([&](auto& s) { s.monitors = one; });
    auto changed = pop_as<msg::MonitorsChanged>(pacer);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->monitors, one);
    EXPECT_EQ(rig.cells->selected_monitor.load(), 0u);
    auto next = pop_as<msg::VideoFrame>(pacer);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->monitor_id, 0u);
    EXPECT_EQ(next->width, 192u);
    EXPECT_TRUE(is_full(*next));
}

// A capture refused with InvalidMonitor lists the monitors at once and
// starts over on the first one, without waiting for the re-check.
TEST(HostCapture, InvalidMonitorRelistsAtOnce) {
    CaptureRig rig;
    rig.desk->moving = false;
    const std::vector<MonitorInfo> two = {fake_monitor(0, 64, 64, true), fake_monitor(1, 64, 64, false, 64)};
    rig.desk->capture_errors.push_back(PlatformError::invalid_monitor(1));
    rig.start(two, 1);  // re-check only after an hour
    Pacer& pacer = *rig.cells->pacer;
    auto changed = pop_as<msg::MonitorsChanged>(pacer);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->monitors, two);  // replaced without comparing
    auto frame = pop_as<msg::VideoFrame>(pacer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->monitor_id, 0u);
    EXPECT_TRUE(is_full(*frame));
}

// A key frame asked for while captures fail comes with the next capture.
TEST(HostCapture, KeyframeRequestOutlivesFailedCaptures) {
    CaptureRig rig;
    rig.desk->moving = false;
    rig.start({fake_monitor(0, 128, 64, true)});
    Pacer& pacer = *rig.cells->pacer;
    ASSERT_TRUE(pop_as<msg::VideoFrame>(pacer));
    rig.desk->update([](auto& s) {
        for (int i = 0; i < 50; ++i) s.capture_errors.push_back(PlatformError::capture("busy"));
    });
    // Asked for while the captures fail.
    ASSERT_TRUE(rig.desk->wait([](auto& s) { return s.capture_errors.size() <= 45; }));
    rig.cells->keyframe_requested.store(true);
    auto frame = pop_as<msg::VideoFrame>(pacer);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(is_full(*frame));
    EXPECT_EQ(frame->seq, 2u);
    EXPECT_TRUE(rig.desk->wait([](auto& s) { return s.capture_errors.empty(); }));
}

// ----------------------------------------------------------- input thread --

struct InputRig {
    std::shared_ptr<FakeDesktopState> desk = std::make_shared<FakeDesktopState>();
    std::shared_ptr<HostCells> cells =
        std::make_shared<HostCells>(pacer_new(), std::vector<MonitorInfo>{}, 0, QualityPreset::Balanced);
    rt::Sender<InputCommand> tx;
    std::thread thread;

    void start() {
        auto [t, rx] = rt::make_channel<InputCommand>(INPUT_COMMAND_CAPACITY);
        tx = std::move(t);
        thread = std::thread([d = desk, c = cells, r = std::move(rx)]() mutable {
            input_worker_loop(std::make_unique<test::FakeInput>(d), c, std::move(r));
        });
    }
    void send(InputCommand c) { ASSERT_TRUE(tx.send_blocking(std::move(c))); }
    // Ends the thread by closing its channel; everything sent was executed.
    void finish() {
        tx = rt::Sender<InputCommand>();
        thread.join();
    }
    ~InputRig() {
        if (thread.joinable()) finish();
    }
    std::vector<SessionMessage> pushed() {
        std::vector<SessionMessage> out;
        while (auto m = pacer_try_pop(*cells->pacer)) out.push_back(std::move(*m));
        return out;
    }
};

// The clipboard rules, each case a script of commands and clipboard changes
// by the host's own programs.
TEST(HostInput, ClipboardSyncSendsOnlyNewHostText) {
    struct Step {
        std::optional<std::string> host_sets;  // another program puts this on the clipboard
        std::optional<std::string> viewer_sends;
        bool poll = false;
    };
    struct Case {
        const char* name;
        std::optional<std::string> at_start;
        bool write_fails = false;
        bool read_fails = false;
        std::vector<Step> steps;
        std::vector<std::string> sent;    // ClipboardText to the viewer, in order
        std::vector<std::string> writes;  // host clipboard writes attempted
    };
    const std::vector<Case> cases = {
        {"start text is not sent", "old", false, false, {{{}, {}, true}, {{}, {}, true}}, {}, {}},
        {"a change is sent once", "old", false, false, {{"new", {}, true}, {{}, {}, true}}, {"new"}, {}},
        {"viewer text is written and not echoed", {}, false, false, {{{}, "X", false}, {{}, {}, true}}, {}, {"X"}},
        {"the same text again is not written", {}, false, false, {{{}, "X", false}, {{}, "X", false}}, {}, {"X"}},
        {"a failed write lets the host text go out", "host", true, false, {{{}, "X", false}, {{}, {}, true}},
         {"host"}, {"X"}},
        {"no text or an unreadable clipboard sends nothing", {}, false, true, {{"later", {}, true}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputRig rig;
        rig.desk->clipboard = c.at_start;
        rig.desk->clipboard_write_fails = c.write_fails;
        rig.desk->clipboard_read_fails = c.read_fails;
        rig.start();
        uint64_t reads = 1;  // the one at the start
        for (const auto& s : c.steps) {
            if (s.host_sets) {
                // Every poll sent so far has run.
                ASSERT_TRUE(rig.desk->wait([&](auto& d) { return d.clipboard_reads == reads; }));
                rig.desk->update([&](auto& d) { d.clipboard = s.host_sets; });
            }
            if (s.viewer_sends) rig.send(command::SetClipboard{*s.viewer_sends});
            if (s.poll) {
                rig.send(command::PollClipboard{});
                ++reads;
            }
        }
        rig.finish();
        std::vector<std::string> sent;
        for (auto& m : rig.pushed()) sent.push_back(std::get<msg::ClipboardText>(m).text);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(rig.desk->clipboard_writes, c.writes);
    }
}

// Every refused event is reported; injected events reach the backend with
// their monitor; held keys are released once at the end.
TEST(HostInput, InjectsReportsRefusalsAndReleasesAtTheEnd) {
    InputRig rig;
    rig.start();
    const MonitorInfo m = fake_monitor(3, 640, 480, true);
    rig.send(command::Input{input::KeyDown{KeyCode::named(KeyKind::Shift)}, m});
    rig.desk->wait([](auto& s) { return !s.injected.empty(); });
    rig.desk->update([](auto& s) { s.elevated_target = true; });
    rig.send(command::Input{input::MouseMove{0.5f, 0.5f}, m});
    rig.send(command::Input{input::MouseMove{0.6f, 0.5f}, m});
    rig.finish();
    ASSERT_EQ(rig.desk->injected.size(), 1u);
    EXPECT_EQ(rig.desk->injected[0].second, m);
    const auto pushed = rig.pushed();
    ASSERT_EQ(pushed.size(), 2u);
    for (const auto& p : pushed) {
        EXPECT_EQ(std::get<msg::ElevationBlocked>(p).detail, "Input blocked by Windows UIPI on elevated target window");
    }
    EXPECT_EQ(rig.desk->release_all_calls, 1u);
    EXPECT_TRUE(rig.desk->input_dropped);
}

// A stop flag seen when a command arrives ends the thread without running it.
TEST(HostInput, StopFlagDropsTheNextCommand) {
    InputRig rig;
    rig.start();
    rig.cells->input_stop.store(true);
    rig.send(command::SetClipboard{"late"});
    ASSERT_TRUE(rig.desk->wait([](auto& s) { return s.input_dropped; }));
    EXPECT_TRUE(rig.desk->clipboard_writes.empty());
    EXPECT_EQ(rig.desk->release_all_calls, 1u);
}

}  // namespace
}  // namespace norva
