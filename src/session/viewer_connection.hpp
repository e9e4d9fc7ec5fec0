// The viewer's side of one connection: a fresh identity, registration and
// pairing with the dialled host, the direct-link attempt, the handshake with
// its checks of the host's key, trust on first use, and the answer to the
// host's authentication challenge; then the running session
// (viewer_session.hpp).
//
//   rt::spawn(ex, run_viewer_connection(std::move(request)));   // detached
//
// Every outcome is reported through the window's SharedUiState: a failure
// before AuthOk as connect_status ConnectFailed with the error's text, a
// running session as `viewer`, its end as the banner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/recent_peers.hpp"
#include "platform/storage.hpp"
#include "proto/cipher.hpp"
#include "proto/identity.hpp"
#include "proto/secret.hpp"
#include "proto/session_messages.hpp"
#include "session/file_receive.hpp"
#include "session/relay_client.hpp"
#include "session/relay_config.hpp"
#include "session/session_error.hpp"
#include "session/session_link.hpp"
#include "session/ui_state.hpp"

namespace norva {

// The time limits and local services of a viewer session. The defaults are
// the product's; tests shorten the limits and replace the clipboard.
struct ViewerOptions {
    std::chrono::milliseconds connect_limit = RELAY_CONNECT_LIMIT;  // connection and registration
    std::chrono::milliseconds pair_limit = RELAY_PAIR_LIMIT;        // the relay's answer to PairRequest
    std::chrono::milliseconds direct_link_limit{200};
    std::chrono::milliseconds handshake_ack_wait{30000};  // for HandshakeAck
    std::chrono::milliseconds challenge_wait{30000};      // for AuthChallenge
    std::chrono::milliseconds auth_answer_wait{60000};    // for AuthOk (an approval may take 45 s)
    std::chrono::milliseconds ping_interval{2000};        // SessionPing
    std::chrono::milliseconds poll_interval{200};         // clipboard poll and status refresh
    std::chrono::milliseconds send_grace{300};            // the send task at the end
    std::chrono::milliseconds file_room_wait{5000};       // room for an arriving file message
    std::chrono::milliseconds host_silence = LINK_SILENCE_LIMIT;  // running: nothing at all from the host
    // Wall-clock milliseconds since 1970, as stamped on SessionPing and
    // measured against SessionPong; now_unix_ms when empty.
    std::function<uint64_t()> clock_ms;
    // The local clipboard: the text on it (none when there is none or
    // reading failed) and putting a text on it (failures dropped).
    std::function<std::optional<std::string>()> read_clipboard;
    std::function<void(const std::string&)> write_clipboard;
    // Where received files go; received_files_dir() when empty.
    std::optional<std::filesystem::path> download_dir;
    // How the file engine runs each of its file steps; as they are when empty.
    FileStepHook file_steps;
};

struct ViewerConnectRequest {
    RelayConfig relay;
    std::optional<std::string> password;  // as typed; wiped once used
    std::optional<std::string> alias;
    std::shared_ptr<SharedUiState> ui_state;
    std::shared_ptr<RepaintHandle> repaint;
    std::shared_ptr<Storage> storage;
    PeerId target;
    bool ask_approval = false;
    ViewerOptions options;

    ViewerConnectRequest() = default;
    ViewerConnectRequest(ViewerConnectRequest&&) noexcept = default;
    ViewerConnectRequest& operator=(ViewerConnectRequest&&) noexcept = default;
    ~ViewerConnectRequest();
};

// What the viewer offers the host.
struct AuthIntent {
    enum class Kind : uint8_t { Approval, Password, NoSecret };
    Kind kind = Kind::NoSecret;
    SecretVec secret;  // Password: the text as typed

    // Approval when asked for; else Password with a non-empty password; else
    // NoSecret. The request's password is wiped.
    static AuthIntent from_request(bool ask_approval, std::optional<std::string>& password);
};

// A connection the host accepted with AuthOk.
struct AuthenticatedViewer {
    SessionLink link;
    std::shared_ptr<SessionCipher> cipher;
    AccessMode access_mode = AccessMode::ViewOnly;
    std::vector<MonitorInfo> monitors;
    PeerId target;
    RememberOutcome trust;
};

// The whole task: connection, handshake, authentication, then the session
// until it ends. Reports through the request's SharedUiState only.
asio::awaitable<void> run_viewer_connection(ViewerConnectRequest request);

// From HandshakeInit to AuthOk on a paired link (its PairReady fields
// included), as the initiator with `identity`. The host's key must derive
// `target`, equal the relay's record of it and sign the transcript; it is
// then remembered in `storage` (trust on first use) before authentication.
asio::awaitable<Result<AuthenticatedViewer, SessionError>> viewer_handshake(SessionLink link, const Identity& identity,
                                                                            AuthIntent intent, PeerId target,
                                                                            std::optional<std::string> alias,
                                                                            const Storage& storage,
                                                                            const ViewerOptions& options);

// The three waits of the handshake end with this text in a Handshake error.
std::string handshake_timeout_text(std::string_view awaited);

}  // namespace norva
