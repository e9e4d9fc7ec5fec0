// The end of a test's runtime under Wine (support/runtime_end.hpp): a
// runtime whose destruction waits for a completion that never comes is left
// behind, and destroys nothing of its test after the test's end. A read on a
// pipe that the runtime does not own, and so does not close at its end,
// stands in for the read Wine never completed on a closed socket; writing to
// the pipe after the test's end completes it, as Wine may still do.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "runtime/runtime.hpp"
#include "support/runtime_end.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;

// What a test's coroutine frames reach of the test, and when.
struct TheTest {
    std::mutex mu;
    std::condition_variable changed;
    bool ended = false;
    bool frame_destroyed = false;
    bool destroyed_after_end = false;
    bool runtime_halted = false;

    void note(bool TheTest::*what) {
        std::lock_guard lk(mu);
        this->*what = true;
        changed.notify_all();
    }
};

// A frame's local that reaches its test when the frame is destroyed.
struct ReachesTheTest {
    TheTest* test;
    ~ReachesTheTest() {
        std::lock_guard lk(test->mu);
        test->frame_destroyed = true;
        test->destroyed_after_end = test->ended;
        test->changed.notify_all();
    }
};

// Both ends of a pipe, the reading one overlapped.
struct Pipe {
    HANDLE reader;
    HANDLE writer;
};

Pipe make_pipe() {
    static std::atomic<int> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\norva-runtime-end-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++);
    const HANDLE reader = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1,
                                           0, 64, 0, nullptr);
    if (reader == INVALID_HANDLE_VALUE) throw std::runtime_error("no pipe");
    const HANDLE writer = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (writer == INVALID_HANDLE_VALUE) throw std::runtime_error("no pipe client");
    return {reader, writer};
}

// Registers `pipe`'s reading end with `ctx`'s completion port, through a
// handle of its own that it closes again: the runtime does not own the pipe.
void register_unowned(asio::io_context& ctx, const Pipe& pipe) {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), pipe.reader, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        throw std::runtime_error("no duplicate");
    asio::windows::stream_handle registered(ctx, own);
}

// Starts a read of a byte from `pipe`, which the runtime does not own.
auto unowned_read(HANDLE pipe) {
    return [pipe](char& byte, auto handler) {
        asio::windows::overlapped_ptr read(asio::get_associated_executor(handler), std::move(handler));
        if (ReadFile(pipe, &byte, 1, nullptr, read.get()) || GetLastError() != ERROR_IO_PENDING) {
            read.complete(asio::error_code(static_cast<int>(GetLastError()), asio::system_category()), 0);
            return;
        }
        read.release();
    };
}

// Reads a byte with `start(byte, handler)`, telling `pending` once the read
// has started.
template <class Start>
asio::awaitable<void> read_a_byte(Start start, TheTest* test, std::promise<void> pending) {
    const ReachesTheTest local{test};
    char byte = 0;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, std::size_t)>(
        [&](auto handler) {
            start(byte, std::move(handler));
            pending.set_value();
        },
        asio::use_awaitable);
}

// The test's part in a child of its own, where the thread left with the
// runtime stays until the child's end: ends with 0 when that thread halted
// before the test's end and nothing of the test was destroyed after.
[[noreturn]] void end_a_runtime_that_waits_for_ever() {
    auto& test = *new TheTest;  // the thread left with the runtime keeps a way to it
    const Pipe pipe = make_pipe();
    auto runtime = std::make_unique<rt::Runtime>(1);
    register_unowned(runtime->context(), pipe);
    std::promise<void> reading;
    auto pending = reading.get_future();
    runtime->spawn(read_a_byte(unowned_read(pipe.reader), &test, std::move(reading)));
    pending.get();

    const bool left_behind = test::end_runtime_within(std::move(runtime), 0ms,
                                                      [&test] { test.note(&TheTest::runtime_halted); });
    test.note(&TheTest::ended);
    DWORD written = 0;
    if (!WriteFile(pipe.writer, "x", 1, &written, nullptr)) std::_Exit(2);
    // Unless the thread left with the runtime has halted, the read's
    // completion reaches it and destroys the frame.
    std::unique_lock lk(test.mu);
    test.changed.wait(lk, [&] { return test.runtime_halted || test.frame_destroyed; });
    const char* destroyed = !test.frame_destroyed ? "never" : test.destroyed_after_end ? "after the end" : "before it";
    std::fprintf(stderr, "left behind: %s, halted before the test's end: %s, frame destroyed: %s\n",
                 left_behind ? "yes" : "no", test.runtime_halted ? "yes" : "no", destroyed);
    std::fflush(stderr);
    std::exit(left_behind && test.runtime_halted && !test.frame_destroyed ? 0 : 1);
}

TEST(RuntimeEnd, ARuntimeLeftBehindDestroysNothingOfItsTestAfterTheEnd) {
    EXPECT_EXIT(end_a_runtime_that_waits_for_ever(), ::testing::ExitedWithCode(0),
                "left behind: yes, halted before the test's end: yes, frame destroyed: never");
}

// A destruction that ends within the wait, here once the runtime has closed
// the pipe and the read's completion has come, is awaited: nothing is left
// behind, and every frame is destroyed before the return.
TEST(RuntimeEnd, ARuntimeWhoseDestructionEndsIsDestroyedBeforeTheReturn) {
    TheTest test;
    const Pipe pipe = make_pipe();
    auto runtime = std::make_unique<rt::Runtime>(1);
    std::promise<void> reading;
    auto pending = reading.get_future();
    // The frame owns the pipe (what is moved from it goes with this line).
    runtime->spawn(read_a_byte(
        [reader = asio::windows::stream_handle(runtime->context(), pipe.reader)](char& byte, auto handler) mutable {
            reader.async_read_some(asio::buffer(&byte, 1), std::move(handler));
        },
        &test, std::move(reading)));
    pending.get();

    EXPECT_FALSE(test::end_runtime_within(std::move(runtime), 1h));
    EXPECT_TRUE(test.frame_destroyed);
    CloseHandle(pipe.writer);
}

}  // namespace
}  // namespace norva

#endif
