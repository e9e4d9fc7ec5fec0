// The host side of a session against a scripted viewer: handshake,
// authentication, the running session's message table and every way a
// session ends.
#include <gtest/gtest.h>

#include "host_session_fixture.hpp"
#include "proto/password.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::fake_monitor;
using test::HostSessionFixture;
using test::Received;
using test::ScriptedViewer;

// Adds nothing to HostSessionFixture, so these cases use its shared config, limiter, identities
// and helpers under their own suite name.
struct HostHandshake : HostSessionFixture {};

// Every refusal of the handshake: the viewer hears nothing, the limiter is
// untouched. The wait is short only where nothing comes: a first message
// is never late, however slow the machine.
TEST_F(HostHandshake, RefusalsSendNothing) {
    // A fresh identity that no relay registration names, so putting its key in a HandshakeInit
    // makes the key check fail.
    const Identity stranger = test::new_identity();
    struct Case {
        const char* name;
        std::function<Bytes(ScriptedViewer&)> first;  // nullopt-like: empty means send nothing
        std::string expected;
    };
    // The encoding result is unwrapped with *, so every message a case builds must encode.
    auto encoded = [](const SessionMessage& m) { return *encode_session_message(m); };
    // A well-formed message that is not HandshakeInit; its debug text is part of the expected
    // error, so the host must quote what it got.
    const SessionMessage not_init = msg::SessionPing{5};
    const std::vector<Case> cases = {
        {"another message first", [&](ScriptedViewer&) { return encoded(not_init); },
         "handshake failed: expected HandshakeInit, got " + session_message_debug(not_init)},
        {"version 2",
         [&](ScriptedViewer& v) {
             // Starts from a valid init and changes only the version, so version 2 is the only
             // reason left for the refusal.
             auto init = v.make_init();
             init.protocol_version = 2;
             return encoded(init);
         },
         "protocol error: " + display(ProtocolError::unsupported_version(2))},
        {"key other than the relay's",
         [&](ScriptedViewer& v) {
             auto init = v.make_init();
             // Only the Ed25519 key is swapped, so the message is well formed but no longer
             // matches the key the relay registered for this peer.
             init.viewer_ed25519_pubkey = stranger.public_key();
             return encoded(init);
         },
         "handshake failed: viewer Ed25519 key does not match relay-registered peer key"},
        {"undecodable", [](ScriptedViewer&) { return Bytes{0xFF, 0x01}; }, ""},
        {"nothing at all", [](ScriptedViewer&) { return Bytes{}; },
         "handshake failed: timed out waiting for HandshakeInit"},
    };
    // The limiter comes from the fixture and is not replaced between cases, so the checks at the
    // end also show that no earlier case left a failure behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [host, viewer_link] = direct_links();
        ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
        const Bytes first = c.first(viewer);
        // Set before the host starts. With nothing to send, the timeout is the expected result and
        // 200 ms keeps it short; otherwise the long limit keeps a slow machine from turning a sent
        // message into a timeout.
        config.limits.handshake_wait = first.empty() ? 200ms : test::WAIT_LIMIT;
        auto task = start_host(std::move(host));
        // An empty first message means the viewer stays silent until the handshake wait runs out.
        if (!first.empty()) {
            ASSERT_TRUE(run(viewer.send_raw(first)));
        }
        auto result = outcome(task);
        ASSERT_FALSE(result);
        // The two undecodable bytes have no fixed error text, so only the Protocol kind is
        // checked; the display text is printed if it fails.
        if (c.expected.empty()) {
            EXPECT_EQ(result.error().kind(), SessionError::Kind::Protocol) << display(result.error());
        } else {
            EXPECT_EQ(display(result.error()), c.expected);
        }
        // A receive that ends in an error instead of a message shows that the host sent nothing
        // before it ended.
        Received r = run(viewer.recv_plain(5s));
        EXPECT_TRUE(r.error) << r.describe();
        // No tracked peer and a passing check mean the handshake refusal was not recorded as a
        // failed attempt.
        EXPECT_EQ(limiter->tracked_peers(), 0u);
        EXPECT_FALSE(rate_limit_check(*limiter, viewer_peer()));
    }
}

// Adds nothing to HostSessionFixture; these tests swap its auth settings, approval handler,
// limiter, end signal and desktop per case.
struct HostAuth : HostSessionFixture {};

