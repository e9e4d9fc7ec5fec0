// The service's relay loop against the test relay: back-off, settings
// changes at every stage, pairing failures, the worker bridge's start and
// failure, sessions through a worker, and stops.
#include "app/service_host_loop.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/service_body.hpp"
#include "control/ipc_client.hpp"
#include "runtime/runtime.hpp"
#include "session/relay_client.hpp"
#include "session/viewer_connection.hpp"
#include "service_support.hpp"
#include "support/loop_waits.hpp"
#include "support/program_data.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pipes.hpp"
#include "support/test_relay.hpp"
#ifndef _WIN32
#include <unistd.h>

#include "control/host_request.hpp"
#include "control/worker_fixture.hpp"
#include "session/scripted_viewer.hpp"
#include "session/transfer_hub.hpp"
#endif

namespace norva {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::config_for;
using test::eventually;
using test::new_identity;

using test::closed_port;
using test::unreachable;
using test::Waits;

struct ServiceLoop : ::testing::Test {
    rt::Runtime runtime{4};
    test::TestRelay relay;
    test::TempDir data;
    Identity identity = new_identity();
    PeerId host_id = peer_id_from_pubkey(identity.public_key());
    std::shared_ptr<HostState> state;
    std::optional<ShutdownSender> stop_tx;
    std::optional<ConfigWatchSender> config_tx;
    std::optional<rt::TaskHandle<void>> loop;
    Waits waits;
    ServiceLoopOptions options;
    SessionChangeCounter session_changes;
    // Who the loop finds at the console: nobody (the log-on screen) until a
    // test puts someone there.
    struct Console {
        std::mutex mu;
        std::optional<ConsoleUserSeen> user;
        std::atomic<int> looks{0};
        // Answers the next look in place of `user`, and does what the
        // console does around it; taken by that look.
        std::function<std::optional<ConsoleUserSeen>()> next_look;
    };
    std::shared_ptr<Console> console = std::make_shared<Console>();

    ServiceLoop() {
        auto made = host_state_new(host_id, std::nullopt, std::make_shared<Storage>(std::nullopt));
        state = std::move(*made);
        options.wait = [this](milliseconds d) { return Waits::wait(&waits, d); };
        options.direct_link_limit = 100ms;
        options.console_user = [console = console]() {
            std::function<std::optional<ConsoleUserSeen>()> instead;
            {
                std::lock_guard lk(console->mu);
                ++console->looks;
                if (!console->next_look) return console->user;
                instead = std::exchange(console->next_look, nullptr);
            }
            return instead();
        };
        options.ipc.pipe_name = test::unique_pipe_name("norva-loop");
        options.start_bridge = [](std::filesystem::path, WorkerPipeCounter, rt::WatchReceiver<uint64_t>,
                                  WorkerLaunchGate) -> Result<WorkerBridge, PlatformError> {
            return Err{PlatformError::io("no bridge in this test")};
        };
    }
    ~ServiceLoop() override { end_loop(); }
    // Stops the loop, if it runs, and waits for its end.
    void end_loop() {
        if (!loop) return;
        stop();
        (void)runtime.block_on(loop->join_for(10s));
        loop.reset();
    }

    void start(RelayConfig initial) {
        auto [stop_sender, stop_rx] = shutdown_signal_new();
        auto [config_sender, config_rx] = config_watch_new(std::move(initial));
        stop_tx = stop_sender;
        config_tx = config_sender;
        ServiceLoopInputs inputs{identity.clone(), "norva", data.path(), state, std::move(stop_sender),
                                 std::move(stop_rx), std::move(config_rx),
                                 std::make_shared<std::atomic<uint64_t>>(1), session_changes.subscribe()};
        loop = runtime.spawn(service_host_loop(std::move(inputs), options));
    }
    void stop() { signal_shutdown(*stop_tx); }
    bool ended() {
        auto joined = runtime.block_on(loop->join_for(10s));
        const bool ok = joined.has_value();
        loop.reset();
        return ok;
    }
    void settings(RelayConfig c) { ASSERT_TRUE(config_watch_send(*config_tx, std::move(c))); }

    // Puts `user` at the console (nobody: the log-on screen); the loop
    // learns of it at the next session change.
    void at_console(std::optional<ConsoleUserSeen> user) {
        std::lock_guard lk(console->mu);
        console->user = std::move(user);
    }
    void at_next_look(std::function<std::optional<ConsoleUserSeen>()> answer) {
        std::lock_guard lk(console->mu);
        console->next_look = std::move(answer);
    }
    ConsoleUserSeen user(const std::string& id) { return ConsoleUserSeen{id, profile_of(id), {}}; }
    std::filesystem::path profile_of(const std::string& id) { return data / "profiles" / id; }
    // Reports a session change and returns once the loop has acted on what
    // it found: a further change is looked at only after that.
    bool session_change() {
        for (int i = 0; i < 2; ++i) {
            const int looked = console->looks.load();
            session_changes.record_change();
            if (!eventually([&] { return console->looks.load() > looked; })) return false;
        }
        return true;
    }

