#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using norva::Err;
using norva::Result;
namespace rt = norva::rt;

using Kind = rt::JoinError::Kind;

// Runs whatever is ready on a single-threaded io_context, without blocking: each
// step of a test happens at a point the test chooses.
void drain(asio::io_context& io) {
    io.restart();
    io.poll();
}

// On a one-thread runtime: returns once everything queued before it has run,
// e.g. once a task just spawned has reached its first wait.
void settle(rt::Runtime& runtime) {
    runtime.block_on([]() -> asio::awaitable<void> { co_return; }());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Joins a finished task of a single-threaded io_context.
template <class T>
Result<T, rt::JoinError> join_now(asio::io_context& io, rt::TaskHandle<T>& task) {
    std::optional<Result<T, rt::JoinError>> out;
    rt::spawn(io.get_executor(), [](rt::TaskHandle<T>& t, std::optional<Result<T, rt::JoinError>>& out) -> asio::awaitable<void> {
        out.emplace(co_await t.join());
    }(task, out));
    drain(io);
    if (!out) return Err{rt::JoinError{Kind::timed_out}};
    return std::move(*out);
}

// --- Channel ----------------------------------------------------------------

TEST(RuntimeChannel, DeliversBufferedItemsThenReportsClosed) {
    struct Case {
        std::size_t capacity;
        bool receiver_closes;  // else the last sender goes away
    };
    rt::Runtime runtime(1);
    for (auto c : {Case{0, false}, Case{4, false}, Case{0, true}, Case{4, true}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " receiver_closes " << c.receiver_closes);
        auto [tx, rx] = rt::make_channel<std::string>(c.capacity);
        std::optional<rt::Sender<std::string>> tx2 = tx;
        EXPECT_EQ(tx.try_send("a"), rt::SendStatus::sent);
        EXPECT_EQ(tx2->try_send("b"), rt::SendStatus::sent);
        EXPECT_TRUE(runtime.block_on(tx.send("c")));

        // One copy gone is not the last one.
        tx2.reset();
        EXPECT_FALSE(rx.is_closed());

        if (c.receiver_closes) {
            rx.close();
            std::string kept = "d";
            EXPECT_EQ(tx.try_send(std::move(kept)), rt::SendStatus::closed);
            EXPECT_EQ(kept, "d");  // not consumed by a failed send
            EXPECT_FALSE(runtime.block_on(tx.send("e")));
            EXPECT_FALSE(tx.send_blocking("f"));
            EXPECT_TRUE(tx.is_closed());
        } else {
            tx = rt::Sender<std::string>();
        }
        EXPECT_FALSE(rx.is_closed());  // still holds items

        auto got = runtime.block_on([](rt::Receiver<std::string>& rx) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            while (auto v = co_await rx.recv()) out.push_back(*v);
            co_return out;
        }(rx));
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(rx.is_closed());
        EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    }
}

TEST(RuntimeChannel, BoundedSendWaitsForRoom) {
    asio::io_context io;
    auto [tx, rx] = rt::make_channel<int>(1);
    int sent = 0;
    std::optional<bool> last_send;
    auto producer = rt::spawn(io.get_executor(), [](rt::Sender<int> tx, int& sent, std::optional<bool>& last) -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) {
            last = co_await tx.send(i);
            if (!*last) co_return;
            ++sent;
        }
        last = co_await tx.send(4);
    }(tx, sent, last_send));

    drain(io);
    EXPECT_EQ(sent, 1);  // the second send waits for room
    EXPECT_EQ(tx.try_send(99), rt::SendStatus::full);

    EXPECT_EQ(rx.try_recv(), 1);
    drain(io);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(rx.try_recv(), 2);
    drain(io);
    EXPECT_EQ(sent, 3);
    EXPECT_FALSE(last_send.has_value() && !*last_send);

    // The fourth send is waiting; the receiver going away releases it with false.
    rx = rt::Receiver<int>();
    drain(io);
    EXPECT_TRUE(producer.is_finished());
    EXPECT_EQ(last_send, false);
}

