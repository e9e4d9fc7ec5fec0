// Outbound pacer benchmarks: frame pushes merged into the waiting frames on
// their own, and the whole sending path (pacer, sealing sender, link queue)
// against a link that carries a fixed number of bytes per second.
//
// Counters: pushed = frames pushed per second, tiles = tiles pushed per second,
// sent = VideoFrame messages that reached the link per second, link_MBps = the
// bytes the link took per second.
//
// On glibc the 510-tile merge row mostly measures the heap growing and being
// trimmed again on every push; GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456
// shows the pacer's own cost.

#include <benchmark/benchmark.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "session/pacer.hpp"
#include "runtime/runtime.hpp"

namespace norva {
namespace {

constexpr uint32_t WIDTH = 1920, HEIGHT = 1080;
constexpr uint32_t COLS = (WIDTH + 63) / 64, ROWS = (HEIGHT + 63) / 64;  // 30 x 17 tiles
constexpr size_t TILE_BYTES = 2048;  // on average: about a WebP tile of ordinary screen content

// `count` tiles starting at tile index `first` of the 1920x1080 grid.
std::vector<TileUpdate> make_tiles(size_t first, size_t count) {
    std::vector<TileUpdate> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t k = (first + i) % (COLS * ROWS);
        TileUpdate t;
        t.x = uint32_t(k % COLS) * 64;
        t.y = uint32_t(k / COLS) * 64;
        t.width = 64;
        t.height = 64;
        t.encoding = TileEncoding::Webp;
        // Encoded tiles differ in size; 1/2 to 3/2 of the average.
        t.data.assign(TILE_BYTES / 2 + (k * 2654435761u) % TILE_BYTES, uint8_t(k));
        out.push_back(std::move(t));
    }
    return out;
}

// Two frames wait and nobody pops: every push is merged into the newer one.
void BM_PacerMergePush(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    auto pacer = pacer_new();
    pacer_push(*pacer, 1, WIDTH, HEIGHT, 1, make_tiles(0, n));
    pacer_push(*pacer, 1, WIDTH, HEIGHT, 2, make_tiles(0, n));
    uint64_t seq = 3;
    size_t first = 0;
    for (auto _ : state) {
        pacer_push(*pacer, 1, WIDTH, HEIGHT, seq++, make_tiles(first, n));
        first += n / 2;  // half of the positions new, half replaced
    }
    state.counters["pushed"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tiles"] = benchmark::Counter(double(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacerMergePush)->Arg(16)->Arg(128)->Arg(510);

// Reference for the row above: the same tile lists built and the previous
// ones freed, without a pacer. The allocator's share of the cost.
void BM_TileListChurn(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    auto previous = make_tiles(0, n);
    size_t first = 0;
    for (auto _ : state) {
        auto next = make_tiles(first, n);
        first += n / 2;
        std::swap(previous, next);
    }
    state.counters["tiles"] = benchmark::Counter(double(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TileListChurn)->Arg(16)->Arg(128)->Arg(510);

// Takes items off the link queue no faster than `bytes_per_s`, telling the
// sender (through `unsent`) what it has written, as the link's writer does.
asio::awaitable<void> throttled_link(rt::Receiver<LinkItem> rx, std::shared_ptr<UnsentBytes> unsent,
                                     double bytes_per_s, std::atomic<uint64_t>& items, std::atomic<uint64_t>& bytes) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    double carried = 0;
    for (;;) {
        auto receiving = rx.recv();
        auto item = co_await std::move(receiving);
        if (!item) co_return;
        const auto* b = std::get_if<Bytes>(&item->what);
        carried += b ? double(b->size()) : 0;
        timer.expires_at(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(carried / bytes_per_s)));
        co_await timer.async_wait(asio::use_awaitable);
        bytes += b ? b->size() : 0;
        unsent->written(b ? b->size() : 0, item->on_written);
        ++items;
    }
}

// The capture side pushes 64-tile frames (128 KiB) as fast as it can; the
// sender seals and queues them on a link carrying range(0) MB/s.
void BM_PacerThrottledSender(benchmark::State& state) {
    const double rate = double(state.range(0)) * 1e6;
    constexpr size_t n = 64;
    rt::Runtime runtime(2);
    auto pacer = pacer_new();
    SharedSecret ss;
    for (size_t i = 0; i < ss.span().size(); ++i) ss.span()[i] = uint8_t(i + 1);
    auto cipher = std::make_shared<SessionCipher>(session_cipher_new(std::move(ss), false));
    auto [tx, rx] = rt::make_channel<LinkItem>(LINK_QUEUE_CAPACITY);
    auto unsent = std::make_shared<UnsentBytes>();
    auto writer = std::make_shared<LinkWriter>(true, 1, std::move(tx), unsent);
    std::atomic<uint64_t> items{0}, bytes{0};
    auto link = runtime.spawn(throttled_link(std::move(rx), unsent, rate, items, bytes));
    auto sender = runtime.spawn(host_send_loop(std::move(writer), pacer, cipher));

    uint64_t seq = 1;
    size_t first = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pacer_push(*pacer, 1, WIDTH, HEIGHT, seq++, make_tiles(first, n));
        first += n / 2;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double sent = double(items.load()), carried = double(bytes.load());

    pacer_close(*pacer);
    sender.abort();
    link.abort();
    (void)runtime.block_on(sender.join_for(std::chrono::seconds(5)));
    (void)runtime.block_on(link.join_for(std::chrono::seconds(5)));

    state.counters["pushed"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["sent"] = benchmark::Counter(sent / secs);
    state.counters["link_MBps"] = benchmark::Counter(carried / secs / 1e6);
}
BENCHMARK(BM_PacerThrottledSender)->Arg(2)->Arg(20)->Arg(200)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace norva
