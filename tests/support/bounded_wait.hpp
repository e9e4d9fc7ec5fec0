// Waits of a test on work that runs on a runtime, each with a limit that is
// kept by the waiting thread itself, so that it holds even when the work, a
// peer or the runtime's own threads are stuck: a wait that runs out fails the
// test at once, naming what it waited for.
//
//   auto conn = test::block_on_within(runtime, connect_and_register(config, id), "the relay's registration");
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/watchdog.hpp"

namespace norva::test {

// How long a test waits for one step that involves a peer, a relay or
// another program: far more than any step takes on a loaded machine, under
// Wine or the sanitizers; a step that takes longer has hung.
inline constexpr std::chrono::seconds WAIT_LIMIT{60};
// How long work that ran out of its time is given to end once stopped.
inline constexpr std::chrono::seconds STOP_LIMIT{20};
// A limit of the program's (a peer's silence, a wait for an answer) that a
// test sets short yet needs not to run out while the test does its part:
// a stall of a loaded machine stays well below it, and a test that waits it
// out still ends in seconds. A test that only waits for a limit to end
// something may set it shorter: a stall then only delays the end.
inline constexpr std::chrono::seconds STALL_PROOF_LIMIT{2};

// Thrown by a wait that ran out, after the test was failed with its text.
struct WaitRanOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "file.cpp:123", where a wait is made in a test.
inline std::string wait_site(const std::source_location& where) {
    return fmt::format("{}:{}", std::filesystem::path(where.file_name()).filename().string(), where.line());
}

// Ends the program at once with `text`, naming the test: for work that does
// not even stop, and that the test's own end would therefore wait for.
[[noreturn]] inline void end_stuck_program(const std::string& text) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "[  STUCK   ] %s%s%s: %s\n", test ? test->test_suite_name() : "", test ? "." : "",
                 test ? test->name() : "", text.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// Waits here for `task` to end, at most `limit`: how it ended. When the
// limit passes first, the test fails with "{what} did not end within {} s",
// the task is aborted, and WaitRanOut is thrown once it has ended; a task
// that does not end within STOP_LIMIT of its abort ends the program. Never
// from a worker thread of `runtime`.
template <class T>
Result<T, rt::JoinError> join_within(rt::Runtime& runtime, const rt::TaskHandle<T>& task, std::string_view what,
                                     std::chrono::milliseconds limit = WAIT_LIMIT) {
    // The watchdog leaves this wait to its own limit and to its stop.
    const Step step(std::string(what), limit + STOP_LIMIT + std::chrono::seconds(10));
    std::promise<Result<T, rt::JoinError>> done;
    auto joined = done.get_future();
    asio::co_spawn(runtime.executor(), rt::detail::fulfil(std::move(done), task.join()), asio::detached);
    if (joined.wait_for(limit) == std::future_status::ready) return joined.get();
    const std::string text = fmt::format("{} did not end within {} s", what,
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    ADD_FAILURE() << text;
    task.abort();
    if (joined.wait_for(STOP_LIMIT) != std::future_status::ready) end_stuck_program(text + ", nor once stopped");
    throw WaitRanOut(text);
}

// Runs `body` on `runtime` and waits here for it, at most `limit`: its value,
// or its exception rethrown. Runs out as join_within does.
template <class T>
T block_on_within(rt::Runtime& runtime, asio::awaitable<T> body, std::string_view what,
                  std::chrono::milliseconds limit = WAIT_LIMIT) {
    auto task = runtime.spawn(std::move(body));
    auto ended = join_within(runtime, task, what, limit);
    if (!ended) {
        if (ended.error().exception) std::rethrow_exception(ended.error().exception);
        throw std::runtime_error(fmt::format("{} was aborted", what));
    }
    if constexpr (!std::is_void_v<T>) return std::move(*ended);
}

}  // namespace norva::test
