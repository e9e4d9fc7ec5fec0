/*
 * Tests the viewer's side of a connection: how an AuthIntent is built from a request, and how the
 * handshake answers the host's challenge. They also check the host key in a fixed order with trust
 * on first use, end the handshake on unexpected replies or silence, and report results through
 * SharedUiState. The ViewerConnection fixture pairs a new ScriptedHost with a new viewer link
 * through the TestRelay. Each case starts viewer_handshake as a task, drives the host's side one
 * step at a time with run, and reads the outcome with finish. Recent peers are stored in the
 * fixture's storage, which outlives the pairings.
 */
#include <gtest/gtest.h>

#include "proto/password.hpp"
#include "viewer_support.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::RelayFixture;
using test::ScriptedHost;
using test::TestRelay;
using test::TestRelayOptions;

// Each case calls pair() again, so no link or identity is shared between cases; storage is shared
// across the whole test.
struct ViewerConnection : RelayFixture {
    TestRelay relay;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(std::nullopt);
    std::shared_ptr<test::MemClipboard> clipboard = std::make_shared<test::MemClipboard>();
    ViewerOptions options = test::test_viewer_options(clipboard);

    // The scripted host end and the viewer's link, together with the viewer's identity and the
    // host's PeerId, which is the default target.
    struct Paired {
        ScriptedHost host;
        SessionLink viewer;
        Identity viewer_identity;
        PeerId host_id;
    };

    // A host registered under a new identity, paired with a new viewer.
    Paired pair() {
        auto config = test::config_for(relay);
        Identity host_identity = test::new_identity();
        Identity viewer_identity = test::new_identity();
        auto host_conn = must_register(config, host_identity.clone());
        auto viewer_conn = must_register(config, viewer_identity.clone());
        // The host's wait is started before the viewer's request runs, so both halves of the
        // pairing are in flight together; finish then collects the host's half.
        auto waiting = start(wait_for_pairing(host_conn));
        auto asked = run(request_pairing(viewer_conn, host_conn.peer_id));
        auto got = finish(waiting);
        // A failure on either side throws and so ends the test.
        if (!asked || !got) throw std::runtime_error("pairing failed");
        const PeerId host_id = host_conn.peer_id;
        return Paired{ScriptedHost{make_session_link(std::move(host_conn), *got), std::move(host_identity), {}, {}},
                      make_session_link(std::move(viewer_conn), *asked), std::move(viewer_identity), host_id};
    }

    // With no target given, the handshake aims at the paired host; with no alias given, none is
    // stored.
    rt::TaskHandle<Result<AuthenticatedViewer, SessionError>> start_handshake(Paired& p, AuthIntent intent,
                                                                              std::optional<PeerId> target = {},
                                                                              std::optional<std::string> alias = {}) {
        return start(viewer_handshake(std::move(p.viewer), p.viewer_identity, std::move(intent),
                                      target.value_or(p.host_id), std::move(alias), *storage, options));
    }

    // Waits for the task's result and gives either a fixed success marker or the error's display
    // text.
    std::string failure_text(const rt::TaskHandle<Result<AuthenticatedViewer, SessionError>>& task) {
        auto r = finish(task);
        if (r) return "(success)";
        return display(r.error());
    }

    // value() throws if the stored list cannot be loaded, so a storage failure ends the test.
    std::vector<RecentPeer> recent() { return load_recent_peers(*storage).value(); }
};

AuthIntent intent_of(bool approval, std::optional<std::string> password) {
    return AuthIntent::from_request(approval, password);
}

TEST(AuthIntentTest, FromTheConnectRequest) {
    struct Case {
        bool approval;
        std::optional<std::string> password;
        AuthIntent::Kind kind;
    };
    const Case cases[] = {
        {true, "secret", AuthIntent::Kind::Approval},
        {false, " pw ", AuthIntent::Kind::Password},
        {false, "", AuthIntent::Kind::NoSecret},
        {false, std::nullopt, AuthIntent::Kind::NoSecret},
    };
    for (const auto& c : cases) {
        std::optional<std::string> password = c.password;
        const AuthIntent intent = AuthIntent::from_request(c.approval, password);
        EXPECT_EQ(intent.kind, c.kind);
        // from_request takes the password out of the optional it is given, in every case.
        EXPECT_FALSE(password) << "the request's password is not kept";
        if (c.kind == AuthIntent::Kind::Password) {
            // The secret's bytes equal the original " pw ", so no blanks are trimmed.
            EXPECT_EQ(std::string(intent.secret.span().begin(), intent.secret.span().end()), *c.password);
        }
    }
}