    IpcHostStatus status() { return host_status_snapshot(*state); }
    bool connected() { return std::holds_alternative<relay_status::Connected>(status().relay_status); }
    size_t waits_seen() { return waits.recorded().size(); }

    // Registrations of the host with `r` so far.
    static size_t registrations(const test::TestRelay& r, PeerId peer) {
        size_t n = 0;
        for (const auto& c : r.connections()) n += c.peer == peer ? 1 : 0;
        return n;
    }
    static bool registered_now(const test::TestRelay& r, PeerId peer) {
        for (const auto& c : r.connections()) {
            if (c.peer == peer && !c.ended) return true;
        }
        return false;
    }

    // A viewer that asks for the host and holds its end of the pairing.
    RelayConnection viewer_conn;
    bool pair_viewer() {
        auto registered = test::block_on_within(runtime, connect_and_register(config_for(relay), new_identity()),
                                                "the viewer's registration");
        if (!registered) return false;
        viewer_conn = std::move(*registered);
        auto asked = test::block_on_within(runtime, request_pairing(viewer_conn, host_id), "the viewer's pairing");
        return asked.has_value();
    }
    bool host_closed_pairing_with(const std::string& reason) {
        return relay.wait_for_message<relay::PairClosed>(
            host_id, [&](const relay::PairClosed& m) { return m.reason == reason; });
    }
};

TEST_F(ServiceLoop, BacksOffOneTwoFourEightThenFifteenSecondsWhileTheRelayIsUnreachable) {
    waits.allow(5);
    start(unreachable(closed_port()));
    ASSERT_TRUE(eventually([&] { return waits_seen() == 6; }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s, 2s, 4s, 8s, 15s, 15s}));
    const IpcHostStatus now = status();
    const auto* error = std::get_if<relay_status::Error>(&now.relay_status);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->text.empty());
    stop();
    EXPECT_TRUE(ended());
}

TEST_F(ServiceLoop, ARelayThatStaysSilentIsAFailedAttemptAtTheLimit) {
    test::TestRelay silent;
    silent.set_paused(true);
    options.connect_limit = 100ms;
    start(config_for(silent));
    ASSERT_TRUE(eventually([&] { return waits_seen() == 1; }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s}));
    const IpcHostStatus now = status();
    const auto* error = std::get_if<relay_status::Error>(&now.relay_status);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, display(relay_connect_timed_out()));
    stop();
    EXPECT_TRUE(ended());
}

TEST_F(ServiceLoop, SettingsDuringTheBackOffConnectAtOnceAndStartTheBackOffAgain) {
    waits.allow(1);
    start(unreachable(closed_port()));
    ASSERT_TRUE(eventually([&] { return waits_seen() == 2; }));  // 1 s passed, 2 s pending
    settings(unreachable(closed_port()));
    ASSERT_TRUE(eventually([&] { return waits_seen() == 3; }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s, 2s, 1s}));
    settings(config_for(relay));
    EXPECT_TRUE(eventually([&] { return connected(); }));
    EXPECT_EQ(registrations(relay, host_id), 1u);
    EXPECT_EQ(waits_seen(), 3u);
}

TEST_F(ServiceLoop, SettingsWhileWaitingForAPairingRegisterWithTheNewRelayAtOnce) {
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return connected() && registered_now(relay, host_id); }));
    test::TestRelay other;
    settings(config_for(other));
    EXPECT_TRUE(eventually([&] { return registered_now(other, host_id); }));
    EXPECT_TRUE(eventually([&] { return !registered_now(relay, host_id); }));
    EXPECT_EQ(waits_seen(), 0u);
}

TEST_F(ServiceLoop, AFailedWaitForAPairingRegistersAgainAfterAPause) {
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    waits.allow(1);
    relay::PairError refused;
    refused.target = host_id;
    refused.message = "scripted";
    ASSERT_TRUE(relay.inject(host_id, refused));
    EXPECT_TRUE(eventually([&] { return registrations(relay, host_id) == 2 && registered_now(relay, host_id); }));
    EXPECT_EQ(waits.recorded(), (std::vector<milliseconds>{1s}));
}

TEST_F(ServiceLoop, AWorkerThatCannotStartEndsThePairingWithItsReasonAndTheHostStaysAvailable) {
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(pair_viewer());
    EXPECT_TRUE(host_closed_pairing_with("host session worker unavailable: " +
                                         display(PlatformError::io("no bridge in this test"))));
    EXPECT_TRUE(eventually([&] { return registrations(relay, host_id) == 2 && registered_now(relay, host_id); }));
    EXPECT_FALSE(status().active_viewer);
}

