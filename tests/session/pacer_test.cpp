#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <tuple>

#include "session/pacer.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "session/transfer_fixture.hpp"
#include "viewer_support.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::eventually;

using Tile = std::tuple<uint32_t, uint32_t, uint8_t>;  // x, y, content tag

TileUpdate tile(uint32_t x, uint32_t y, uint8_t tag) {
    TileUpdate t;
    t.x = x;
    t.y = y;
    t.width = 64;
    t.height = 64;
    t.encoding = TileEncoding::RawBgra;
    t.data = Bytes{tag};
    return t;
}

std::vector<TileUpdate> tiles(std::initializer_list<Tile> list) {
    std::vector<TileUpdate> out;
    for (auto [x, y, tag] : list) out.push_back(tile(x, y, tag));
    return out;
}

std::vector<Tile> tiles_of(const msg::VideoFrame& f) {
    std::vector<Tile> out;
    for (const auto& t : f.tiles) out.emplace_back(t.x, t.y, t.data.empty() ? 0 : t.data[0]);
    return out;
}

msg::VideoFrame pop_frame(Pacer& p) {
    auto m = pacer_try_pop(p);
    EXPECT_TRUE(m && std::holds_alternative<msg::VideoFrame>(*m));
    if (!m || !std::holds_alternative<msg::VideoFrame>(*m)) return {};
    return std::get<msg::VideoFrame>(std::move(*m));
}

uint64_t pong_of(const std::optional<SessionMessage>& m) {
    EXPECT_TRUE(m && std::holds_alternative<msg::SessionPong>(*m));
    return m && std::holds_alternative<msg::SessionPong>(*m) ? std::get<msg::SessionPong>(*m).timestamp_ms : 0;
}

SessionMessage pong(uint64_t ts) { return msg::SessionPong{ts}; }

uint64_t ping_of(const std::optional<SessionMessage>& m) {
    EXPECT_TRUE(m && std::holds_alternative<msg::SessionPing>(*m));
    return m && std::holds_alternative<msg::SessionPing>(*m) ? std::get<msg::SessionPing>(*m).timestamp_ms : 0;
}

SessionMessage ping(uint64_t ts) { return msg::SessionPing{ts}; }


// ------------------------------------------------------------------ pacer --

TEST(PacerMerge, ThirdFrameMergesIntoTheNewestTileByTile) {
    auto p = pacer_new();
    // Tiles pushed out of order come out row-major (y first).
    pacer_push(*p, 7, 640, 480, 1, tiles({{64, 0, 0xA2}, {0, 0, 0xA1}}));
    pacer_push(*p, 7, 640, 480, 2, tiles({{0, 64, 0xB2}, {0, 0, 0xB1}}));
    // The third frame: a duplicate position within the list keeps the later tile.
    pacer_push(*p, 7, 640, 480, 3, tiles({{128, 0, 0xC0}, {0, 64, 0xC2}, {128, 0, 0xC3}}));
    EXPECT_EQ(pacer_queued_frames(*p), 2u);

    const auto first = pop_frame(*p);
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(tiles_of(first), (std::vector<Tile>{{0, 0, 0xA1}, {64, 0, 0xA2}}));

    const auto second = pop_frame(*p);
    EXPECT_EQ(std::tie(second.monitor_id, second.width, second.height, second.seq),
              std::make_tuple(7u, 640u, 480u, uint64_t{3}));
    EXPECT_EQ(tiles_of(second), (std::vector<Tile>{{0, 0, 0xB1}, {128, 0, 0xC3}, {0, 64, 0xC2}}));
    EXPECT_FALSE(pacer_try_pop(*p));
}

TEST(PacerMerge, FrameOfAnotherMonitorOrSizeReplacesTheWaitingOnes) {
    struct Case {
        uint32_t monitor, width, height;
    };
    for (const Case c : {Case{8, 640, 480}, Case{7, 800, 480}, Case{7, 640, 600}}) {
        SCOPED_TRACE(testing::Message() << c.monitor << " " << c.width << "x" << c.height);
        auto p = pacer_new();
        pacer_push(*p, 7, 640, 480, 1, tiles({{0, 0, 1}}));
        pacer_push(*p, 7, 640, 480, 2, tiles({{0, 0, 2}}));
        pacer_push(*p, c.monitor, c.width, c.height, 3, tiles({{64, 0, 3}}));
        EXPECT_EQ(pacer_queued_frames(*p), 1u);
        const auto f = pop_frame(*p);
        EXPECT_EQ(std::tie(f.monitor_id, f.width, f.height, f.seq),
                  std::make_tuple(c.monitor, c.width, c.height, uint64_t{3}));
        EXPECT_EQ(tiles_of(f), (std::vector<Tile>{{64, 0, 3}}));
    }
}

