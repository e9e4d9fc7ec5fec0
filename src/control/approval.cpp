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

asio::awaitable<std::optional<AccessMode>> ServiceApprovalHandler::request(PeerId viewer, Key32 viewer_pubkey) {
    auto state = host_state_;
    auto [request_id, answer] = host_state_publish_approval(*state, viewer, viewer_pubkey);
    WithdrawOnExit withdraw(state, request_id);
    auto reply = co_await answer.recv_timeout(timeout_);
    // Timed out or closed without an answer: rejected.
    if (!reply) co_return std::nullopt;
    co_return *reply;
}

}  // namespace norva