// The answer table: the first matching row decides; a refusal sends nothing.
TEST_F(ViewerConnection, AnswersTheChallengeAsTheIntentAndTheHostAllow) {
    auto stored = hash_new_password("horse battery");
    ASSERT_TRUE(stored);
    // The prefix comes from the stored hash, and is sent in the challenge when with_prefix is set.
    const std::string prefix = phc_prefix_from_hash(*stored).value();
    enum class Answer { Approval, Temp, Unattended, Refused };
    struct Case {
        const char* name;
        bool approval;
        std::optional<std::string> password;
        bool temp, unattended, interactive, with_prefix;
        Answer answer;
        const char* refusal;
    };
    const Case cases[] = {
        {"approval wins over a password", true, "horse battery", true, true, true, true, Answer::Approval, ""},
        {"approval not allowed", true, std::nullopt, true, true, false, true, Answer::Refused,
         "host does not allow interactive approval"},
        {"no secret asks for approval", false, std::nullopt, true, false, true, false, Answer::Approval, ""},
        {"no secret, no approval", false, "", true, true, false, true, Answer::Refused, "password required by host"},
        {"both kinds offered: unattended", false, "horse battery", true, true, true, true, Answer::Unattended, ""},
        {"temporary only, blanks kept", false, " Ab3 x ", true, false, true, false, Answer::Temp, ""},
        {"unattended without prefix", false, "horse battery", false, true, true, false, Answer::Refused,
         "host does not accept password authentication"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = pair();
        auto task = start_handshake(p, intent_of(c.approval, c.password));
        ASSERT_TRUE(run(p.host.accept()));
        msg::AuthChallenge challenge;
        // A fixed challenge byte; the proofs below are checked against this same challenge.
        challenge.challenge[0] = 42;
        challenge.allows_temp_password = c.temp;
        challenge.allows_unattended_password = c.unattended;
        challenge.allows_interactive_approval = c.interactive;
        if (c.with_prefix) challenge.unattended_phc_prefix = prefix;
        ASSERT_TRUE(run(p.host.send(challenge)));
        if (c.answer == Answer::Refused) {
            EXPECT_EQ(failure_text(task), fmt::format("authentication rejected: {}", c.refusal));
            // A 300 ms receive that gets nothing shows that no answer was sent.
            EXPECT_FALSE(run(p.host.recv(300ms))) << "a local refusal sends nothing";
            continue;
        }
        auto answer = run(p.host.recv());
        ASSERT_TRUE(answer) << answer.error();
        const AuthMethod method = std::get<msg::AuthResponse>(*answer).method;
        switch (c.answer) {
            case Answer::Approval:
                EXPECT_TRUE(std::holds_alternative<auth::RequestApproval>(method));
                break;
            case Answer::Temp:
                ASSERT_TRUE(std::holds_alternative<auth::TempPasswordProof>(method));
                // A temporary proof is checked against the plain password; an unattended proof is
                // checked against the stored hash instead.
                EXPECT_TRUE(verify_auth_proof(*c.password, challenge.challenge,
                                              std::get<auth::TempPasswordProof>(method).proof));
                break;
            case Answer::Unattended:
                ASSERT_TRUE(std::holds_alternative<auth::UnattendedPasswordProof>(method));
                EXPECT_TRUE(verify_auth_proof(*stored, challenge.challenge,
                                              std::get<auth::UnattendedPasswordProof>(method).proof));
                break;
            default:
                break;
        }
        // A view-only AuthOk with one 640x480 monitor completes the handshake for every case that
        // was not refused.
        ASSERT_TRUE(run(p.host.send(msg::AuthOk{AccessMode::ViewOnly, {test::monitor(0, 640, 480)}})));
        auto done = finish(task);
        ASSERT_TRUE(done) << display(done.error());
        EXPECT_EQ(done->access_mode, AccessMode::ViewOnly);
        ASSERT_EQ(done->monitors.size(), 1u);
        EXPECT_EQ(done->target, p.host_id);
    }
}

// The host's key is checked in a fixed order, and a host that fails any of
// the checks is not remembered.
TEST_F(ViewerConnection, ChecksTheHostKeyInOrder) {
    // The first fault combines a wrong target with a bad signature, yet its text is about the
    // target, so the target check runs before the signature check.
    enum class Fault { OtherTargetAndBadSignature, KeyNotTheRelays, BadSignature };
    struct Case {
        Fault fault;
        std::string text;
    };
    const Case cases[] = {
        {Fault::OtherTargetAndBadSignature, "handshake failed: host Ed25519 key does not derive target PeerId"},
        {Fault::KeyNotTheRelays, "handshake failed: host Ed25519 key does not match relay-registered peer key"},
        {Fault::BadSignature, display(SessionError::protocol(ProtocolError::invalid_signature()))},
    };
    for (const auto& c : cases) {
        auto p = pair();
        std::optional<PeerId> target;
        test::AckTweaks tweaks;
        if (c.fault == Fault::OtherTargetAndBadSignature) {
            // The target is the host's ID plus one, wrapping from PEER_ID_MAX to PEER_ID_MIN so it
            // stays a valid ID.
            target = PeerId{p.host_id.value == PEER_ID_MAX ? PEER_ID_MIN : p.host_id.value + 1};
            tweaks.bad_signature = true;
        }
        // A new key takes the place of the one the relay registered, so the host's real key no
        // longer matches it.
        if (c.fault == Fault::KeyNotTheRelays) p.viewer.peer_pubkey = test::new_identity().public_key();
        if (c.fault == Fault::BadSignature) tweaks.bad_signature = true;
        auto task = start_handshake(p, intent_of(true, std::nullopt), target);
        ASSERT_TRUE(run(p.host.accept(std::move(tweaks))));
        EXPECT_EQ(failure_text(task), c.text);
        // No failed check leaves the host in the recent list.
        EXPECT_TRUE(recent().empty());
    }
}

TEST_F(ViewerConnection, TrustsOnFirstUseAndRefusesAnotherKeyLater) {
    auto admit = [&](Paired& p, std::optional<std::string> alias) {
        auto task = start_handshake(p, intent_of(true, std::nullopt), std::nullopt, std::move(alias));
        EXPECT_TRUE(run(p.host.admit({test::monitor(0, 800, 600)})));
        return finish(task);
    };
    auto p = pair();
    // The first connection stores the host under the alias "office" and reports New.
    auto first = admit(p, "office");
    ASSERT_TRUE(first) << display(first.error());
    EXPECT_EQ(first->trust.kind, RememberOutcome::Kind::New);
    ASSERT_EQ(recent().size(), 1u);
    EXPECT_EQ(recent()[0].alias, "office");

    // The same host again (a new pairing with the same key).
    auto config = test::config_for(relay);
    // The host's old registration is dropped, and the test waits until injecting a Pong to that ID
    // no longer succeeds before the same identity registers again.
    relay.drop(p.host_id);
    ASSERT_TRUE(test::eventually([&] { return !relay.inject(p.host_id, relay::Pong{1}); }));
    auto host_conn = must_register(config, p.host.identity.clone());
    // A different viewer identity is used; the host is still recognised by its ID and key, and the
    // second result is Known.
    auto viewer_conn = must_register(config, test::new_identity());
    auto waiting = start(wait_for_pairing(host_conn));
    auto asked = run(request_pairing(viewer_conn, p.host_id));
    auto got = finish(waiting);
    ASSERT_TRUE(asked && got);
    Paired again{ScriptedHost{make_session_link(std::move(host_conn), *got), p.host.identity.clone(), {}, {}},
                 make_session_link(std::move(viewer_conn), *asked), test::new_identity(), p.host_id};
    auto second = admit(again, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->trust.kind, RememberOutcome::Kind::Known);

    // A host whose ID the list remembers with another key.
    auto q = pair();
    const PublicKey remembered = test::new_identity().public_key();
    // Another key is stored for q's ID before q's host connects with its own key.
    ASSERT_TRUE(remember_peer(*storage, q.host_id, remembered, std::nullopt));
    auto task = start_handshake(q, intent_of(true, std::nullopt));
    ASSERT_TRUE(run(q.host.accept()));
    EXPECT_EQ(failure_text(task), fmt::format("TOFU public key mismatch for peer {}", q.host_id));
    const auto list = recent();
    ASSERT_FALSE(list.empty());
    // The mismatch leaves the stored entry as it was, with the remembered key rather than the
    // host's.
    EXPECT_EQ(list[0].peer_id, q.host_id.value);
    EXPECT_EQ(list[0].pubkey, remembered);
}

TEST_F(ViewerConnection, EndsOnAnyOtherReplyThanTheOneAwaited) {
    struct Case {
        int stage;  // 0: in place of HandshakeAck, 1: of AuthChallenge, 2: of AuthOk
        SessionMessage reply;
        std::string text;  // the display text, or its beginning
    };
    // A reason with a right-to-left override, 2 MiB long, is shown cut and cleaned.
    const std::string long_reason = "\xE2\x80\xAE" + std::string(2u << 20, 'r');
    // shown replaces the leading override with one unit and keeps 254 'r' followed by an ellipsis,
    // as with row names.
    const std::string shown = "\xEF\xBF\xBD" + std::string(254, 'r') + "\xE2\x80\xA6";
    const Case cases[] = {
        {0, msg::Disconnect{"going away"}, "session closed: going away"},
        {0, msg::AuthRejected{"too many failed attempts; retry in 30s"},
         "authentication rejected: too many failed attempts; retry in 30s"},
        {0, msg::AuthOk{}, "handshake failed: expected HandshakeAck, got AuthOk"},
        {1, msg::AuthRejected{"locked"}, "authentication rejected: locked"},
        {1, msg::SessionPing{5}, "handshake failed: expected AuthChallenge, got SessionPing { timestamp_ms: 5 }"},
        {2, msg::AuthRejected{"approval denied"}, "authentication rejected: approval denied"},
        {2, msg::Disconnect{"x"}, "handshake failed: expected AuthOk, got Disconnect"},
        {2, msg::AuthRejected{long_reason}, "authentication rejected: " + shown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = pair();
        auto task = start_handshake(p, intent_of(true, std::nullopt));
        // At stage 0 the reply is sent in plain, in place of the HandshakeAck. At stage 1 it is
        // sent after accept, in place of the challenge. At stage 2 it is sent after the challenge
        // and the viewer's answer.
        if (c.stage == 0) {
            ASSERT_TRUE(run(p.host.recv_plain()));
            ASSERT_TRUE(run(p.host.send_plain(c.reply)));
        } else {
            ASSERT_TRUE(run(p.host.accept()));
            if (c.stage == 2) {
                msg::AuthChallenge challenge;
                challenge.allows_interactive_approval = true;
                ASSERT_TRUE(run(p.host.send(challenge)));
                ASSERT_TRUE(run(p.host.recv()));
            }
            ASSERT_TRUE(run(p.host.send(c.reply)));
        }
        // failure_text calls finish, so its result is kept and not asked for twice.
        const std::string text = failure_text(task);  // a task's outcome is taken once
        // The prefix match lets a case give only the beginning of the text; on failure, at most
        // 400 characters are printed.
        EXPECT_TRUE(text.starts_with(c.text)) << text.substr(0, 400);
    }
}

// A host that stops answering does not keep the viewer waiting for ever.
// Only the awaited step has a short limit: the steps the host answers never
// run out, however slow the machine.
TEST_F(ViewerConnection, GivesUpOnASilentHost) {
    // In each pass only the awaited step has the 150 ms limit and the others get WAIT_LIMIT, so
    // the text must name exactly that step.
    for (const char* awaited : {"HandshakeAck", "AuthChallenge", "AuthOk"}) {
        SCOPED_TRACE(awaited);
        const std::string_view stage = awaited;
        options.handshake_ack_wait = stage == "HandshakeAck" ? 150ms : test::WAIT_LIMIT;
        options.challenge_wait = stage == "AuthChallenge" ? 150ms : test::WAIT_LIMIT;
        options.auth_answer_wait = stage == "AuthOk" ? 150ms : test::WAIT_LIMIT;
        auto p = pair();
        auto task = start_handshake(p, intent_of(true, std::nullopt));
        // For HandshakeAck the host never accepts. For AuthChallenge it accepts but sends no
        // challenge. For AuthOk it also sends the challenge but never its verdict.
        if (stage != "HandshakeAck") {
            ASSERT_TRUE(run(p.host.accept()));
        }
        if (stage == "AuthOk") {
            msg::AuthChallenge challenge;
            challenge.allows_interactive_approval = true;
            ASSERT_TRUE(run(p.host.send(challenge)));
        }
        EXPECT_EQ(failure_text(task), fmt::format("handshake failed: timed out waiting for {}", awaited));
    }
}

// A relay that accepts and then says nothing, or one that registers the
// viewer and never answers its PairRequest (though it keeps pinging), fails
// the connection at the limit of that step, as any failed attempt.
TEST_F(ViewerConnection, GivesUpOnASilentRelay) {
    // A paused relay accepts but stays silent, so the first case must end at its 100 ms connect
    // limit.
    relay.set_paused(true);
    TestRelayOptions never_pairs;
    never_pairs.silent_pairing = true;
    // Pings every 10 ms do not count as a pairing answer; the 150 ms pair limit still ends the
    // attempt.
    never_pairs.ping_interval = 10ms;
    TestRelay pinging(never_pairs);
    const struct {
        TestRelay* relay;
        std::chrono::milliseconds connect_limit, pair_limit;
        std::string text;
    } cases[] = {
        {&relay, 100ms, 1h, display(relay_connect_timed_out())},
        {&pinging, 1h, 150ms, "I/O error: timed out waiting for the relay to pair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        options.connect_limit = c.connect_limit;
        options.pair_limit = c.pair_limit;
        auto ui = std::make_shared<SharedUiState>();
        auto repaint = std::make_shared<test::CountingRepaint>();
        auto task = start(run_viewer_connection(
            test::connect_request(test::config_for(*c.relay), ui, repaint, storage, PeerId{123456789}, options)));
        // The 20 s bound keeps a connection that never gives up from hanging the test.
        ASSERT_TRUE(run(task.join_for(20s))) << "still connecting";
        std::lock_guard lk(ui->mu);
        EXPECT_EQ(ui->connect_status.kind, ConnectStatus::Kind::ConnectFailed);
        EXPECT_EQ(ui->connect_status.text, c.text);
        // A fresh repaint counter for each case shows that exactly one repaint is asked for per
        // failure.
        EXPECT_EQ(repaint->count, 1);
    }
}

// The whole task: a failure before AuthOk leaves its text in the connect
// status and asks for one repaint; success shows the session.
TEST_F(ViewerConnection, ReportsThroughTheWindowState) {
    auto ui = std::make_shared<SharedUiState>();
    auto repaint = std::make_shared<test::CountingRepaint>();
    // No host registers in this test, so the attempt fails before AuthOk and no session is shown.
    run(run_viewer_connection(test::connect_request(test::config_for(relay), ui, repaint, storage,
                                                    PeerId{123456789}, options)));
    {
        std::lock_guard lk(ui->mu);
        EXPECT_EQ(ui->connect_status.kind, ConnectStatus::Kind::ConnectFailed);
        EXPECT_FALSE(ui->connect_status.text.empty());
        EXPECT_FALSE(ui->viewer);
    }
    EXPECT_EQ(repaint->count, 1);

    RelayConfig wrong_pin = test::config_for(relay);
    // The pin is replaced. The attempt ends ConnectFailed, and because ui and repaint are reused,
    // the count reaches 2.
    wrong_pin.cert_sha256 = std::string(64, '0');
    run(run_viewer_connection(test::connect_request(wrong_pin, ui, repaint, storage, PeerId{123456789}, options)));
    std::lock_guard lk(ui->mu);
    EXPECT_EQ(ui->connect_status.kind, ConnectStatus::Kind::ConnectFailed);
    EXPECT_EQ(repaint->count, 2);
}

}  // namespace
}  // namespace norva