TEST(PacerOrder, ControlMessagesOvertakeFramesAndKeepTheirOrder) {
    auto p = pacer_new();
    pacer_push(*p, 1, 64, 64, 1, tiles({{0, 0, 1}}));
    pacer_push_message(*p, ping(10));
    pacer_push(*p, 1, 64, 64, 2, tiles({{0, 0, 2}}));
    pacer_push_message(*p, pong(11));
    pacer_push_message(*p, ping(12));

    EXPECT_EQ(ping_of(pacer_try_pop(*p)), 10u);
    EXPECT_EQ(pong_of(pacer_try_pop(*p)), 11u);
    EXPECT_EQ(ping_of(pacer_try_pop(*p)), 12u);
    EXPECT_EQ(pop_frame(*p).seq, 1u);
    EXPECT_EQ(pop_frame(*p).seq, 2u);
}

TEST(PacerOrder, OnlyTheNewestUnsentPongWaits) {
    // A peer that pings a hundred thousand times without reading leaves one answer.
    auto p = pacer_new();
    pacer_push_message(*p, ping(1));
    for (uint64_t ts = 1; ts <= 100000; ++ts) pacer_push_message(*p, pong(ts));
    pacer_push_message(*p, ping(2));
    EXPECT_EQ(ping_of(pacer_try_pop(*p)), 1u);
    EXPECT_EQ(pong_of(pacer_try_pop(*p)), 100000u);  // in the place of the first
    EXPECT_EQ(ping_of(pacer_try_pop(*p)), 2u);
    EXPECT_FALSE(pacer_try_pop(*p));
    // Once sent, the next ping's answer queues again.
    pacer_push_message(*p, pong(7));
    EXPECT_EQ(pong_of(pacer_try_pop(*p)), 7u);
}

TEST(PacerClose, DrainsWhatWasQueuedThenEndsAndIgnoresLaterPushes) {
    rt::Runtime runtime(2);
    auto p = pacer_new();
    pacer_push_message(*p, pong(1));
    pacer_push(*p, 1, 64, 64, 5, tiles({{0, 0, 1}}));
    pacer_close(*p);
    pacer_push_message(*p, pong(2));
    pacer_push(*p, 1, 64, 64, 6, tiles({{0, 0, 2}}));
    EXPECT_EQ(pacer_queued_frames(*p), 1u);

    auto popped = runtime.block_on([](std::shared_ptr<Pacer> p) -> asio::awaitable<std::vector<SessionMessage>> {
        std::vector<SessionMessage> out;
        for (;;) {
            auto next = pacer_pop(p);
            auto m = co_await std::move(next);
            if (!m) co_return out;
            out.push_back(std::move(*m));
        }
    }(p));
    ASSERT_EQ(popped.size(), 2u);
    EXPECT_EQ(pong_of(popped[0]), 1u);
    ASSERT_TRUE(std::holds_alternative<msg::VideoFrame>(popped[1]));
    EXPECT_EQ(std::get<msg::VideoFrame>(popped[1]).seq, 5u);
}

// A waiting pop is woken by a push from a plain thread and by close; an
// empty tile list queues nothing.
TEST(PacerWake, PushFromThreadAndCloseWakeTheWaitingPop) {
    rt::Runtime runtime(2);
    auto p = pacer_new();

    auto pop = runtime.spawn(pacer_pop(p));
    std::thread([&] { pacer_push(*p, 1, 64, 64, 1, {}); }).join();
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(pop.is_finished());
    EXPECT_EQ(pacer_queued_frames(*p), 0u);

    std::thread([&] { pacer_push_message(*p, pong(9)); }).join();
    auto got = runtime.block_on(pop.join_for(5s));
    ASSERT_TRUE(got);
    EXPECT_EQ(pong_of(*got), 9u);

    auto last = runtime.spawn(pacer_pop(p));
    std::this_thread::sleep_for(10ms);
    std::thread([&] { pacer_close(*p); }).join();
    auto ended = runtime.block_on(last.join_for(5s));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
}