TEST_F(ServiceLoop, AStopWhileTheWorkerStartsClosesThePairingAsShuttingDown) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    options.start_bridge = [&entered, released](std::filesystem::path, WorkerPipeCounter, rt::WatchReceiver<uint64_t>,
                                                WorkerLaunchGate) -> Result<WorkerBridge, PlatformError> {
        entered.set_value();
        released.wait();
        return Err{PlatformError::io("late")};
    };
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(pair_viewer());
    entered.get_future().wait();
    EXPECT_EQ(status().active_viewer, viewer_conn.peer_id);
    stop();
    EXPECT_TRUE(host_closed_pairing_with(std::string(SERVICE_SHUTTING_DOWN)));
    EXPECT_TRUE(ended());
    EXPECT_FALSE(status().active_viewer);
    release.set_value();
}

#ifndef _WIN32

// Sessions through the test worker program on its scripted desktop.
struct ServiceLoopWithWorker : ServiceLoop {
    test::WorkerEnv env;
    test::ViewerProbe viewer{runtime};

    // Of every pairing's bridge. A worker's start and its answers take what
    // a loaded machine gives them: the bridge waits for them as long as a
    // step of another program may take, so that no slow start passes for a
    // failed worker here.
    WorkerBridgeLimits bridge_limits{.connect = test::WAIT_LIMIT, .exchange = test::WAIT_LIMIT};

    ServiceLoopWithWorker() {
        options.start_bridge = [this](std::filesystem::path, WorkerPipeCounter, rt::WatchReceiver<uint64_t>,
                                      WorkerLaunchGate gate) { return env.start_bridge(bridge_limits, std::move(gate)); };
    }
    // The loop, and with it the pairing's worker bridge, ends before the
    // worker's folders and settings go.
    ~ServiceLoopWithWorker() override { end_loop(); }
    bool connect_viewer() { return viewer.connect(config_for(relay), host_id, status().temp_password); }
    std::optional<std::string> banner() {
        std::lock_guard lk(viewer.ui().mu);
        return viewer.ui().banner;
    }
    // The session still runs a tick and a teardown later (time for a wrong
    // end to show), or it ended, telling the viewer that the user at the
    // console changed.
    void expect_session(bool kept) {
        if (kept) {
            std::this_thread::sleep_for(700ms);
            EXPECT_TRUE(status().active_viewer);
            return;
        }
        EXPECT_TRUE(eventually([&] { return !status().active_viewer; }, 20s));
        EXPECT_TRUE(eventually([&] { return banner() == "Session ended: " + std::string(CONSOLE_USER_CHANGED); }))
            << banner().value_or("no banner");
    }
    // Puts each of `users` at the console in turn (nobody: the log-on
    // screen), each time once the loop has acted on the one before.
    bool console_goes(const std::vector<std::optional<std::string>>& users) {
        for (const auto& u : users) {
            at_console(u ? std::optional(user(*u)) : std::nullopt);
            if (!session_change()) return false;
        }
        return true;
    }
};

TEST_F(ServiceLoopWithWorker, ServesASessionAndTakesNewSettingsOnlyAfterIt) {
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(connect_viewer());
    EXPECT_TRUE(status().in_session || status().active_viewer);
    // Let in: the window may take the last session's notes away now.
    EXPECT_TRUE(eventually([&] { return status().viewer_admitted == true; }));

    test::TestRelay other;
    settings(config_for(other));
    std::this_thread::sleep_for(100ms);  // time for a wrong reconnection to show
    EXPECT_EQ(registrations(other, host_id), 0u);

    viewer.disconnect();
    EXPECT_TRUE(eventually([&] { return registered_now(other, host_id); }, 20s));
    EXPECT_FALSE(status().active_viewer);
}

