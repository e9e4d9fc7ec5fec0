// Ends a test's runtime: stops its workers, then destroys it.
//
// On Windows, destroying an io_context waits until every socket operation
// started on it has completed. Wine (8.0) now and then never completes a read
// that was pending on a socket when the socket was closed: the read's socket
// is closed like any other, but no completion ever reaches the completion
// port, and that wait would last for ever. Under Wine, a runtime whose
// destruction has not ended after WINE_RUNTIME_END_WAIT is therefore left to
// the thread that destroys it, and the test program says so in a note.
// Everywhere else the destruction is awaited however long it takes (the
// watchdog names a hang).
#pragma once

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/under_wine.hpp"

namespace norva::test {

// Far longer than destroying a runtime takes on any machine, however loaded.
inline constexpr std::chrono::seconds WINE_RUNTIME_END_WAIT{20};

inline void end_runtime(std::unique_ptr<rt::Runtime> runtime) {
    if (!runtime) return;
    runtime->stop();
    if (!under_wine()) return;  // destroyed here, on return
    auto destroyed = std::make_shared<std::promise<void>>();
    auto ended = destroyed->get_future();
    std::thread destroyer([r = runtime.release(), destroyed] {
        delete r;
        destroyed->set_value();
    });
    if (ended.wait_for(WINE_RUNTIME_END_WAIT) == std::future_status::ready) {
        destroyer.join();
        return;
    }
    destroyer.detach();
    std::cout << "[ NOTE ] Wine never completed a read on a closed socket; the test's runtime is left behind\n"
              << std::flush;
}

}  // namespace norva::test
