// The small records and signals that start-up, the window, the host loops and
// the service pass between each other: the window's start-up settings, the
// shutdown, relay-settings and session-change signals, and the two callbacks
// through which host requests reach the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/storage.hpp"
#include "runtime/notify.hpp"
#include "runtime/result.hpp"
#include "session/relay_config.hpp"

namespace norva {

// What the entry point hands to the window.
struct AppConfig {
    RelayConfig relay;
    std::optional<std::filesystem::path> data_dir;
    std::shared_ptr<Storage> storage;  // built from the same data directory
};

// Asks everything holding a receiver to stop: false at creation, set to true
// once and never back.
using ShutdownSender = rt::WatchSender<bool>;
using ShutdownSignal = rt::WatchReceiver<bool>;

std::pair<ShutdownSender, ShutdownSignal> shutdown_signal_new();
// Sets the signal and wakes every receiver; with no receiver left, nothing happens.
void signal_shutdown(const ShutdownSender& sender);
// Waits until the signal is set, or until its every sending end is gone.
asio::awaitable<void> shutdown_requested(ShutdownSignal& signal);

// The relay settings in force, replaced by a settings update.
using ConfigWatchSender = rt::WatchSender<RelayConfig>;
using ConfigWatch = rt::WatchReceiver<RelayConfig>;

std::pair<ConfigWatchSender, ConfigWatch> config_watch_new(RelayConfig initial);
// Replaces the settings and wakes every receiver; with no receiver left the
// settings are not stored and come back as the error.
Result<void, RelayConfig> config_watch_send(const ConfigWatchSender& sender, RelayConfig config);

// Counts session-change events for the worker bridges. The one sender keeps
// its own count and publishes it only while a receiver exists.
class SessionChangeCounter {
public:
    SessionChangeCounter();

    // Adds one event (the count stays at its maximum once reached).
    void record_change();
    // A receiver that has seen the current count.
    rt::WatchReceiver<uint64_t> subscribe() const { return tx_.subscribe(); }
    uint64_t count() const noexcept { return count_; }

private:
    rt::WatchSender<uint64_t> tx_;
    uint64_t count_ = 0;
};

// Launches a session worker on the named desktop: its process id, or an error text.
using LaunchWorkerCallback = std::function<Result<uint32_t, std::string>(const std::string& desktop)>;
// Applies new relay settings in the service: nothing, or an error text.
using ConfigUpdateCallback = std::function<Result<void, std::string>(RelayConfig config)>;

}  // namespace norva