// A viewer's file reaches the folder of the user the pairing found at the
// console, through that user's rights, even when another user takes the
// console between the file's offer and its chunks; at the log-on screen,
// with nobody there (where no user's rights can be had), it reaches the data
// folder's received folder as the service.
TEST_F(ServiceLoopWithWorker, FilesGoToThePairingsConsoleUserOrAtTheLogOnScreenToTheDataFolder) {
    test::TempDir profile_a, profile_b;
    struct Steps {
        std::atomic<int> a{0}, b{0};
    };
    auto steps = std::make_shared<Steps>();
    const auto counting = [steps](std::atomic<int> Steps::*of, std::function<void()> first) {
        return [steps, of, first](const std::function<void()>& step) -> Result<void, IoError> {
            if (((*steps).*of)++ == 0 && first) first();
            step();
            return Ok{};
        };
    };
    const ConsoleUserSeen b{"B", profile_b.path(), counting(&Steps::b, {})};
    // A's first file step (of the offer) hands the console to B.
    const ConsoleUserSeen a{"A", profile_a.path(), counting(&Steps::a, [this, b] { at_console(b); })};

    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    test::TempDir outbox;
    test::write_file(outbox / "note.txt", "at the log-on screen");
    ASSERT_TRUE(connect_viewer());
    EXPECT_EQ(viewer.send_file_and_wait(outbox / "note.txt"), "Completed");
    EXPECT_EQ(test::read_file(data / "received" / "note.txt"), "at the log-on screen");
    EXPECT_EQ(status().host_download_dir, (data / "received").string());
    viewer.disconnect();
    ASSERT_TRUE(eventually([&] { return !status().active_viewer; }, 20s));

    at_console(a);
    ASSERT_TRUE(eventually([&] { return registrations(relay, host_id) >= 2 && registered_now(relay, host_id); }));
    test::write_file(outbox / "note.txt", "for A");
    test::ViewerProbe second{runtime};
    ASSERT_TRUE(second.connect(config_for(relay), host_id, status().temp_password));
    EXPECT_EQ(second.send_file_and_wait(outbox / "note.txt"), "Completed");
    EXPECT_EQ(test::read_file(received_dir_for(profile_a.path(), data.path()) / "note.txt"), "for A");
    EXPECT_GT(steps->a, 1) << "every step of the file";
    EXPECT_EQ(steps->b, 0);
    EXPECT_TRUE(profile_b.entries().empty());
}

// The session follows the user at the console. It began at the log-on
// screen with nobody seen since the start; the user a supporter logs on
// there, the log-on screen again and that user back keep it going. Another
// user ends it, telling the viewer why, and brings a new temporary password,
// as every other user coming to the console does between sessions; a user
// who leaves for the log-on screen takes no valid password along.
TEST_F(ServiceLoopWithWorker, AnotherUserAtTheConsoleEndsTheSessionAndRenewsThePassword) {
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(connect_viewer());
    struct Step {
        const char* what;
        std::optional<std::string> user;  // none: the log-on screen
        bool in_session, new_password;
    };
    const Step steps[] = {
        {"a supporter logs A on", "A", true, false},
        {"the log-on screen", std::nullopt, true, true},
        {"A again", "A", true, false},
        {"B comes", "B", false, true},
        {"the log-on screen", std::nullopt, false, true},
        {"the log-on screen still", std::nullopt, false, false},
        {"C, between sessions", "C", false, true},
        {"C again", "C", false, false},
    };
    std::string password = status().temp_password;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        at_console(step.user ? std::optional(user(*step.user)) : std::nullopt);
        ASSERT_TRUE(session_change());
        EXPECT_EQ(status().temp_password != password, step.new_password);
        password = status().temp_password;
        expect_session(step.in_session);
    }
}

// Whom a session follows: a session begun at the log-on screen follows the
// last user seen at the console, so only that user coming back keeps it.
// The console may also change while one of the session's workers starts:
// as the pairing's worker bridge has just started (reported, so that the
// loop empties the host state for the newcomer before the pairing goes on),
// or, unreported, as a later worker, launched when the input desktop turns
// to the secure one, has connected. A worker started while the console
// changed serves nothing unless the console is still in its session, with
// the followed user or nobody there, just before and just after the gate
// answers for it, and a pairing whose user has left puts nothing of its own
// into the host state.
enum class Meanwhile {
    Nothing,
    BComesAsTheBridgeStarts,         // in console session 2
    BComesAsALaterWorkerStarts,      // in console session 2, after the worker's launch in session 1
    BLogsOnAsALaterWorkerStarts,     // in the same console session
    ALaterWorkerStartsInBsSession,   // session 2, then the log-on screen in session 3 before it serves
    // A later worker starts in B's session 2, and the log-on screen comes in
    // session 3 as the gate looks: the gate's answer is not about the
    // worker's session, as the session right after it tells.
    TheLogOnScreenComesAsTheGateLooks,
    // A later worker starts in B's session 2, the log-on screen comes in
    // session 3 before the gate looks, and B's session 2 again once the gate
    // has answered: the session right before the answer tells.
    BsSessionReturnsAsTheGateAnswers,
};

struct ConsoleSequence {
    const char* what;
    std::vector<std::optional<std::string>> before, during;  // none: the log-on screen
    bool kept;
    Meanwhile meanwhile = Meanwhile::Nothing;
};

void PrintTo(const ConsoleSequence& seq, std::ostream* out) { *out << seq.what; }

