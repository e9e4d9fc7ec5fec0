#include "control/approval.hpp"

namespace norva {
namespace {

// Withdraws the published request when the wait ends, however it ends.
class WithdrawOnExit {
public:
    WithdrawOnExit(std::shared_ptr<HostState> state, uint64_t request_id)
        : state_(std::move(state)), request_id_(request_id) {}
    WithdrawOnExit(const WithdrawOnExit&) = delete;
    WithdrawOnExit& operator=(const WithdrawOnExit&) = delete;
    ~WithdrawOnExit() { host_state_clear_approval(*state_, request_id_); }

private:
    std::shared_ptr<HostState> state_;
    uint64_t request_id_;
};

}  // namespace

asio::awaitable<std::optional<AccessMode>> await_host_approval(std::shared_ptr<HostState> state, PeerId viewer,
                                                               Key32 viewer_pubkey, std::chrono::milliseconds timeout,
                                                               std::function<void()> changed) {
    auto [request_id, answer] = host_state_publish_approval(*state, viewer, viewer_pubkey);
    std::optional<ApprovalReply> reply;
    {
        WithdrawOnExit withdraw(state, request_id);
        if (changed) changed();
        reply = co_await answer.recv_timeout(timeout);
    }
    if (changed) changed();
    // Timed out or closed without an answer: rejected.
    if (!reply) co_return std::nullopt;
    co_return *reply;
}

asio::awaitable<std::optional<AccessMode>> ServiceApprovalHandler::request(PeerId viewer, Key32 viewer_pubkey) {
    return await_host_approval(host_state_, viewer, viewer_pubkey, timeout_);
}

}  // namespace norva