TEST(RuntimeChannel, ManyProducersOnSeveralThreadsOneConsumer) {
    constexpr int ASYNC_PRODUCERS = 4, THREAD_PRODUCERS = 2, PER_PRODUCER = 500;
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::make_channel<std::pair<int, int>>(8);

    std::vector<rt::TaskHandle<void>> tasks;
    for (int p = 0; p < ASYNC_PRODUCERS; ++p) {
        tasks.push_back(runtime.spawn([](rt::Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                // Mix waiting sends with non-blocking ones.
                if (i % 3 == 0 && tx.try_send(std::pair{p, i}) == rt::SendStatus::sent) continue;
                EXPECT_TRUE(co_await tx.send({p, i}));
            }
        }(tx, p)));
    }
    std::vector<std::thread> threads;
    for (int p = ASYNC_PRODUCERS; p < ASYNC_PRODUCERS + THREAD_PRODUCERS; ++p) {
        threads.emplace_back([tx = tx, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) EXPECT_TRUE(tx.send_blocking({p, i}));
        });
    }
    tx = {};  // only the producers hold senders now

    auto next = runtime.block_on([](rt::Receiver<std::pair<int, int>>& rx) -> asio::awaitable<std::map<int, int>> {
        std::map<int, int> next;  // producer -> next expected sequence number
        while (auto item = co_await rx.recv()) {
            auto [p, i] = *item;
            EXPECT_EQ(i, next[p]) << "producer " << p;
            next[p] = i + 1;
        }
        co_return next;
    }(rx));

    for (auto& t : threads) t.join();
    ASSERT_EQ(next.size(), std::size_t{ASYNC_PRODUCERS + THREAD_PRODUCERS});
    for (auto [p, n] : next) EXPECT_EQ(n, PER_PRODUCER) << "producer " << p;
    // A producer's sender goes with its coroutine frame, which can be before
    // its task's end is recorded: wait for that end, which must come.
    for (auto& t : tasks) EXPECT_TRUE(runtime.block_on(t.join()).has_value());
}

TEST(RuntimeChannel, BlockingEndsOnPlainThreads) {
    // Both ends on plain threads.
    {
        auto [tx, rx] = rt::make_channel<int>(2);
        std::thread producer([tx = std::move(tx)] {
            for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send_blocking(i));
        });
        std::vector<int> got;
        std::thread consumer([&, rx = std::move(rx)]() mutable {
            while (auto v = rx.recv_blocking()) got.push_back(*v);
        });
        producer.join();
        consumer.join();
        ASSERT_EQ(got.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i);
    }
    // A coroutine producer feeding a plain-thread consumer, as the GUI thread reads
    // updates from the runtime; recv_for tells "nothing yet" from "finished".
    {
        rt::Runtime runtime(1);
        auto [tx, rx] = rt::make_channel<int>(1);
        EXPECT_EQ(rx.recv_for(1ms), std::nullopt);
        EXPECT_FALSE(rx.is_closed());

        rt::Notify go;
        auto task = runtime.spawn([](rt::Sender<int> tx, rt::Notify& go) -> asio::awaitable<void> {
            co_await go.wait();
            for (int i = 0; i < 100; ++i) co_await tx.send(i);
        }(std::move(tx), go));
        go.notify_one();
        for (int i = 0; i < 100; ++i) {
            auto v = rx.recv_for(10s);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, i);
        }
        EXPECT_EQ(rx.recv_for(10s), std::nullopt);
        EXPECT_TRUE(rx.is_closed());
    }
}

TEST(RuntimeChannel, InterruptedRecvLeavesItemQueued) {
    auto receive = [](rt::Receiver<int>& rx) -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); };

    // Woken by an item, then aborted before it could resume.
    {
        asio::io_context io;
        auto [tx, rx] = rt::make_channel<int>(0);
        auto task = rt::spawn(io.get_executor(), receive(rx));
        drain(io);  // parked in recv()
        task.abort();
        EXPECT_EQ(tx.try_send(42), rt::SendStatus::sent);
        drain(io);
        auto r = join_now(io, task);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::aborted);
        EXPECT_EQ(rx.try_recv(), 42);
    }
    // Woken by an item, then its io_context destroyed before it could resume.
    {
        auto [tx, rx] = rt::make_channel<int>(0);
        rt::TaskHandle<std::optional<int>> task;
        {
            asio::io_context io;
            task = rt::spawn(io.get_executor(), receive(rx));
            drain(io);
            EXPECT_EQ(tx.try_send(42), rt::SendStatus::sent);
        }
        EXPECT_TRUE(task.is_finished());  // reported as aborted
        EXPECT_EQ(rx.try_recv(), 42);
    }
    // Cancelled through its cancellation slot by operator|| while waiting.
    {
        asio::io_context io;
        auto [tx, rx] = rt::make_channel<int>(0);
        std::optional<std::size_t> winner;
        rt::spawn(io.get_executor(), [](rt::Receiver<int>& rx, std::optional<std::size_t>& winner) -> asio::awaitable<void> {
            auto r = co_await (rx.recv() || sleep_for(0ms));
            winner = r.index();
        }(rx, winner));
        // The timer fires on the system's clock, which a single poll may not see yet.
        for (int i = 0; i < 200 && !winner; ++i) {
            io.restart();
            io.run_one_for(10ms);
        }
        drain(io);
        EXPECT_EQ(winner, 1u);
        EXPECT_EQ(tx.try_send(7), rt::SendStatus::sent);
        EXPECT_EQ(rx.try_recv(), 7);
    }
    // recv_timeout gives up, then the next receive gets the late item.
    {
        rt::Runtime runtime(1);
        auto [tx, rx] = rt::make_channel<int>(0);
        EXPECT_EQ(runtime.block_on(rx.recv_timeout(1ms)), std::nullopt);
        EXPECT_FALSE(rx.is_closed());
        tx.try_send(5);
        EXPECT_EQ(runtime.block_on(rx.recv_timeout(10s)), 5);
    }
}