struct ServiceLoopFollowing : ServiceLoopWithWorker, ::testing::WithParamInterface<ConsoleSequence> {
    // Arranges the row's change of the console while a worker starts.
    void arrange(Meanwhile meanwhile) {
        const auto console_to = [this](const char* session, std::optional<std::string> id) {
            if (session) env.write_console("session", session);
            at_console(id ? std::optional(user(*id)) : std::nullopt);
        };
        auto& system = *env.system_;
        switch (meanwhile) {
            case Meanwhile::Nothing:
                break;
            case Meanwhile::BComesAsTheBridgeStarts:
                // Reported: the loop empties the host state for B before the pairing goes on.
                options.start_bridge = [this, console_to](std::filesystem::path, WorkerPipeCounter,
                                                          rt::WatchReceiver<uint64_t>, WorkerLaunchGate gate) {
                    auto bridge = env.start_bridge(bridge_limits, std::move(gate));
                    console_to("2", "B");
                    EXPECT_TRUE(session_change());
                    return bridge;
                };
                break;
            case Meanwhile::BComesAsALaterWorkerStarts:
                system.on_spawn = [console_to](size_t workers) {
                    if (workers == 2) console_to("2", "B");
                };
                break;
            case Meanwhile::BLogsOnAsALaterWorkerStarts:
                system.on_spawn = [console_to](size_t workers) {
                    if (workers == 2) console_to(nullptr, "B");
                };
                break;
            case Meanwhile::ALaterWorkerStartsInBsSession:
                system.before_spawn = [console_to](size_t launch) {
                    if (launch == 2) console_to("2", "B");
                };
                system.on_spawn = [console_to](size_t workers) {
                    if (workers == 2) console_to("3", std::nullopt);
                };
                break;
            // The next look is the gate's, once the worker has connected.
            case Meanwhile::TheLogOnScreenComesAsTheGateLooks:
                system.before_spawn = [this, console_to](size_t launch) {
                    if (launch != 2) return;
                    console_to("2", "B");
                    at_next_look([console_to]() -> std::optional<ConsoleUserSeen> {
                        console_to("3", std::nullopt);
                        return std::nullopt;
                    });
                };
                break;
            case Meanwhile::BsSessionReturnsAsTheGateAnswers:
                system.before_spawn = [console_to](size_t launch) {
                    if (launch == 2) console_to("2", "B");
                };
                system.on_spawn = [this, console_to](size_t workers) {
                    if (workers != 2) return;
                    console_to("3", std::nullopt);
                    at_next_look([console_to]() -> std::optional<ConsoleUserSeen> {
                        console_to("2", "B");
                        return std::nullopt;  // as it was when looked at
                    });
                };
                break;
        }
    }
    // Waits for the launches in turn, each for as long as a step of another
    // program may take, until a worker launched after the first `from`
    // serves a desktop request or more than `launches` have come: the place
    // among the launches (0: the first) of the first of those workers to
    // serve, or none.
    std::optional<size_t> first_to_serve(size_t from, size_t launches) {
        std::optional<size_t> first;
        for (size_t seen = env.system_->pids().size();;) {
            const test::Step step(fmt::format("the wait for a serving worker or launch {}", seen + 1),
                                  test::WAIT_LIMIT + 10s);
            size_t now = seen;
            const bool moved = eventually([&] {
                const auto launched = env.system_->pids();
                now = launched.size();
                for (const uint32_t pid : env.servers()) {
                    const auto at = std::find(launched.begin(), launched.end(), pid);
                    if (at != launched.end() && static_cast<size_t>(at - launched.begin()) >= from) {
                        first = static_cast<size_t>(at - launched.begin());
                        return true;
                    }
                }
                return now != seen;
            }, test::WAIT_LIMIT);
            if (first || !moved || now > launches) return first;
            seen = now;
        }
    }
    // The viewer, with the password it was given, is turned away.
    bool viewer_turned_away() {
        viewer.start(config_for(relay), host_id, status().temp_password);
        return eventually([&] {
            std::lock_guard lk(viewer.ui().mu);
            return viewer.ui().connect_status.kind == ConnectStatus::Kind::ConnectFailed && !viewer.ui().viewer;
        }, 20s);
    }
};

TEST_P(ServiceLoopFollowing, ASessionEndsOnlyForAnotherUserThanItFollows) {
    const ConsoleSequence& seq = GetParam();
    arrange(seq.meanwhile);
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(console_goes(seq.before));
    if (seq.meanwhile == Meanwhile::BComesAsTheBridgeStarts) {
        // B's coming renewed the password the viewer has.
        EXPECT_TRUE(viewer_turned_away());
        EXPECT_TRUE(eventually([&] { return !status().active_viewer; }, 20s));
    } else {
        ASSERT_TRUE(connect_viewer());
        if (seq.meanwhile != Meanwhile::Nothing) env.write_console("input-desktop", "WinSta0\\Winlogon");
        ASSERT_TRUE(console_goes(seq.during));
        expect_session(seq.kept);
    }
    // Every row that ends the session ends it for B, whose folder is the one shown.
    if (!seq.kept) {
        EXPECT_EQ(status().host_download_dir, received_dir_for(profile_of("B"), data.path()).string());
    }
    if (seq.meanwhile != Meanwhile::Nothing && seq.meanwhile != Meanwhile::BComesAsTheBridgeStarts) {
        ASSERT_TRUE(eventually([&] { return env.system_->pids().size() >= 2; }));
        if (seq.kept) {
            // The gate's answers decide which worker serves first after the
            // one started in B's session, however long each launch takes:
            // the next one.
            const auto first = first_to_serve(1, 3);
            ASSERT_TRUE(first) << "no worker after the one started in B's session serves";
            EXPECT_EQ(*first, 2u) << "the first worker to serve after the console changed";
        }
        EXPECT_FALSE(env.served(env.system_->pids()[1])) << "the worker started while the console changed served";
    }
}

