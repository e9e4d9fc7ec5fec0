// The test program's watchdog. Every test runs under it from its start to its
// end (the fixture's making, set-up, body, tear-down and destruction), and
// so do the moments between tests and the program's end after the last one.
// What a test does is cut into steps: the test support notes each bounded
// wait while it waits, and the fixtures' ends. A step that lasts longer than
// its limit has hung somewhere that no bounded wait covers (a destructor, a
// join, a call that blocks): the watchdog then prints
// "[  STUCK   ] Suite.Name: still in {step} after {limit}" and ends the
// program at once with a failure, rather than leave it to whoever runs the
// program to stop it at a limit of their own.
//
//   test::Step step("the 16 GiB file's hashing", 420s);   // a long step of a test
//
// A step given no limit of its own has STEP_LIMIT, or NORVA_TEST_STEP_LIMIT_MS
// when the environment names one. No step outlasts the program's own limit
// (PROGRAM_LIMIT from the watchdog's start, or NORVA_TEST_PROGRAM_LIMIT_MS),
// which stays under the limits that wrap a test program, so that a program
// that runs too long names its step before something outside ends it without
// a word. Noting a step is a no-op in a program that runs no watchdog (the
// test relay and host programs).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace norva::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int STEP_SLOWDOWN = 3;  // the sanitizers' builds run that much slower
#else
inline constexpr int STEP_SLOWDOWN = 1;
#endif
// How long one step may last when it has no limit of its own: as long as a
// bounded wait for a peer (WAIT_LIMIT) may take.
inline constexpr std::chrono::milliseconds STEP_LIMIT{60'000 * STEP_SLOWDOWN};
// How long a whole test program may run: under the least of the limits that
// wrap it, ctest's TIMEOUT (600 s, tests/CMakeLists.txt) and the Windows test
// script's (570 s, scripts/wine-test.sh), with room for the program's start
// and for the report.
inline constexpr std::chrono::milliseconds PROGRAM_LIMIT{540'000};

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    // Watches from a thread of its own, which is never joined: destroy a
    // Watchdog only when the process ends anyway.
    explicit Watchdog(std::chrono::milliseconds default_limit,
                      std::chrono::milliseconds program_limit = PROGRAM_LIMIT)
        : default_limit_(default_limit), program_limit_(program_limit), program_end_(Clock::now() + program_limit) {
        std::thread([this] { watch(); }).detach();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts (or moves on) to `step` of `test`, which may last `limit` (the
    // default limit when none is given).
    void step(std::string test, std::string step, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        std::lock_guard lk(mu_);
        test_ = std::move(test);
        note(std::move(step), limit);
    }
    // Moves on to `step` of the test already named.
    void step(std::string step, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        std::lock_guard lk(mu_);
        note(std::move(step), limit);
    }
    // The current step, as the report names it.
    std::string where() const {
        std::lock_guard lk(mu_);
        return step_;
    }

private:
    void note(std::string step, std::optional<std::chrono::milliseconds> limit) {
        step_ = std::move(step);
        limit_ = limit.value_or(default_limit_);
        deadline_ = std::min(Clock::now() + limit_, program_end_);
        changed_.notify_all();
    }

    void watch() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (!deadline_) {
                changed_.wait(lk);
                continue;
            }
            const Clock::time_point deadline = *deadline_;
            if (changed_.wait_until(lk, deadline) == std::cv_status::no_timeout || Clock::now() < deadline) continue;
            if (deadline_ != deadline) continue;  // moved on meanwhile
            if (deadline == program_end_) {
                std::fprintf(stderr, "[  STUCK   ] %s: still in %s at the program's limit of %s\n", test_.c_str(),
                             step_.c_str(), duration_text(program_limit_).c_str());
            } else {
                std::fprintf(stderr, "[  STUCK   ] %s: still in %s after %s\n", test_.c_str(), step_.c_str(),
                             duration_text(limit_).c_str());
            }
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(1);
        }
    }

    static std::string duration_text(std::chrono::milliseconds d) {
        if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
        return std::to_string(d.count()) + " ms";
    }

    const std::chrono::milliseconds default_limit_;
    const std::chrono::milliseconds program_limit_;
    const Clock::time_point program_end_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string test_;
    std::string step_;
    std::chrono::milliseconds limit_{0};
    std::optional<Clock::time_point> deadline_;
};

namespace watchdog_detail {
inline std::atomic<Watchdog*> running{nullptr};

// The environment's `name` in milliseconds, or `fallback` when it names none.
inline std::chrono::milliseconds limit_from_env(const char* name, std::chrono::milliseconds fallback) {
    if (const char* env = std::getenv(name); env && *env) {
        const long long ms = std::atoll(env);
        if (ms > 0) return std::chrono::milliseconds(ms);
    }
    return fallback;
}
}  // namespace watchdog_detail

// The program's watchdog, started once and never destroyed, so that it
// also watches the program's end; its default limit is STEP_LIMIT or
// NORVA_TEST_STEP_LIMIT_MS, the program's PROGRAM_LIMIT or
// NORVA_TEST_PROGRAM_LIMIT_MS.
inline Watchdog& start_watchdog() {
    static Watchdog* const dog = [] {
        auto* made = new Watchdog(watchdog_detail::limit_from_env("NORVA_TEST_STEP_LIMIT_MS", STEP_LIMIT),
                                  watchdog_detail::limit_from_env("NORVA_TEST_PROGRAM_LIMIT_MS", PROGRAM_LIMIT));
        watchdog_detail::running.store(made);
        return made;
    }();
    return *dog;
}

// Moves the running watchdog, if any, on to `step` of the current test.
inline void note_step(std::string step, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    if (Watchdog* dog = watchdog_detail::running.load()) dog->step(std::move(step), limit);
}

// A step for as long as this lives: then "{the step before}, after {step}".
class Step {
public:
    explicit Step(std::string step, std::optional<std::chrono::milliseconds> limit = std::nullopt)
        : step_(std::move(step)) {
        if (Watchdog* dog = watchdog_detail::running.load()) before_ = dog->where();
        note_step(step_, limit);
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() {
        const auto at = before_.find(", after ");
        note_step(before_.substr(0, at) + ", after " + step_);
    }

private:
    std::string step_;
    std::string before_;
};

}  // namespace norva::test
