/*
 * Builds the shutdown and relay-settings watches and keeps the session-change count, each a thin
 * layer over rt watches. The shutdown value starts false, and sending ignores whether any receiver
 * is left.
 */
#include "control/process_signals.hpp"

#include <limits>

namespace norva {

std::pair<ShutdownSender, ShutdownSignal> shutdown_signal_new() { return rt::make_watch(false); }

void signal_shutdown(const ShutdownSender& sender) { (void)sender.send(true); }

asio::awaitable<void> shutdown_requested(ShutdownSignal& signal) {
    while (!signal.get()) {
        const bool more = co_await signal.changed();
        if (!more) co_return;
    }
}

std::pair<ConfigWatchSender, ConfigWatch> config_watch_new(RelayConfig initial) {
    return rt::make_watch(std::move(initial));
}

Result<void, RelayConfig> config_watch_send(const ConfigWatchSender& sender, RelayConfig config) {
    return sender.send(std::move(config));
}

// The first receiver is dropped at once: bridges subscribe when they start.
SessionChangeCounter::SessionChangeCounter() : tx_(rt::make_watch(uint64_t{0}).first) {}

void SessionChangeCounter::record_change() {
    // Saturates instead of wrapping, so a receiver never sees the count drop back; at the maximum
    // the same value is still sent again.
    if (count_ < std::numeric_limits<uint64_t>::max()) ++count_;
    (void)tx_.send(count_);
}

}  // namespace norva