const std::optional<std::string> LOG_ON_SCREEN;

INSTANTIATE_TEST_SUITE_P(
    Sequences, ServiceLoopFollowing,
    ::testing::Values(ConsoleSequence{"begun at the log-on screen after A, A again", {"A", LOG_ON_SCREEN}, {"A"}, true},
                      ConsoleSequence{"begun at the log-on screen after A, then B", {"A", LOG_ON_SCREEN}, {"B"}, false},
                      ConsoleSequence{"begun with A, the log-on screen, A again", {"A"}, {LOG_ON_SCREEN, "A"}, true},
                      ConsoleSequence{"begun with A, the log-on screen, then B", {"A"}, {LOG_ON_SCREEN, "B"}, false},
                      ConsoleSequence{"nobody seen since the start, then A", {}, {"A"}, true},
                      ConsoleSequence{"begun with A, B comes as the worker bridge starts", {"A"}, {}, false,
                                      Meanwhile::BComesAsTheBridgeStarts},
                      ConsoleSequence{"begun with A, B comes in another session as a later worker starts", {"A"}, {},
                                      false, Meanwhile::BComesAsALaterWorkerStarts},
                      ConsoleSequence{"begun at the log-on screen after A, B logs on there as a later worker starts",
                                      {"A", LOG_ON_SCREEN}, {}, false, Meanwhile::BLogsOnAsALaterWorkerStarts},
                      ConsoleSequence{"begun with A, a later worker starts in B's session, then the log-on screen",
                                      {"A"}, {}, true, Meanwhile::ALaterWorkerStartsInBsSession},
                      ConsoleSequence{"begun with A, a later worker starts in B's session, the log-on screen comes "
                                      "in another as the gate looks",
                                      {"A"}, {}, true, Meanwhile::TheLogOnScreenComesAsTheGateLooks},
                      ConsoleSequence{"begun with A, a later worker starts in B's session, the log-on screen comes "
                                      "in another, B's again once the gate has answered",
                                      {"A"}, {}, false, Meanwhile::BsSessionReturnsAsTheGateAnswers}),
    [](const auto& info) { return std::to_string(info.index); });

// Another user at the console ends the session before any worker serves the
// newcomer's desktop: the worker of the old console session is retired and
// none is launched in the new one, so no frame of it and no input into it
// crosses to the viewer, even before the system reports the session change.
TEST_F(ServiceLoopWithWorker, NoWorkerServesTheDesktopOfAnotherUserAtTheConsole) {
    at_console(user("A"));
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(connect_viewer());
    ASSERT_EQ(env.system_->pids().size(), 1u);

    at_console(user("B"));
    env.write_console("session", "2");
    expect_session(false);
    EXPECT_EQ(env.system_->pids().size(), 1u) << "a worker was launched in the new user's console session";
    for (const auto& line : env.input_log()) EXPECT_EQ(line, "release all");
}

// The window of a user who comes to the console is answered only after the
// loop has looked there: the previous user's transfers and received-files
// folder are gone from the first status it gets, as is the password the
// previous user saw, even before the system reports the session change.
TEST_F(ServiceLoopWithWorker, TheNextUsersWindowSeesNothingOfThePreviousUsersSession) {
    test::TempDir profile_a, profile_b;
    const std::string me = "uid:" + std::to_string(::getuid());  // what the pipe identifies this process as
    ConsoleUserSeen a{"A", profile_a.path(), [](const std::function<void()>& step) -> Result<void, IoError> {
                          step();
                          return Ok{};
                      }};
    at_console(a);
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(connect_viewer());
    test::TempDir outbox;
    test::write_file(outbox / "a-secret.txt", "A's");
    EXPECT_EQ(viewer.send_file_and_wait(outbox / "a-secret.txt"), "Completed");
    viewer.disconnect();
    ASSERT_TRUE(eventually([&] { return !status().active_viewer; }, 20s));
    const IpcHostStatus seen_by_a = status();
    ASSERT_EQ(seen_by_a.host_transfers.size(), 1u);
    ASSERT_EQ(seen_by_a.host_download_dir, received_dir_for(profile_a.path(), data.path()).string());

    at_console(ConsoleUserSeen{me, profile_b.path(), {}});
    rt::Runtime client(1);
    auto connected =
        test::block_on_within(client, connect_pipe_client(options.ipc.pipe_name, test::PATIENT_PIPE_CONNECT),
                              "the connection to the pipe");
    ASSERT_TRUE(connected);
    auto asked = test::block_on_within(client, request_status(*connected), "the status");
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->host_transfers.empty());
    EXPECT_EQ(asked->host_download_dir, received_dir_for(profile_b.path(), data.path()).string());
    EXPECT_NE(asked->temp_password, seen_by_a.temp_password);
}