// Each way to authenticate and each refusal, with what the challenge offered.
TEST_F(HostAuth, PathsAndRefusals) {
    // Hashed once and kept for all cases; the * assumes hashing succeeds.
    static const std::string unattended = *hash_new_password("correct horse");
    using Method = std::function<AuthMethod(const msg::AuthChallenge&)>;
    // Builds a viewer answer that proves the raw temporary password against the nonce of whichever
    // challenge arrives.
    auto temp_proof = [](std::string pw) -> Method {
        return [pw](const msg::AuthChallenge& c) { return AuthMethod(auth::TempPasswordProof{auth_proof(pw, c.challenge)}); };
    };
    auto unattended_proof = [](std::string pw) -> Method {
        return [pw](const msg::AuthChallenge& c) {
            // As a viewer does: the typed password through the offered prefix.
            std::string key = c.unattended_phc_prefix ? *hash_with_phc_prefix(pw, *c.unattended_phc_prefix) : pw;
            return AuthMethod(auth::UnattendedPasswordProof{auth_proof(key, c.challenge)});
        };
    };
    // Asks for approval and ignores the challenge, so the handler's answer decides the outcome.
    const Method ask = [](const msg::AuthChallenge&) { return AuthMethod(auth::RequestApproval{}); };
    // temp, hash and allow_approval become the host's HostAuthSettings; handler says whether one
    // is installed; approval_answer is what it replies; the offers_ fields are the flags expected
    // in the challenge.
    struct Case {
        const char* name;
        std::optional<std::string> temp;
        std::optional<std::string> hash;
        bool allow_approval;
        bool handler;
        std::optional<AccessMode> approval_answer;
        Method method;
        std::optional<AccessMode> admitted;  // else refused with `reason`
        std::string reason;
        bool offers_temp, offers_unattended, offers_approval;
    };
    using AM = AccessMode;
    // Cases in this table show that an empty temporary password or a whitespace-only hash
    // withdraws that offer from the challenge. A disallowed or missing handler withdraws approval.
    // An unattended proof built from the temporary password admits on a host that has both.
    const std::vector<Case> cases = {
        {"temporary password", "tmpPass9", {}, true, true, {}, temp_proof("tmpPass9"), AM::FullControl, "", true, false, true},
        {"wrong temporary password", "tmpPass9", {}, true, true, {}, temp_proof("tmpPass8"), {}, "invalid temporary password", true, false, true},
        {"temporary password empty", "", {}, true, true, {}, temp_proof(""), {}, "temporary password authentication is disabled", false, false, true},
        {"unattended password", {}, unattended, true, true, {}, unattended_proof("correct horse"), AM::FullControl, "", false, true, true},
        {"wrong unattended password", {}, unattended, true, true, {}, unattended_proof("wrong horse"), {}, "invalid unattended password", false, true, true},
        {"blank unattended hash", {}, " \t ", true, true, {}, unattended_proof(" \t "), {}, "unattended password authentication is not configured", false, false, true},
        {"temporary password on a host with both", "tmpPass9", unattended, true, true, {}, unattended_proof("tmpPass9"), AM::FullControl, "", true, true, true},
        {"neither password on a host with both", "tmpPass9", unattended, true, true, {}, unattended_proof("tmpPass8"), {}, "invalid unattended password", true, true, true},
        {"approval, full control", {}, {}, true, true, AM::FullControl, ask, AM::FullControl, "", false, false, true},
        {"approval, view only", {}, {}, true, true, AM::ViewOnly, ask, AM::ViewOnly, "", false, false, true},
        {"approval rejected or unanswered", {}, {}, true, true, {}, ask, {}, "access request rejected by host", false, false, true},
        {"approval not allowed", {}, {}, false, true, AM::FullControl, ask, {}, "interactive approval is disabled", false, false, false},
        {"no approval handler", {}, {}, true, false, {}, ask, {}, "no interactive approval handler available", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole auth configuration before the host starts, so no setting carries over
        // from the previous case.
        auth = HostAuthSettings{c.temp, c.hash, c.allow_approval};
        // The scripted handler replies with approval_answer; an empty answer yields the rejection
        // case's reason.
        auto scripted = std::make_shared<test::ScriptedApproval>(c.approval_answer);
        // With no handler the host gets nullptr, yet scripted still exists, so its asked() list
        // can be read safely.
        approval = c.handler ? std::shared_ptr<ApprovalHandler>(scripted) : nullptr;
        // A fresh limiter with one failure already recorded, so a success can be seen to clear it
        // and a refusal to add to it.
        limiter = std::make_shared<AuthRateLimiter>();
        rate_limit_record_failure(*limiter, viewer_peer());  // an earlier failure, cleared by a success

        auto [host, viewer_link] = direct_links();
        ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
        auto task = start_host(std::move(host));
        // answer gives back the challenge it replied to, so the offered flags can be checked after
        // the proof is sent.
        auto challenge = answer(viewer, c.method);
        ASSERT_TRUE(challenge);
        EXPECT_EQ(challenge->allows_temp_password, c.offers_temp);
        EXPECT_EQ(challenge->allows_unattended_password, c.offers_unattended);
        // The PHC prefix comes with the challenge exactly when the unattended password is offered,
        // because the viewer needs it to hash what the user typed.
        EXPECT_EQ(challenge->unattended_phc_prefix.has_value(), c.offers_unattended);
        EXPECT_EQ(challenge->allows_interactive_approval, c.offers_approval);

        Received r = run(viewer.recv());
        if (c.admitted) {
            const auto* ok = r.as<msg::AuthOk>();
            ASSERT_TRUE(ok) << r.describe();
            EXPECT_EQ(ok->access_mode, *c.admitted);
            // AuthOk carries the fake desktop's monitor list unchanged.
            EXPECT_EQ(ok->monitors, desk->monitors);
            // Zero tracked peers shows that the success cleared the failure recorded before the
            // host started.
            EXPECT_EQ(limiter->tracked_peers(), 0u);
            // A viewer Disconnect after admission must end the host task with success, not an
            // error.
            ASSERT_TRUE(run(viewer.send(msg::Disconnect{"user disconnected"})));
            auto result = outcome(task);
            EXPECT_TRUE(result) << display(result.error());
        } else {
            const auto* rejected = r.as<msg::AuthRejected>();
            ASSERT_TRUE(rejected) << r.describe();
            EXPECT_EQ(rejected->reason, c.reason);
            auto result = outcome(task);
            ASSERT_FALSE(result);
            EXPECT_EQ(display(result.error()), "authentication rejected: " + c.reason);
            // Counted once, on top of the earlier failure.
            for (int i = 0; i < 3; ++i) rate_limit_record_failure(*limiter, viewer_peer());
            // With the earlier failure and three more recorded here, the check now reports the
            // peer locked out.
            EXPECT_TRUE(rate_limit_check(*limiter, viewer_peer()));
        }
        // Runs the case's method on a default challenge just to learn which AuthMethod alternative
        // it produces.
        const bool asks = std::holds_alternative<auth::RequestApproval>(c.method(msg::AuthChallenge{}));
        // The handler is consulted only when approval is both allowed and installed; it is then
        // asked exactly once, with the viewer's peer and public key.
        if (asks && c.handler && c.allow_approval) {
            const auto asked = scripted->asked();
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].first, viewer_peer());
            EXPECT_EQ(asked[0].second, viewer_identity.public_key());
        }
    }
}

