/*
 * Tests the process signalling primitives. A shutdown signal wakes a waiting coroutine, and a
 * config watch hands the value back once no receiver remains. A session change counter counts
 * every change but publishes only to subscribers.
 */
#include "control/process_signals.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/task.hpp"

namespace norva {
namespace {

TEST(ProcessSignals, ShutdownAndSettingsWithAndWithoutReceivers) {
    asio::io_context io;
    auto [stop, stopped] = shutdown_signal_new();
    auto waiter = rt::spawn(io.get_executor(), shutdown_requested(stopped));
    // A zero-length run lets the waiter start and suspend without blocking; restart is needed
    // before the context can run again.
    io.run_for(std::chrono::milliseconds(0));
    io.restart();
    EXPECT_FALSE(waiter.is_finished());
    signal_shutdown(stop);
    io.run();
    EXPECT_TRUE(waiter.is_finished());
    EXPECT_TRUE(stopped.get());

    // Every receiver gone: signalling does nothing and does not fail.
    auto [lonely, gone] = shutdown_signal_new();
    { auto drop = std::move(gone); }
    signal_shutdown(lonely);

    RelayConfig a{"relay.example:7070", "key", std::nullopt, false};
    RelayConfig b = a;
    b.server = "other.example:7070";
    auto [tx, rx] = config_watch_new(a);
    EXPECT_EQ(rx.get(), a);
    ASSERT_TRUE(config_watch_send(tx, b).has_value());
    EXPECT_TRUE(rx.changed_blocking());
    EXPECT_EQ(rx.get(), b);
    { auto drop = std::move(rx); }
    // With rx dropped the send fails and returns the unsent config in its error.
    auto back = config_watch_send(tx, a);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), a);
}

TEST(ProcessSignals, SessionChangeCountPublishedOnlyWhileSomeoneListens) {
    SessionChangeCounter counter;
    counter.record_change();  // nobody listens: counted, not published
    auto bridge = counter.subscribe();
    // The earlier change was counted but not published, so the subscriber starts at 0; one more
    // change then publishes the running total of 2, not a count of changes seen.
    EXPECT_EQ(bridge.get(), 0u);
    counter.record_change();
    EXPECT_TRUE(bridge.changed_blocking());
    EXPECT_EQ(bridge.get(), 2u);
    EXPECT_EQ(counter.count(), 2u);
}

}  // namespace
}  // namespace norva