// A pairing whose user leaves the console before its viewer is admitted
// shows the next user neither its viewer nor a prompt to approve it, and
// ends unadmitted: when the user leaves as the pairing's worker has started,
// its viewer is not even challenged; once the viewer has the challenge, its
// request for approval is never shown; while the prompt shows, the prompt
// goes at once and the pairing ends then, without the limits of the wait for
// approval or of the ending.
enum class LeavesWhen { AsTheWorkerStarted, BeforeTheViewerAsks, WhileThePromptShows };

const char* moment_name(LeavesWhen when) {
    switch (when) {
        case LeavesWhen::AsTheWorkerStarted:
            return "AsTheWorkerStarted";
        case LeavesWhen::BeforeTheViewerAsks:
            return "BeforeTheViewerAsks";
        case LeavesWhen::WhileThePromptShows:
            return "WhileThePromptShows";
    }
    return "";
}

void PrintTo(LeavesWhen when, std::ostream* out) { *out << moment_name(when); }

struct ServiceLoopUserLeaves : ServiceLoopWithWorker, ::testing::WithParamInterface<LeavesWhen> {
    // B comes to the console; once the loop has acted on it, B's window sees
    // nothing of A's pairing.
    void b_comes() {
        at_console(user("B"));
        EXPECT_TRUE(session_change());
        const IpcHostStatus seen = status();
        EXPECT_FALSE(seen.active_viewer);
        EXPECT_FALSE(seen.pending_approval);
    }
    // Requests for approval ever published.
    uint64_t prompts_shown() {
        return state->with_lock([](HostStateFields& f) { return f.next_request_id - 1; });
    }
};