// ------------------------------------------------------- file back-pressure --

SessionMessage chunk(uint64_t offset) { return msg::FileChunk{1, offset, Bytes(16, 0x5A)}; }

TEST(PacerFiles, FileMessagesWaitForRoomWhileOtherControlMessagesDoNot) {
    rt::Runtime runtime(2);
    auto p = pacer_new();
    std::atomic<size_t> pushed{0};
    auto producer = runtime.spawn([](std::shared_ptr<Pacer> p, std::atomic<size_t>& pushed) -> asio::awaitable<bool> {
        for (size_t i = 0; i <= PACER_FILE_QUEUE_CAPACITY; ++i) {
            auto m = chunk(i);
            auto push = pacer_push_file_message(p, std::move(m));
            if (!co_await std::move(push)) co_return false;
            ++pushed;
        }
        co_return true;
    }(p, pushed));

    ASSERT_TRUE(eventually([&] { return pushed == PACER_FILE_QUEUE_CAPACITY; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(pushed, PACER_FILE_QUEUE_CAPACITY);  // the last one waits for room
    pacer_push_message(*p, pong(3));              // not bounded

    auto first = pacer_try_pop(*p);  // one file message leaves: room for the last
    ASSERT_TRUE(first && std::holds_alternative<msg::FileChunk>(*first));
    auto done = runtime.block_on(producer.join_for(5s));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    EXPECT_EQ(pushed, PACER_FILE_QUEUE_CAPACITY + 1);

    // Queue order is kept across the wait: the pong overtook the last chunk.
    for (size_t i = 1; i < PACER_FILE_QUEUE_CAPACITY; ++i) ASSERT_TRUE(pacer_try_pop(*p));
    EXPECT_EQ(pong_of(pacer_try_pop(*p)), 3u);
    auto last = pacer_try_pop(*p);
    ASSERT_TRUE(last && std::holds_alternative<msg::FileChunk>(*last));
    EXPECT_EQ(std::get<msg::FileChunk>(*last).offset, PACER_FILE_QUEUE_CAPACITY);

    // A producer waiting for room is released by close, its message dropped.
    for (size_t i = 0; i < PACER_FILE_QUEUE_CAPACITY; ++i) pacer_push_message(*p, chunk(i));
    auto blocked = runtime.spawn(pacer_push_file_message(p, chunk(99)));
    std::this_thread::sleep_for(10ms);
    pacer_close(*p);
    auto released = runtime.block_on(blocked.join_for(5s));
    ASSERT_TRUE(released);
    EXPECT_FALSE(*released);
}

TEST(PacerFiles, ForwarderPassesFileMessagesDropsOthersAndEndsWithItsSenders) {
    rt::Runtime runtime(2);
    auto p = pacer_new();
    auto [session_end, engine_end] = new_session_channels();
    auto forwarder = runtime.spawn(forward_file_messages(std::move(session_end.outbound), p));

    ASSERT_EQ(engine_end.outbound.try_send(SessionMessage(msg::SessionPing{5})), rt::SendStatus::sent);
    ASSERT_EQ(engine_end.outbound.try_send(SessionMessage(msg::FileAck{4, true, std::nullopt})),
              rt::SendStatus::sent);
    engine_end.outbound = {};  // the last sender goes
    ASSERT_TRUE(runtime.block_on(forwarder.join_for(5s)));

    auto m = pacer_try_pop(*p);
    ASSERT_TRUE(m && std::holds_alternative<msg::FileAck>(*m));
    EXPECT_EQ(std::get<msg::FileAck>(*m).transfer_id, 4u);
    EXPECT_FALSE(pacer_try_pop(*p));
}

// ------------------------------------------------------------- the sender --

// host_send_loop over a link writer whose queue the test reads; the test
// opens what the host sealed with the viewer's cipher. What it takes counts
// as written to the socket at once, unless `hold` says otherwise: then it
// waits for write_held.
struct SenderRig {
    rt::Runtime runtime{2};
    std::shared_ptr<Pacer> pacer = pacer_new();
    std::unique_ptr<SessionCipher> viewer;
    std::shared_ptr<SessionCipher> host;
    std::shared_ptr<UnsentBytes> unsent = std::make_shared<UnsentBytes>();
    std::shared_ptr<LinkWriter> writer;
    rt::Receiver<LinkItem> link;
    rt::TaskHandle<void> sender;
    std::shared_ptr<TransferHub> hub;  // given to the sender when set
    std::deque<std::pair<std::size_t, LinkWritten>> held;

    SenderRig() {
        SharedSecret ss;
        for (size_t i = 0; i < ss.span().size(); ++i) ss.span()[i] = static_cast<uint8_t>(i * 7 + 1);
        viewer = std::make_unique<SessionCipher>(session_cipher_new(ss.clone(), true));
        host = std::make_shared<SessionCipher>(session_cipher_new(std::move(ss), false));
        auto [tx, rx] = rt::make_channel<LinkItem>(LINK_QUEUE_CAPACITY);
        writer = std::make_shared<LinkWriter>(true, 1, std::move(tx), unsent);
        link = std::move(rx);
    }
    ~SenderRig() {
        pacer_close(*pacer);
        if (sender) sender.abort();
    }

    void start() {
        sender = runtime.spawn(host_send_loop(writer, pacer, host, hub));
        writer.reset();  // the sender holds the only reference now
    }

    // The socket takes the oldest held payload.
    void write_held() {
        ASSERT_FALSE(held.empty());
        unsent->written(held.front().first, held.front().second);
        held.pop_front();
    }

    // The next payload on the link, opened and decoded; its sealed size too.
    std::pair<SessionMessage, size_t> next(bool hold = false) {
        auto item = link.recv_for(5s);
        EXPECT_TRUE(item && std::holds_alternative<Bytes>(item->what));
        if (!item) return {msg::Error{"nothing sent"}, 0};
        const Bytes& sealed = std::get<Bytes>(item->what);
        if (hold) {
            held.emplace_back(sealed.size(), item->on_written);
        } else {
            unsent->written(sealed.size(), item->on_written);
        }
        auto plain = session_open(*viewer, sealed);
        EXPECT_TRUE(plain);
        auto m = decode_session_message(*plain);
        EXPECT_TRUE(m);
        return {std::move(*m), sealed.size()};
    }
};

TEST(HostSendLoop, SealsControlFirstThenFramesAndEndsOnceClosedAndDrained) {
    SenderRig rig;
    pacer_push(*rig.pacer, 2, 128, 64, 4, tiles({{64, 0, 2}, {0, 0, 1}}));
    pacer_push_message(*rig.pacer, pong(12345));
    pacer_close(*rig.pacer);
    rig.start();

    EXPECT_EQ(pong_of(rig.next().first), 12345u);
    auto [m, size] = rig.next();
    ASSERT_TRUE(std::holds_alternative<msg::VideoFrame>(m));
    EXPECT_EQ(tiles_of(std::get<msg::VideoFrame>(m)), (std::vector<Tile>{{0, 0, 1}, {64, 0, 2}}));

    auto ended = rig.runtime.block_on(rig.sender.join_for(5s));
    EXPECT_TRUE(ended);  // ended by itself, not aborted
    EXPECT_FALSE(rig.link.recv_for(1s));
    EXPECT_TRUE(rig.link.is_closed());  // it let go of the writer
}

TEST(HostSendLoop, SplitsAFrameOverTheMessageLimitAndGoesOn) {
    SenderRig rig;
    // 20 tiles of 1 MiB: far over the 16 MiB limit of one message.
    std::vector<TileUpdate> big;
    for (uint32_t i = 0; i < 20; ++i) {
        TileUpdate t = tile((i % 10) * 64, (i / 10) * 64, static_cast<uint8_t>(i));
        t.data.assign(size_t{1} << 20, static_cast<uint8_t>(i));
        big.push_back(std::move(t));
    }
    pacer_push(*rig.pacer, 3, 640, 128, 9, std::move(big));
    rig.start();

    std::vector<Tile> seen;
    size_t parts = 0;
    while (seen.size() < 20) {
        auto [m, size] = rig.next();
        ASSERT_TRUE(std::holds_alternative<msg::VideoFrame>(m));
        const auto& f = std::get<msg::VideoFrame>(m);
        EXPECT_LE(size, MAX_FRAME_LEN);
        EXPECT_EQ(std::tie(f.monitor_id, f.width, f.height, f.seq),
                  std::make_tuple(3u, 640u, 128u, uint64_t{9}));
        for (const auto& t : tiles_of(f)) seen.push_back(t);
        ++parts;
    }
    EXPECT_GE(parts, 2u);
    std::vector<Tile> want;
    for (uint32_t i = 0; i < 20; ++i) want.emplace_back((i % 10) * 64, (i / 10) * 64, static_cast<uint8_t>(i));
    EXPECT_EQ(seen, want);

    pacer_push_message(*rig.pacer, pong(77));  // the sender is still running
    EXPECT_EQ(pong_of(rig.next().first), 77u);
}

// A frame leaves only once the link has written everything before it, so
// frames wait (and merge) in the pacer; control messages go meanwhile.
TEST(HostSendLoop, TakesAFrameOnlyWhenTheLinkHasNothingUnsent) {
    SenderRig rig;
    pacer_push(*rig.pacer, 1, 128, 64, 1, tiles({{0, 0, 0xA1}}));
    pacer_push(*rig.pacer, 1, 128, 64, 2, tiles({{0, 0, 0xB1}}));
    pacer_push_message(*rig.pacer, pong(5));
    rig.start();

    auto [first, first_size] = rig.next(true);  // the socket has not taken it yet
    EXPECT_EQ(pong_of(first), 5u);
    pacer_push(*rig.pacer, 1, 128, 64, 3, tiles({{64, 0, 0xC2}}));  // merges into the second frame
    pacer_push_message(*rig.pacer, pong(6));
    auto [second, second_size] = rig.next(true);
    EXPECT_EQ(pong_of(second), 6u);
    EXPECT_EQ(pacer_queued_frames(*rig.pacer), 2u);

    rig.unsent->release(first_size + second_size);
    auto a = rig.next().first;
    ASSERT_TRUE(std::holds_alternative<msg::VideoFrame>(a));
    EXPECT_EQ(std::get<msg::VideoFrame>(a).seq, 1u);
    auto b = rig.next().first;
    ASSERT_TRUE(std::holds_alternative<msg::VideoFrame>(b));
    EXPECT_EQ(std::get<msg::VideoFrame>(b).seq, 3u);
    EXPECT_EQ(tiles_of(std::get<msg::VideoFrame>(b)), (std::vector<Tile>{{0, 0, 0xB1}, {64, 0, 0xC2}}));
}

// A sent file's row shows what the link has written of it, not what was
// queued for the link.
TEST(HostSendLoop, AFilesProgressIsWhatTheLinkWrote) {
    SenderRig rig;
    rig.hub = test::hub_with({test::row("f", TransferStatus::in_progress(), 1, 0, 32, TransferDirection::Outgoing)}, {1});
    pacer_push_message(*rig.pacer, chunk(0));
    pacer_push_message(*rig.pacer, chunk(16));
    rig.start();
    const auto progress = [&] { return transfer_list_snapshot(*rig.hub).at(0).transferred; };

    (void)rig.next(true);
    (void)rig.next(true);
    EXPECT_EQ(progress(), 0u) << "queued is not written";
    rig.write_held();
    EXPECT_EQ(progress(), 16u);
    rig.write_held();
    EXPECT_EQ(progress(), 32u);
}

TEST(HostSendLoop, EndsQuietlyWhenTheLinkWriterIsGone) {
    SenderRig rig;
    rig.link = {};  // the writer task is gone: its queue is closed
    rig.start();
    pacer_push_message(*rig.pacer, pong(1));
    pacer_push_message(*rig.pacer, pong(2));
    auto ended = rig.runtime.block_on(rig.sender.join_for(5s));
    EXPECT_TRUE(ended);  // finished normally, without anyone closing the pacer
}

}  // namespace
}  // namespace norva
