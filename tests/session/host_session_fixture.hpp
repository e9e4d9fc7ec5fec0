// Host sessions driven by a scripted viewer: over a direct loopback link
// pair, or through the test relay.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "proto/password.hpp"
#include "relay_fixture.hpp"
#include "scripted_viewer.hpp"
#include "session/host_session.hpp"
#include "session/transfer_hub.hpp"
#include "support/fake_desktop.hpp"

namespace norva::test {

// An approval handler that answers as told and records each request.
class ScriptedApproval final : public ApprovalHandler {
public:
    // Every request returns this answer unchanged, including an empty one.
    explicit ScriptedApproval(std::optional<AccessMode> answer) : answer_(answer) {}
    // Records the request and runs `while_asked` while `mu_` is held, so that hook must not call
    // `asked()`: `std::mutex` is not recursive and would deadlock.
    asio::awaitable<std::optional<AccessMode>> request(PeerId viewer, Key32 key) override {
        std::lock_guard lk(mu_);
        asked_.emplace_back(viewer, key);
        if (while_asked) while_asked();
        co_return answer_;
    }
    // Returns a copy taken under the lock, so a test can read it while the session is still
    // asking.
    std::vector<std::pair<PeerId, Key32>> asked() {
        std::lock_guard lk(mu_);
        return asked_;
    }

    std::function<void()> while_asked;  // runs before each answer; set before the session starts

private:
    std::mutex mu_;
    std::optional<AccessMode> answer_;
    std::vector<std::pair<PeerId, Key32>> asked_;
};

using SessionTask = rt::TaskHandle<Result<void, SessionError>>;

// Tests change `desk`, `config`, `approval`, `files_hub` or `end` before calling `start_host`,
// which is where the session is given them.
struct HostSessionFixture : RelayFixture {
    Identity host_identity = new_identity();
    Identity viewer_identity = new_identity();
    std::shared_ptr<FakeDesktopState> desk = std::make_shared<FakeDesktopState>();
    std::shared_ptr<AuthRateLimiter> limiter = std::make_shared<AuthRateLimiter>();
    HostAuthSettings auth{std::string("tmpPass9"), std::nullopt, true};
    HostSessionConfig config;
    std::shared_ptr<ApprovalHandler> approval = std::make_shared<ScriptedApproval>(AccessMode::FullControl);
    std::optional<EngineFileChannels> engine;  // the file side, once a session runs with files
    std::shared_ptr<TransferHub> files_hub;    // given to a session with files, when set
    std::shared_ptr<HostSessionEnd> end = std::make_shared<HostSessionEnd>();  // the host's own ending

    // Short frame, tick and monitor re-check intervals let tests see frames and re-checks within
    // milliseconds; single tests lengthen them where they need a quiet loop.
    HostSessionFixture() {
        desk->monitors = {fake_monitor(0, 256, 128, true)};
        config.frame_interval = std::chrono::milliseconds(5);
        config.tick_interval = std::chrono::milliseconds(50);
        config.limits.monitor_recheck = std::chrono::milliseconds(50);
    }

    PeerId viewer_peer() const { return peer_id_from_pubkey(viewer_identity.public_key()); }

    // Two direct links on loopback: the host's and the viewer's.
    std::pair<SessionLink, SessionLink> direct_links() {
        // The first link is the host's and the second the viewer's, matching the key order passed.
        return loopback_links(runtime.context(), host_identity.public_key(), viewer_identity.public_key());
    }

    // The host and viewer registered with `relay` and paired.
    std::pair<SessionLink, SessionLink> relay_links(const TestRelay& relay) { return relay_links(config_for(relay)); }
    // The host's wait for pairing must already be running as a task when the viewer's request
    // runs, or the request would have no one to pair with; both results are checked only after
    // both finish, and any failure throws.
    std::pair<SessionLink, SessionLink> relay_links(const RelayConfig& c) {
        auto host = must_register(c, host_identity.clone());
        auto viewer = must_register(c, viewer_identity.clone());
        const PeerId host_id = host.peer_id;
        auto waiting = start(wait_for_pairing(host));
        auto asked = run(request_pairing(viewer, host_id));
        auto got = finish(waiting);
        if (!asked || !got) throw std::runtime_error("pairing failed");
        return {make_session_link(std::move(host), *got), make_session_link(std::move(viewer), *asked)};
    }

    SessionTask start_host(SessionLink link, bool with_files = true) {
        return start_host(std::move(link), make_fake_desktop(desk), with_files);
    }
    // With files, a fresh pair of channels is made: the session half takes the current
    // `files_hub`, which may be null, and the engine half replaces `engine`. Without files,
    // `engine` keeps whatever an earlier session left there.
    SessionTask start_host(SessionLink link, DesktopBackend desktop, bool with_files = true) {
        std::optional<SessionFileChannels> files;
        if (with_files) {
            auto [session_half, engine_half] = new_session_channels();
            session_half.hub = files_hub;
            files = std::move(session_half);
            engine = std::move(engine_half);
        }
        return start(host_session_run(std::move(link), auth, config, std::move(desktop), limiter,
                                      host_identity.clone(), approval, std::move(files), end));
    }

    // Blocks until the session task finishes and yields its result.
    Result<void, SessionError> outcome(const SessionTask& task) { return finish(task); }

    // Handshake, challenge and the given answer; the challenge comes back.
    std::optional<msg::AuthChallenge> answer(ScriptedViewer& v, const std::function<AuthMethod(const msg::AuthChallenge&)>& method) {
        // An engaged result is the handshake's failure text; an empty one means the handshake
        // succeeded.
        auto failed = run(v.handshake(host_identity.public_key()));
        if (failed) {
            ADD_FAILURE() << *failed;
            return std::nullopt;
        }
        Received r = run(v.recv());
        const auto* challenge = r.as<msg::AuthChallenge>();
        if (!challenge) {
            ADD_FAILURE() << "no AuthChallenge: " << r.describe();
            return std::nullopt;
        }
        // The caller builds the proof from the challenge it was shown.
        const SessionMessage response = msg::AuthResponse{method(*challenge)};
        // A failed send is recorded as a test failure, but the challenge is still returned.
        EXPECT_TRUE(run(v.send(response)));
        return *challenge;
    }

    // Handshake and the temporary password; AuthOk comes back.
    std::optional<msg::AuthOk> admit(ScriptedViewer& v) {
        // Requires `auth.temp_password` to hold a value, as the fixture's default does.
        const std::string temp = *auth.temp_password;
        if (!answer(v, [&](const msg::AuthChallenge& c) {
                // The proof binds the temporary password to this challenge.
                return AuthMethod(auth::TempPasswordProof{auth_proof(temp, c.challenge)});
            })) {
            return std::nullopt;
        }
        Received r = run(v.recv());
        if (const auto* ok = r.as<msg::AuthOk>()) return *ok;
        ADD_FAILURE() << "no AuthOk: " << r.describe();
        return std::nullopt;
    }
};

}  // namespace norva::test
