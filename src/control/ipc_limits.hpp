// The time limits the window and the service agree on, kept together so
// that the window's waits are made from the service's limits and cannot
// fall short of them.
#pragma once

#include <chrono>

namespace norva {

// How long the window waits for one exchange with the service.
inline constexpr std::chrono::milliseconds IPC_EXCHANGE_LIMIT{5000};

// How long the service gives the file of a SendHostFile to open before it
// answers "timed out opening the file".
inline constexpr std::chrono::milliseconds HOST_FILE_OPEN_LIMIT{10000};

// How long the window waits for the answer to a SendHostFile: the service's
// open limit and an exchange's time beyond it, so that the service's answer
// (the send started, or the open timed out) always arrives before the window
// gives up.
constexpr std::chrono::milliseconds host_file_answer_wait(std::chrono::milliseconds open_limit,
                                                          std::chrono::milliseconds exchange_limit) {
    return open_limit + exchange_limit;
}

}  // namespace norva