TEST_P(ServiceLoopUserLeaves, APairingWhoseUserLeftShowsNoPromptAndEndsUnadmitted) {
    const LeavesWhen when = GetParam();
    options.approval_timeout = 1h;
    options.user_change_end_limit = 1h;
    at_console(user("A"));
    if (when == LeavesWhen::AsTheWorkerStarted) {
        options.start_bridge = [this](std::filesystem::path, WorkerPipeCounter, rt::WatchReceiver<uint64_t>,
                                      WorkerLaunchGate gate) {
            auto bridge = env.start_bridge(bridge_limits, std::move(gate));
            b_comes();
            return bridge;
        };
    }
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    const Identity asker_id = new_identity();
    auto registered =
        test::block_on_within(runtime, connect_and_register(config_for(relay), asker_id.clone()), "the registration");
    ASSERT_TRUE(registered);
    auto paired = test::block_on_within(runtime, request_pairing(*registered, host_id), "the pairing");
    ASSERT_TRUE(paired);
    test::ScriptedViewer asker(make_session_link(std::move(*registered), *paired), asker_id);
    const auto refused = test::block_on_within(runtime, asker.handshake(identity.public_key()), "the handshake");
    ASSERT_FALSE(refused) << *refused;

    const test::Received challenge = test::block_on_within(runtime, asker.recv(), "the challenge");
    std::optional<IpcApprovalPrompt> shown;
    if (when == LeavesWhen::AsTheWorkerStarted) {
        EXPECT_TRUE(challenge.error) << "challenged after its user left: " << challenge.describe();
    } else {
        ASSERT_TRUE(challenge.as<msg::AuthChallenge>()) << challenge.describe();
        if (when == LeavesWhen::BeforeTheViewerAsks) b_comes();
        const SessionMessage ask = msg::AuthResponse{auth::RequestApproval{}};
        ASSERT_TRUE(test::block_on_within(runtime, asker.send(ask), "the request for approval"));
        if (when == LeavesWhen::WhileThePromptShows) {
            ASSERT_TRUE(eventually([&] { return status().pending_approval.has_value(); }));
            EXPECT_EQ(status().viewer_admitted, false);  // asking is not being let in
            shown = status().pending_approval;
            b_comes();
        }
        const test::Received answer = test::block_on_within(runtime, asker.recv(), "the host's answer");
        EXPECT_TRUE(answer.error) << "answered after its user left: " << answer.describe();
    }
    EXPECT_EQ(prompts_shown(), shown ? 1u : 0u);
    EXPECT_FALSE(status().pending_approval);
    EXPECT_FALSE(status().active_viewer);
    if (shown) {
        // B's Allow for the prompt B came too late to see admits nobody.
        asio::io_context io;
        const ipc_request::RespondApproval allow{shown->request_id, ApprovalDecision::AcceptFullControl};
        EXPECT_NE(handle_host_request(state, allow, io.get_executor()), (IpcResponse{ipc_response::Ok{}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, ServiceLoopUserLeaves,
                         ::testing::Values(LeavesWhen::AsTheWorkerStarted, LeavesWhen::BeforeTheViewerAsks,
                                           LeavesWhen::WhileThePromptShows),
                         [](const auto& info) { return std::string(moment_name(info.param)); });

// The pairing's worker bridge ends with the loop, also while a thread of
// the session still waits in it for a capture that the worker holds up for
// longer than any test runs.
TEST_F(ServiceLoopWithWorker, AStopDuringASessionDropsItWithoutAClosingMessage) {
    bridge_limits.exchange = 1h;
    start(config_for(relay));
    ASSERT_TRUE(eventually([&] { return registered_now(relay, host_id); }));
    ASSERT_TRUE(connect_viewer());
    env.script("hang", true);
    ASSERT_TRUE(env.capture_held());
    stop();
    EXPECT_TRUE(ended());
    EXPECT_EQ(env.system_.use_count(), 1);  // nothing of the bridge is left
    EXPECT_FALSE(status().active_viewer);
    for (const auto& m : relay.received_from(host_id)) {
        EXPECT_FALSE(std::holds_alternative<relay::PairClosed>(m)) << relay_message_debug(m);
    }
    env.script("hang", false);
}

#endif

// The whole body in this process, stopped through its event channel: its
// pipe answers, and its peer ID lasts only with a data folder whose
// identity file can be read.
TEST(ServiceBody, RunsUntilStoppedAndKeepsItsPeerIdOnlyWithADataFolder) {
    test::TestRelay relay;
    test::TempDir program_data;
    test::TempDir unreadable;
    std::filesystem::create_directories(unreadable / "norva" / "identity.json");  // cannot be read as a file
    const auto run_once = [&](const test::TempDir* data) -> std::optional<IpcHostStatus> {
        test::ScopedProgramDataFolder program_data_env(data ? std::optional(data->path().string()) : std::nullopt);
        ServiceBodyOptions options;
        options.loop.ipc.pipe_name = test::unique_pipe_name("norva-body");
        auto [events_tx, events] = service_events_new();
        std::promise<Result<void, PlatformError>> result;
        std::thread body([&, events = std::move(events)]() mutable {
            result.set_value(service_main_body(config_for(relay), std::move(events), options));
        });
        rt::Runtime client(1);
        std::optional<IpcHostStatus> seen;
        eventually([&] {
            seen = test::registered_status(client, connect_pipe_client(options.loop.ipc.pipe_name));
            return seen.has_value();
        });
        (void)events_tx.send_blocking(ServiceStop{});
        auto ended = result.get_future();
        if (ended.wait_for(20s) != std::future_status::ready) {
            test::end_stuck_program("the service's body did not end within 20 s of its stop");
        }
        body.join();
        EXPECT_TRUE(ended.get());
        return seen;
    };
    const auto first = run_once(&program_data), second = run_once(&program_data), unsaved = run_once(nullptr);
    const auto unread = run_once(&unreadable);
    ASSERT_TRUE(first && second && unsaved && unread);
    EXPECT_FALSE(first->temp_password.empty());
    EXPECT_EQ(first->peer_id, second->peer_id);
    EXPECT_NE(first->peer_id, unsaved->peer_id);
    EXPECT_NE(first->peer_id, unread->peer_id);
    EXPECT_TRUE(std::filesystem::exists(program_data / "norva" / "identity.json"));
    EXPECT_TRUE(std::filesystem::is_directory(unreadable / "norva" / "identity.json"));
}

TEST(ServiceBody, ConfigUpdatesFailOnceTheLoopHasEnded) {
    auto [tx, rx] = config_watch_new(RelayConfig{});
    RelayConfig next;
    next.server = "relay.example:443";
    EXPECT_TRUE(apply_service_config_update(tx, next));
    EXPECT_EQ(rx.get(), next);
    { auto gone = std::move(rx); }
    auto refused = apply_service_config_update(tx, next);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "failed to apply service config update: channel closed");
}

TEST(ServiceBody, TheRuntimeShutdownDoesNotWaitForeverForBlockingWork) {
    auto runtime = std::make_unique<rt::Runtime>(2);
    std::promise<void> started, release;
    auto released = release.get_future().share();
    auto stuck = [](std::promise<void>* started, std::shared_future<void> released) -> asio::awaitable<void> {
        co_await rt::run_blocking([&] {
            started->set_value();
            released.wait();
        });
    };
    (void)runtime->spawn(stuck(&started, released));
    started.get_future().wait();
    EXPECT_FALSE(shutdown_runtime_within(std::move(runtime), 50ms));
    release.set_value();
    EXPECT_TRUE(shutdown_runtime_within(std::make_unique<rt::Runtime>(1), 10s));
}

}  // namespace
}  // namespace norva