TEST(RuntimeChannel, AbortedReceiversNeverTakeItems) {
    // Receivers are aborted at arbitrary points while items stream in from another
    // thread; every item must reach exactly one receiver that finished.
    constexpr int ITEMS = 500;
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::make_channel<int>(4);
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < ITEMS; ++i) tx.send_blocking(i);
    });

    std::vector<int> got;
    for (int round = 0;; ++round) {
        auto task = runtime.spawn([](rt::Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
            co_return co_await rx.recv();
        }(rx));
        if (round % 2 == 0) task.abort();
        auto r = runtime.block_on(task.join());
        if (!r) {
            ASSERT_EQ(r.error().kind, Kind::aborted);
            continue;
        }
        if (!r.value()) break;
        got.push_back(*r.value());
    }
    producer.join();
    ASSERT_EQ(got.size(), std::size_t{ITEMS});
    for (int i = 0; i < ITEMS; ++i) ASSERT_EQ(got[i], i);
}

// --- Tasks --------------------------------------------------------------------

TEST(RuntimeTask, AbortEndsATaskWhereverItWaits) {
    struct Waits {
        std::pair<rt::Sender<int>, rt::Receiver<int>> full = rt::make_channel<int>(1);
        std::pair<rt::Sender<int>, rt::Receiver<int>> empty = rt::make_channel<int>(0);
        rt::Notify notify;
        std::pair<rt::WatchSender<int>, rt::WatchReceiver<int>> watch = rt::make_watch(0);
        rt::TaskHandle<void> forever;
    };
    struct Case {
        const char* name;
        asio::awaitable<void> (*wait)(Waits&);
    };
    const Case cases[] = {
        {"timer", [](Waits&) -> asio::awaitable<void> { co_await sleep_for(24h); }},
        {"recv", [](Waits& w) -> asio::awaitable<void> { co_await w.empty.second.recv(); }},
        {"recv_timeout", [](Waits& w) -> asio::awaitable<void> { co_await w.empty.second.recv_timeout(24h); }},
        {"send", [](Waits& w) -> asio::awaitable<void> { co_await w.full.first.send(2); }},
        {"notify", [](Waits& w) -> asio::awaitable<void> { co_await w.notify.wait(); }},
        {"watch", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.watch.second.changed(); }},
        {"join", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.forever.join(); }},
        {"join_for", [](Waits& w) -> asio::awaitable<void> { (void)co_await w.forever.join_for(24h); }},
    };

    asio::io_context io;
    Waits waits;
    ASSERT_EQ(waits.full.first.try_send(1), rt::SendStatus::sent);  // now a send has to wait
    waits.forever = rt::spawn(io.get_executor(), sleep_for(24h));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = rt::spawn(io.get_executor(), c.wait(waits));
        drain(io);
        ASSERT_FALSE(task.is_finished());
        task.abort();
        drain(io);
        ASSERT_TRUE(task.is_finished());
        auto r = join_now(io, task);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::aborted);
    }
    // The waits above left their objects usable.
    EXPECT_EQ(waits.full.second.try_recv(), 1);
    EXPECT_EQ(waits.full.first.try_send(3), rt::SendStatus::sent);
    waits.forever.abort();
    drain(io);
    EXPECT_EQ(join_now(io, waits.forever).error().kind, Kind::aborted);
}

