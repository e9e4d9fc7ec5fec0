#include "control/approval.hpp"

#include "runtime/blocking.hpp"

namespace norva {
namespace {

// Withdraws the published request when the wait ends, however it ends;
// nothing while none is published.
class WithdrawOnExit {
public:
    explicit WithdrawOnExit(std::shared_ptr<HostState> state) : state_(std::move(state)) {}
    WithdrawOnExit(const WithdrawOnExit&) = delete;
    WithdrawOnExit& operator=(const WithdrawOnExit&) = delete;
    ~WithdrawOnExit() {
        if (request_id_) host_state_clear_approval(*state_, *request_id_);
    }

    void published(uint64_t request_id) { request_id_ = request_id; }

private:
    std::shared_ptr<HostState> state_;
    std::optional<uint64_t> request_id_;
};

// Publishes the request, through `gate` when there is one, and waits for its
// answer; a request the gate does not show is rejected at once.
asio::awaitable<std::optional<AccessMode>> ask(std::shared_ptr<HostState> state, PeerId viewer, Key32 viewer_pubkey,
                                               std::chrono::milliseconds timeout, std::function<void()> changed,
                                               ApprovalShowGate gate) {
    std::optional<ApprovalReply> reply;
    {
        WithdrawOnExit withdraw(state);
        std::optional<rt::Receiver<ApprovalReply>> answer;
        const auto publish = [&] {
            auto [request_id, receiver] = host_state_publish_approval(*state, viewer, viewer_pubkey);
            withdraw.published(request_id);
            answer.emplace(std::move(receiver));
        };
        if (gate) {
            (void)co_await rt::run_blocking([&] { return gate(publish); });
        } else {
            publish();
        }
        if (!answer) co_return std::nullopt;
        if (changed) changed();
        reply = co_await answer->recv_timeout(timeout);
    }
    if (changed) changed();
    // Timed out or closed without an answer: rejected.
    if (!reply) co_return std::nullopt;
    co_return *reply;
}

}  // namespace

asio::awaitable<std::optional<AccessMode>> await_host_approval(std::shared_ptr<HostState> state, PeerId viewer,
                                                               Key32 viewer_pubkey, std::chrono::milliseconds timeout,
                                                               std::function<void()> changed) {
    return ask(std::move(state), viewer, viewer_pubkey, timeout, std::move(changed), {});
}

asio::awaitable<std::optional<AccessMode>> ServiceApprovalHandler::request(PeerId viewer, Key32 viewer_pubkey) {
    return ask(host_state_, viewer, viewer_pubkey, timeout_, {}, gate_);
}

}  // namespace norva