// What else may come instead of a proof, a stored hash that is no hash, and
// the host's own end before the answer is decided: the viewer is not even
// challenged when asked to end by then, and a request for approval that is
// refused as the host ends (its prompt withdrawn) ends the session with the
// host's reason, neither sent as a refusal nor counted as a failed attempt.
// The wait is short only where nothing comes: an answer is never late,
// however slow the machine.
TEST_F(HostAuth, OtherAnswersAndBrokenSettings) {
    // A valid message sent where AuthResponse is expected; its debug text is part of the expected
    // error.
    const SessionMessage ping = msg::SessionPing{1};
    const SessionMessage ask = msg::AuthResponse{auth::RequestApproval{}};
    // BeforeTheChallenge asks the host to end before it starts. WhileAsked asks from inside the
    // approval prompt.
    enum class Ends { No, BeforeTheChallenge, WhileAsked };
    struct Case {
        const char* name;
        std::optional<SessionMessage> instead;  // none: send nothing
        std::optional<std::string> hash;
        std::string expected;
        bool challenge_sent;
        Ends ends = Ends::No;
    };
    // The unparsable hash fails while the challenge is being built, so none is sent; its expected
    // text is whatever phc_prefix_from_hash reports for that string.
    const std::vector<Case> cases = {
        {"Disconnect", SessionMessage(msg::Disconnect{"changed my mind"}), {}, "session closed: changed my mind", true},
        {"another message", ping, {}, "handshake failed: expected AuthResponse, got " + session_message_debug(ping), true},
        {"nothing", {}, {}, "handshake failed: timed out waiting for AuthResponse", true},
        {"stored hash unparsable", {}, "not a phc string",
         "protocol error: " + display(phc_prefix_from_hash("not a phc string").error()), false},
        {"asked to end before the challenge", {}, {}, "session closed: the console changed", false,
         Ends::BeforeTheChallenge},
        {"asked to end while the approval is asked", ask, {}, "session closed: the console changed", true,
         Ends::WhileAsked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the unattended hash changes per case; the rest of the auth settings come from the
        // fixture.
        auth.unattended_password_hash = c.hash;
        // 200 ms only where the viewer sends nothing, since the timeout is then the expected end.
        config.limits.auth_wait = c.instead ? test::WAIT_LIMIT : 200ms;
        // A fresh end signal per case, so a request made in one case cannot end the next.
        end = std::make_shared<HostSessionEnd>();
        if (c.ends == Ends::BeforeTheChallenge) end->request("the console changed");
        // Answers nothing, as a withdrawn prompt does.
        auto scripted = std::make_shared<test::ScriptedApproval>(std::nullopt);
        // The hook captures this and reads end when it runs, so it signals this case's end object
        // from inside the prompt.
        if (c.ends == Ends::WhileAsked) scripted->while_asked = [this] { end->request("the console changed"); };
        approval = scripted;
        auto [host, viewer_link] = direct_links();
        ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
        auto task = start_host(std::move(host));
        // handshake yields an error only on failure, so a false result means the viewer completed
        // it.
        ASSERT_FALSE(run(viewer.handshake(host_identity.public_key())));
        Received r = run(viewer.recv(5s));
        EXPECT_EQ(r.as<msg::AuthChallenge>() != nullptr, c.challenge_sent) << r.describe();
        if (c.instead) {
            ASSERT_TRUE(run(viewer.send(*c.instead)));
        }
        auto result = outcome(task);
        ASSERT_FALSE(result);
        EXPECT_EQ(display(result.error()), c.expected);
        // None of these ends, including the timeout and the off-protocol message, is recorded as a
        // failed attempt.
        EXPECT_EQ(limiter->tracked_peers(), 0u);
        // Only the WhileAsked case reaches the handler; Disconnect, silence and the others end
        // before any prompt.
        EXPECT_EQ(scripted->asked().size(), c.ends == Ends::WhileAsked ? 1u : 0u);
        if (c.ends != Ends::No) {
            // After an end requested by the host, the viewer gets no refusal or other message,
            // only a closed or timed-out receive.
            Received r = run(viewer.recv(5s));
            EXPECT_TRUE(r.error) << "sent as the host ended: " << r.describe();
        }
    }
}

// A locked-out viewer is told how long to wait, in whole seconds but at
// least 1, sealed after a full handshake; this refusal is not counted.
TEST_F(HostAuth, RateLimitedViewerIsToldWhenToRetry) {
    // The limiter reads time through this lambda under clock_mu, so the test can move the clock
    // while the host may be reading it.
    auto now = std::chrono::steady_clock::now();
    std::mutex clock_mu;
    limiter = std::make_shared<AuthRateLimiter>([&] {
        std::lock_guard lk(clock_mu);
        return now;
    });
    // Records PER_PEER_LIMIT failures at the starting time, which locks the peer out.
    for (uint32_t i = 0; i < AuthRateLimiter::PER_PEER_LIMIT; ++i) rate_limit_record_failure(*limiter, viewer_peer());
    // At 600 ms in, 29 whole seconds remain. At 29.7 s in, less than a second remains and the
    // minimum of 1 applies.
    for (const auto& [elapsed, text] : std::vector<std::pair<std::chrono::milliseconds, std::string>>{
             {600ms, "too many failed attempts; retry in 29s"}, {29700ms, "too many failed attempts; retry in 1s"}}) {
        SCOPED_TRACE(text);
        {
            std::lock_guard lk(clock_mu);
            now += elapsed;
        }
        auto [host, viewer_link] = direct_links();
        ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
        auto task = start_host(std::move(host));
        // The refusal arrives only after a completed handshake, so it is sent sealed like any
        // other reply.
        ASSERT_FALSE(run(viewer.handshake(host_identity.public_key())));
        Received r = run(viewer.recv());
        const auto* rejected = r.as<msg::AuthRejected>();
        ASSERT_TRUE(rejected) << r.describe();
        EXPECT_EQ(rejected->reason, text);
        auto result = outcome(task);
        ASSERT_FALSE(result);
        // The host's own error names the rate limit, while the viewer's reason gives the wait.
        EXPECT_EQ(display(result.error()), "authentication rejected: peer temporarily rate-limited");
        std::lock_guard lk(clock_mu);
        now -= elapsed;  // both cases measured from the lock's start
    }
}

// Listing the monitors after a successful authentication.
TEST_F(HostAuth, MonitorListingDecidesAuthOkAndTheSelection) {
    // Each case sets the fake desktop's monitor list or listing error, and whether the host is
    // asked to end while the viewer answers.
    struct Case {
        const char* name;
        std::vector<MonitorInfo> monitors;
        std::optional<PlatformError> error;
        std::string expected;     // error text; empty: admitted
        uint32_t first_frame_of;  // admitted: the monitor of the first frame
        bool asked_to_end = false;  // by the host, as the viewer answers
    };
    // An empty list is reported as a capture error. With several primaries the first one, id 1, is
    // chosen; with no primary the first listed, id 5, is.
    const std::vector<Case> cases = {
        {"no monitor", {}, {}, "platform error: " + display(PlatformError::capture("host reported zero active monitors")), 0},
        {"listing fails", {fake_monitor(0, 64, 64, true)}, PlatformError::capture("no screen"),
         "platform error: " + display(PlatformError::capture("no screen")), 0},
        {"first of several primaries",
         {fake_monitor(0, 64, 64, false), fake_monitor(1, 64, 64, true, 64), fake_monitor(2, 64, 64, true, 128)}, {}, "", 1},
        {"no primary", {fake_monitor(5, 64, 64, false), fake_monitor(6, 64, 64, false, 64)}, {}, "", 5},
        {"asked to end by the host", {fake_monitor(0, 64, 64, true)}, {}, "session closed: the console changed", 0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh end signal, desktop and limiter per case; the single recorded failure lets the
        // refusal cases show that authentication itself succeeded.
        end = std::make_shared<HostSessionEnd>();
        desk = std::make_shared<test::FakeDesktopState>();
        desk->monitors = c.monitors;
        desk->list_error = c.error;
        limiter = std::make_shared<AuthRateLimiter>();
        rate_limit_record_failure(*limiter, viewer_peer());
        auto [host, viewer_link] = direct_links();
        ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
        auto task = start_host(std::move(host));
        if (c.expected.empty()) {
            ASSERT_TRUE(admit(viewer));
            // recv_until skips any earlier messages, such as AuthOk, until the first VideoFrame,
            // whose monitor shows which one was selected.
            auto frame = run(viewer.recv_until<msg::VideoFrame>());
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->monitor_id, c.first_frame_of);
            ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
            EXPECT_TRUE(outcome(task));
        } else {
            // Proves the fixture's temporary password, so authentication succeeds and only the
            // listing or the end request can stop the session. The request is made while
            // answering, before the host lists monitors.
            ASSERT_TRUE(answer(viewer, [&](const msg::AuthChallenge& ch) {
                if (c.asked_to_end) end->request("the console changed");
                return AuthMethod(auth::TempPasswordProof{auth_proof(*auth.temp_password, ch.challenge)});
            }));
            auto result = outcome(task);
            ASSERT_FALSE(result);
            EXPECT_EQ(display(result.error()), c.expected);
            Received r = run(viewer.recv(5s));
            EXPECT_TRUE(r.error) << "sent after a failed listing: " << r.describe();
            EXPECT_EQ(limiter->tracked_peers(), 0u);  // the success was counted
        }
    }
}

}  // namespace
}  // namespace norva