TEST(RuntimeTask, JoinForTimesOutThenJoinSucceeds) {
    rt::Runtime runtime(2);
    rt::Notify go;
    // Result<> is not default-constructible, which co_spawn's own completion
    // handler would need.
    auto task = runtime.spawn([](rt::Notify& go) -> asio::awaitable<Result<int, std::string>> {
        co_await go.wait();
        co_return 7;
    }(go));

    auto first = runtime.block_on(task.join_for(20ms));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Kind::timed_out);
    EXPECT_FALSE(task.is_finished());  // a timeout does not abort

    go.notify_one();
    auto second = runtime.block_on(task.join_for(10s));
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(**second, 7);
    EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeTask, FailureAndDetachAndAbortOnDrop) {
    rt::Runtime runtime(1);

    // An exception ends the task as failed and is handed to the joiner.
    auto failing = runtime.spawn([]() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    }());
    auto r = runtime.block_on(failing.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::failed);
    EXPECT_THROW(std::rethrow_exception(r.error().exception), std::runtime_error);

    // Dropping a plain handle leaves the task running; AbortOnDrop ends it. Each
    // task reports through its channel: an item if it ran to the end, a close
    // without item if it was aborted.
    auto start = [&](rt::Notify& go, rt::Sender<int> tx) {
        return runtime.spawn([](rt::Notify& go, rt::Sender<int> tx) -> asio::awaitable<void> {
            co_await go.wait();
            co_await tx.send(1);
        }(go, std::move(tx)));
    };
    rt::Notify go_detached, go_owned;
    auto [tx1, rx1] = rt::make_channel<int>(0);
    auto [tx2, rx2] = rt::make_channel<int>(0);
    {
        auto detached = start(go_detached, std::move(tx1));
        rt::AbortOnDrop<void> owned(start(go_owned, std::move(tx2)));
        settle(runtime);  // both are waiting now
    }
    go_detached.notify_one();
    go_owned.notify_one();
    EXPECT_EQ(rx1.recv_for(10s), 1);
    EXPECT_EQ(rx2.recv_for(10s), std::nullopt);
    EXPECT_TRUE(rx2.is_closed());
}

TEST(RuntimeShutdown, DestroyingTheContextEndsParkedCoroutines) {
    // A task parked on the channel end it owns keeps itself alive until its
    // context goes away; then its frame (and the receiver in it) is destroyed.
    auto [tx, rx] = rt::make_channel<int>(0);
    rt::TaskHandle<void> task;
    {
        rt::Runtime runtime(1);
        task = runtime.spawn([](rt::Receiver<int> rx) -> asio::awaitable<void> {
            co_await rx.recv();
        }(std::move(rx)));
        settle(runtime);
        EXPECT_FALSE(tx.is_closed());
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeShutdown, WaitsForBlockingWorkItsCoroutinesAwait) {
    // The blocking function refers into the awaiting coroutine's frame, so the
    // runtime must not destroy that frame while the function still runs.
    std::promise<void> release;
    std::atomic<bool> done{false};
    auto runtime = std::make_unique<rt::Runtime>(1);
    auto task = runtime->spawn([](std::shared_future<void> go, std::atomic<bool>& done) -> asio::awaitable<void> {
        std::string in_frame = "still here";
        co_await rt::run_blocking([&] {
            go.wait();
            EXPECT_EQ(in_frame, "still here");
            done = true;
        });
    }(release.get_future().share(), done));
    settle(*runtime);

    std::thread destroyer([&] { runtime.reset(); });
    // Lets the destroyer reach its wait first; the outcome must be the same either way.
    std::this_thread::sleep_for(20ms);
    release.set_value();
    destroyer.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(task.is_finished());
}

// --- Blocking work -------------------------------------------------------------

TEST(RuntimeBlocking, RunsOffTheIoThreadsAndResumesOnTheCallersExecutor) {
    rt::Runtime runtime(1);
    auto& io = runtime.context();

    auto [value, ran_on_io, home_after] = runtime.block_on([](asio::io_context& io) -> asio::awaitable<std::tuple<int, bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        bool ran_on_io = true;
        int v = co_await rt::run_blocking([&] {
            ran_on_io = io.get_executor().running_in_this_thread();
            return 42;
        });
        auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        co_return std::tuple{v, ran_on_io, strand && strand->running_in_this_thread()};
    }(io));
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(ran_on_io);
    EXPECT_TRUE(home_after);

    // Exceptions come back to the awaiting coroutine; void works.
    EXPECT_THROW(runtime.block_on(rt::run_blocking([] { throw std::runtime_error("x"); })), std::runtime_error);
    int touched = 0;
    runtime.block_on(rt::run_blocking([&] { touched = 1; }));
    EXPECT_EQ(touched, 1);

    // The only io thread stays free while the blocking work waits for it.
    std::promise<void> release;
    auto released = release.get_future();
    auto waiter = runtime.spawn(rt::run_blocking([&] { return released.wait_for(10s) == std::future_status::ready; }));
    runtime.block_on([](std::promise<void>& p) -> asio::awaitable<void> {
        p.set_value();
        co_return;
    }(release));
    auto ok = runtime.block_on(waiter.join());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
}

