// The host's side of one paired session: the responder in the handshake,
// the judge of the viewer's authentication, and, once the viewer is
// admitted, the owner of the streaming tasks and threads and of the receive
// loop, until the session ends.
//
// A host loop runs one session at a time and awaits it. It may also drop
// it (abort the task running it): the session then stops its threads and
// tasks at once, as when a viewer's message cannot be opened, and releases
// the link without PairClosed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/identity.hpp"
#include "proto/session_messages.hpp"
#include "runtime/result.hpp"
#include "session/auth_rate_limiter.hpp"
#include "session/desktop.hpp"
#include "session/pacer.hpp"
#include "session/session_error.hpp"
#include "session/session_link.hpp"

namespace norva {

inline constexpr uint16_t SESSION_PROTOCOL_VERSION = 1;
// What the host sends in PairClosed at the end of a running session.
inline constexpr std::string_view HOST_SESSION_ENDED = "host session ended";
// Why a running session ended when the viewer sent Disconnect, as the host
// tells its sends in flight ("session ended: {}"); the viewer's own reason is
// not kept.
inline constexpr std::string_view VIEWER_DISCONNECTED = "the viewer disconnected";

// How long the host waits for a viewer and for its own parts. The defaults
// are the product's; tests shorten them.
struct HostSessionLimits {
    std::chrono::milliseconds handshake_wait{30000};  // for HandshakeInit
    std::chrono::milliseconds auth_wait{30000};       // for AuthResponse
    std::chrono::milliseconds viewer_silence = LINK_SILENCE_LIMIT;  // running: nothing at all from the viewer
    std::chrono::milliseconds file_room_wait{5000};   // room in the file engine's channel, per message
    std::chrono::milliseconds sender_grace{300};      // teardown: the sender task
    std::chrono::milliseconds thread_grace{1000};     // teardown: each of the two threads
    std::chrono::milliseconds pair_closed_room{300};  // teardown: room for PairClosed on the link
    std::chrono::milliseconds link_grace{1000};       // teardown: the link writing what was queued
    std::chrono::milliseconds monitor_recheck{1000};  // the capture thread's monitor re-check
};

struct HostSessionConfig {
    std::chrono::milliseconds frame_interval{33};
    std::chrono::milliseconds tick_interval{300};
    QualityPreset initial_quality = QualityPreset::Balanced;
    HostSessionLimits limits;
    // Called once the viewer is admitted, before the first frame is taken;
    // on the session's executor.
    std::function<void()> on_admitted;
};

// What a viewer may authenticate with, as the host's settings were right
// before the session; later changes do not reach a running session.
struct HostAuthSettings {
    std::optional<std::string> temp_password;
    std::optional<std::string> unattended_password_hash;  // PHC string as stored
    bool allow_interactive_approval = true;
};

// Asks a host session, from the host's side, to end and tell its viewer
// why. Any thread may ask; the first reason stays. A session not yet
// admitted ends before admitting its viewer: asked before the viewer is
// challenged, it does not challenge it; asked later, it ends once the answer
// is decided, and a refusal then is neither sent nor counted as a failed
// attempt. A running one notices within a tick and ends as when its viewer
// disconnects, after a Disconnect with the reason.
class HostSessionEnd {
public:
    void request(std::string reason);
    std::optional<std::string> requested() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> reason_;
};

// Asks the person at the host whether a viewer may connect. The session
// awaits the answer without a limit of its own; implementations give up
// (answer rejected) after their own limit.
class ApprovalHandler {
public:
    virtual ~ApprovalHandler() = default;
    // The access granted; nothing when rejected.
    virtual asio::awaitable<std::optional<AccessMode>> request(PeerId viewer, Key32 viewer_pubkey) = 0;
};

// Runs one session to its end. Success when the viewer ended a running
// session (Disconnect, its PairClosed, the relay connection lost) or `end`
// ended it; the error otherwise. `files`, when given, connect the session
// with its file-transfer side.
asio::awaitable<Result<void, SessionError>> host_session_run(SessionLink link, HostAuthSettings auth,
                                                             HostSessionConfig config, DesktopBackend desktop,
                                                             std::shared_ptr<AuthRateLimiter> limiter,
                                                             Identity identity,
                                                             std::shared_ptr<ApprovalHandler> approval,
                                                             std::optional<SessionFileChannels> files,
                                                             std::shared_ptr<const HostSessionEnd> end = nullptr);

}  // namespace norva
