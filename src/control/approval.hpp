// The service's approval handler: a viewer's request for interactive approval
// is published in the host state, where the window of the logged-on user sees
// it in the status and answers it; the handler waits for that answer at most
// `timeout`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "control/host_state.hpp"

namespace norva {

inline constexpr std::chrono::seconds SERVICE_APPROVAL_TIMEOUT{45};

// Publishes a viewer's request in the host state and waits at most `timeout`
// for the person's answer: the access granted, or nothing (rejected, no
// answer in time, the answer's channel closed). The request is withdrawn
// unless a newer one replaced it as soon as nobody waits for it any more,
// also when the caller drops the wait. `changed`, when given, runs after the
// request is published and again after the wait has ended and the request
// is withdrawn.
asio::awaitable<std::optional<AccessMode>> await_host_approval(std::shared_ptr<HostState> host_state, PeerId viewer,
                                                               Key32 viewer_pubkey, std::chrono::milliseconds timeout,
                                                               std::function<void()> changed = {});

// Runs `publish` only while a request may be shown to the person at the
// host, and says whether it ran. May block.
using ApprovalShowGate = std::function<bool(const std::function<void()>& publish)>;

class ServiceApprovalHandler final : public ApprovalHandler {
public:
    // With a gate, every request is published through it.
    explicit ServiceApprovalHandler(std::shared_ptr<HostState> host_state,
                                    std::chrono::milliseconds timeout = SERVICE_APPROVAL_TIMEOUT,
                                    ApprovalShowGate gate = {})
        : host_state_(std::move(host_state)), timeout_(timeout), gate_(std::move(gate)) {}

    // The access the person at the host granted, or nothing: rejected, no
    // answer in time, the answer's channel closed, or not shown by the gate
    // (then at once, and nothing was published). The request is withdrawn
    // from the host state as soon as nobody waits for it any more, also when
    // the caller drops the wait.
    asio::awaitable<std::optional<AccessMode>> request(PeerId viewer, Key32 viewer_pubkey) override;

private:
    std::shared_ptr<HostState> host_state_;
    std::chrono::milliseconds timeout_;
    ApprovalShowGate gate_;
};

}  // namespace norva