// --- Notify and Watch ------------------------------------------------------------

TEST(RuntimeNotify, PermitsAndWatchedValues) {
    asio::io_context io;

    // Without waiters notify_one leaves one permit, however often it is called.
    rt::Notify n;
    n.notify_one();
    n.notify_one();
    auto first = rt::spawn(io.get_executor(), n.wait());
    auto second = rt::spawn(io.get_executor(), n.wait());
    drain(io);
    EXPECT_TRUE(first.is_finished());
    EXPECT_FALSE(second.is_finished());
    // Two waiters, two notifications: both wake.
    auto third = rt::spawn(io.get_executor(), n.wait());
    drain(io);
    n.notify_one();
    n.notify_one();
    drain(io);
    EXPECT_TRUE(second.is_finished());
    EXPECT_TRUE(third.is_finished());
    // notify_all wakes the current waiters and leaves no permit.
    auto a = rt::spawn(io.get_executor(), n.wait());
    auto b = rt::spawn(io.get_executor(), n.wait());
    drain(io);
    n.notify_all();
    drain(io);
    EXPECT_TRUE(a.is_finished() && b.is_finished());
    auto c = rt::spawn(io.get_executor(), n.wait());
    drain(io);
    EXPECT_FALSE(c.is_finished());
    c.abort();
    drain(io);

}

TEST(RuntimeWatch, LatestValueSenderAndReceivers) {
    asio::io_context io;
    // changed() returns once per unseen version; values sent from another
    // thread in between are skipped, never the last one.
    auto [settings, observer] = rt::make_watch(1);
    std::vector<int> seen;
    auto reader = rt::spawn(io.get_executor(),
                            [](rt::WatchReceiver<int>& w, std::vector<int>& seen) -> asio::awaitable<void> {
                                while (co_await w.changed()) seen.push_back(w.get());
                                seen.push_back(-1);  // every sender gone
                            }(observer, seen));
    drain(io);
    EXPECT_TRUE(seen.empty());
    std::thread([&settings = settings] {
        ASSERT_TRUE(settings.send(2).has_value());
        ASSERT_TRUE(settings.send(3).has_value());
    }).join();
    drain(io);
    EXPECT_EQ(seen, std::vector<int>{3});

    // A thread waits too; a subscriber starts out having seen the current value.
    auto late = settings.subscribe();
    EXPECT_EQ(late.changed_blocking_for(std::chrono::milliseconds(0)), std::nullopt);
    std::thread waiter([&late] { EXPECT_TRUE(late.changed_blocking()); });
    ASSERT_TRUE(settings.send(4).has_value());
    waiter.join();
    EXPECT_EQ(late.get(), 4);

    // The last sending end going ends every wait, after what is unseen.
    { auto spare = settings; }
    drain(io);
    EXPECT_EQ(seen, (std::vector<int>{3, 4}));
    { auto gone = std::move(settings); }
    drain(io);
    EXPECT_EQ(seen, (std::vector<int>{3, 4, -1}));
    EXPECT_TRUE(reader.is_finished());
    EXPECT_FALSE(late.changed_blocking());

    // With no receiver left, a sent value is not stored and comes back.
    auto [tx, rx] = rt::make_watch(std::string("kept"));
    { auto drop = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto back = tx.send("refused");
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), "refused");
}

// --- NORVA_CO_TRY -------------------------------------------------------------------

Result<int, std::string> parse(bool ok) {
    if (ok) return 20;
    return Err{std::string("bad number")};
}
Result<void, std::string> check(bool ok) {
    if (ok) return norva::Ok{};
    return Err{std::string("check failed")};
}

asio::awaitable<Result<int, std::string>> parse_and_check(bool parse_ok, bool check_ok) {
    std::string local = "kept alive across the early return";
    int v = NORVA_CO_TRY(parse(parse_ok));
    co_await asio::post(asio::use_awaitable);
    NORVA_CO_TRY(check(check_ok));
    co_return v + static_cast<int>(local.size() > 0);
}

TEST(RuntimeResult, CoTryReturnsEarlyFromCoroutines) {
    rt::Runtime runtime(1);
    auto ok = runtime.block_on(parse_and_check(true, true));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 21);
    auto bad_parse = runtime.block_on(parse_and_check(false, true));
    ASSERT_FALSE(bad_parse);
    EXPECT_EQ(bad_parse.error(), "bad number");
    auto bad_check = runtime.block_on(parse_and_check(true, false));
    ASSERT_FALSE(bad_check);
    EXPECT_EQ(bad_check.error(), "check failed");
}

}  // namespace
