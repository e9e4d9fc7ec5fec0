#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/file_sys.hpp"
#include "proto/os_random_testing.hpp"
#include "session/file_receive.hpp"
#include "session/file_send.hpp"
#include "session/transfer_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/watchdog.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::row;
using test::sha_of;
using test::TempDir;
using Path = std::filesystem::path;
using Rows = std::vector<TransferEntry>;
using Dir = TransferDirection;

// How long hashing 16 GiB may take, and so a send's whole run: well under
// the program's own limit (support/watchdog.hpp).
constexpr std::chrono::seconds HASHING_LIMIT{420};

// A sender's side: its hub and the channel it writes into.
class SendTest : public ::testing::Test {
protected:
    explicit SendTest(std::size_t capacity = 256) {
        auto [tx, rx] = rt::make_channel<SessionMessage>(capacity);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    rt::TaskHandle<Result<void, TransferError>> start(const Path& path) {
        return runtime.spawn(send_file(hub, tx_, path));
    }

    Result<void, TransferError> send(const Path& path) {
        auto task = start(path);
        auto joined = runtime.block_on(task.join_for(HASHING_LIMIT));
        if (!joined) {
            ADD_FAILURE() << "send did not end";
            return Err{TransferError{TransferError::ChannelClosed{}}};
        }
        return std::move(*joined);
    }

    std::vector<SessionMessage> sent() {
        std::vector<SessionMessage> out;
        while (auto m = rx_.try_recv()) out.push_back(std::move(*m));
        return out;
    }

    std::string error_of(const Result<void, TransferError>& r) {
        return r ? std::string("<success>") : format_transfer_error(r.error());
    }

    TempDir dir;
    rt::Runtime runtime{2};
    std::shared_ptr<TransferHub> hub = new_transfer_hub(dir / "received");
    rt::Sender<SessionMessage> tx_;
    rt::Receiver<SessionMessage> rx_;
};

TEST_F(SendTest, ZeroByteFileIsOfferedOnly) {
    test::write_file(dir / "empty.txt", "");
    ASSERT_TRUE(send(dir / "empty.txt"));
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    const auto& offer = std::get<msg::FileOffer>(msgs[0]);
    EXPECT_EQ(offer.filename, "empty.txt");
    EXPECT_EQ(offer.size, 0u);
    EXPECT_EQ(offer.sha256, sha_of(""));
    EXPECT_NE(offer.transfer_id, 0u);
    EXPECT_EQ(transfer_list_snapshot(*hub),
              (Rows{row("empty.txt", TransferStatus::in_progress(), offer.transfer_id, 0, 0, Dir::Outgoing)}));
    std::lock_guard lk(hub->mu);
    EXPECT_TRUE(hub->state.active_outgoing.contains(offer.transfer_id));
}

TEST_F(SendTest, StreamsChunksOfAtMost64KiB) {
    const std::string content = test::random_bytes(MAX_CHUNK_LEN + 1, 2);
    test::write_file(dir / "f.bin", content);
    ASSERT_TRUE(send(dir / "f.bin"));
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 3u);
    const auto& offer = std::get<msg::FileOffer>(msgs[0]);
    EXPECT_EQ(offer.size, content.size());
    EXPECT_EQ(offer.sha256, sha_of(content));
    const auto& c0 = std::get<msg::FileChunk>(msgs[1]);
    const auto& c1 = std::get<msg::FileChunk>(msgs[2]);
    EXPECT_EQ(c0.transfer_id, offer.transfer_id);
    EXPECT_EQ(c1.transfer_id, offer.transfer_id);
    EXPECT_EQ(c0.offset, 0u);
    EXPECT_EQ(c0.data.size(), MAX_CHUNK_LEN);
    EXPECT_EQ(c1.offset, MAX_CHUNK_LEN);
    EXPECT_EQ(c1.data, Bytes{static_cast<uint8_t>(content.back())});
    // Done streaming; the row waits for the peer's answer. Its progress is
    // what a link wrote, and none took these messages.
    EXPECT_EQ(transfer_list_snapshot(*hub), (Rows{row("f.bin", TransferStatus::in_progress(), offer.transfer_id,
                                                      0, content.size(), Dir::Outgoing)}));
}

TEST_F(SendTest, RefusedBeforeAnyMessage) {
    std::filesystem::create_directories(dir / "folder");
    auto folder = send(dir / "folder");
    EXPECT_EQ(error_of(folder), fmt::format("invalid file: {} is not a regular file", (dir / "folder").string()));
    auto missing = send(dir / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<IoError>(missing.error().value));
    // Neither had a row to show its failure.
    EXPECT_FALSE(folder.error().listed || missing.error().listed);
#ifndef _WIN32
    // Names Windows cannot hold exist elsewhere.
    test::write_file(dir / "a:b", "x");
    EXPECT_EQ(error_of(send(dir / "a:b")), "protocol error: invalid filename");
    test::write_file(dir / "bad\xff", "x");
    EXPECT_EQ(error_of(send(dir / "bad\xff")), "invalid file: missing UTF-8 filename");
    // A path that is not UTF-8 is shown with what cannot be shown replaced.
    std::filesystem::create_directories(dir / "d\xe9j\xe0");
    EXPECT_EQ(error_of(send(dir / "d\xe9j\xe0")),
              fmt::format("invalid file: {}/d\uFFFDj\uFFFD is not a regular file", dir.path().string()));
#endif
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(transfer_list_snapshot(*hub).empty());
}

// The 16 GiB limit, on sparse files (hashing 16 GiB takes some seconds).
TEST_F(SendTest, SixteenGiBAndOneByteMore) {
    const Path at_limit = dir / "limit.img";
    std::filesystem::path over = dir / "over.img";
    for (auto [p, size] : {std::pair{at_limit, MAX_TRANSFER_SIZE}, std::pair{over, MAX_TRANSFER_SIZE + 1}}) {
        test::write_file(p, "");
        std::error_code ec;
        std::filesystem::resize_file(p, size, ec);
        if (ec) GTEST_SKIP() << "no sparse file of 16 GiB here: " << ec.message();
    }

    // Both hash at once. The larger is refused before any message or row;
    // the other is offered whole, and the session goes away after the offer.
    const test::Step hashing("the hashing of 16 GiB", HASHING_LIMIT);
    auto refused = start(over);
    auto task = start(at_limit);
    auto first = runtime.block_on(rx_.recv());
    rx_.close();
    ASSERT_TRUE(first);
    const auto& offer = std::get<msg::FileOffer>(*first);
    EXPECT_EQ(offer.size, MAX_TRANSFER_SIZE);
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(offer.sha256, "")),
              "07d217ebccc55480b7afa191674ec5da87f2d14efbc04dbc7e40efe345f16776");
    auto over_ended = runtime.block_on(refused.join_for(HASHING_LIMIT));
    ASSERT_TRUE(over_ended);
    EXPECT_EQ(error_of(*over_ended), "invalid file: file exceeds maximum supported transfer size");
    auto ended = runtime.block_on(task.join_for(HASHING_LIMIT));
    ASSERT_TRUE(ended);
    EXPECT_EQ(error_of(*ended), "file transfer channel closed");
    EXPECT_EQ(transfer_list_snapshot(*hub),
              (Rows{row("limit.img", TransferStatus::cut_off("file transfer channel closed"), offer.transfer_id, 0,
                        MAX_TRANSFER_SIZE, Dir::Outgoing)}));
}

// Resolves once `pred` holds, yielding to the executor in between.
template <class P>
asio::awaitable<void> until(P pred) {
    while (!pred()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class SmallChannelSendTest : public SendTest {
protected:
    SmallChannelSendTest() : SendTest(1) {}
};

TEST_F(SmallChannelSendTest, FileShrinksWhileSending) {
    const std::string content = test::random_bytes(3 * MAX_CHUNK_LEN, 4);
    test::write_file(dir / "f.bin", content);
    // Fill the channel so the offer waits: hashing is over by then.
    ASSERT_EQ(tx_.try_send(SessionMessage{msg::SessionPing{0}}), rt::SendStatus::sent);
    auto task = start(dir / "f.bin");
    runtime.block_on(until([&] { return !transfer_list_snapshot(*hub).empty(); }));
    std::filesystem::resize_file(dir / "f.bin", 0);

    std::vector<SessionMessage> got;
    auto drained = runtime.block_on([](rt::Receiver<SessionMessage>& rx) -> asio::awaitable<std::vector<SessionMessage>> {
        std::vector<SessionMessage> out;
        while (auto m = co_await rx.recv_timeout(30s)) {
            out.push_back(std::move(*m));
            if (out.size() == 2) break;
        }
        co_return out;
    }(rx_));
    auto ended = runtime.block_on(task.join_for(30s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(error_of(*ended), "invalid file: source file shrank while sending");
    EXPECT_TRUE(ended->error().listed);  // its row shows it
    ASSERT_EQ(drained.size(), 2u);  // the ping and the offer
    const uint64_t id = std::get<msg::FileOffer>(drained[1]).transfer_id;
    EXPECT_TRUE(sent().empty());  // no chunk
    EXPECT_EQ(transfer_list_snapshot(*hub),
              (Rows{row("f.bin", TransferStatus::failed("source file truncated while sending"), id, 0,
                        content.size(), Dir::Outgoing)}));
    std::lock_guard lk(hub->mu);
    EXPECT_TRUE(hub->state.active_outgoing.empty());
}

TEST_F(SmallChannelSendTest, AtMostEightStreamAtOnceAndTheOthersStartInTurn) {
    // More files than the peer takes at once, each a few chunks long.
    constexpr std::size_t FILES = 2 * MAX_INCOMING_TRANSFERS + 3;
    std::vector<rt::TaskHandle<Result<void, TransferError>>> tasks;
    for (std::size_t i = 0; i < FILES; ++i) {
        const Path p = dir / fmt::format("{:02}.bin", i);
        test::write_file(p, test::random_bytes(2 * MAX_CHUNK_LEN + i, static_cast<uint32_t>(i)));
        tasks.push_back(start(p));
    }
    // Held, the channel takes the first offer and no more; the next send
    // starts all the same and waits with its offer: two stream at once.
    test::block_on_within(runtime, until([&] { return transfer_list_snapshot(*hub).size() == 2; }),
                          "the second send's start with nothing read");
    // The channel holds one message, so what the test has read tells what
    // has streamed: a send's turn ends once its last chunk is in the channel.
    std::map<uint64_t, uint64_t> left;  // bytes still to come, per offered file
    std::vector<std::string> offered;
    std::size_t finished = 0;
    std::size_t most_open = 0;
    while (finished < FILES) {
        auto m = runtime.block_on(rx_.recv_timeout(30s));
        ASSERT_TRUE(m) << finished << " of " << FILES << " files streamed";
        if (auto* offer = std::get_if<msg::FileOffer>(&*m)) {
            left[offer->transfer_id] = offer->size;
            offered.push_back(offer->filename);
        } else {
            const auto& chunk = std::get<msg::FileChunk>(*m);
            if ((left.at(chunk.transfer_id) -= chunk.data.size()) == 0) {
                left.erase(chunk.transfer_id);
                ++finished;
            }
        }
        most_open = std::max(most_open, left.size());
        // A waiting send has no row.
        ASSERT_LE(transfer_list_snapshot(*hub).size(), finished + MAX_STREAMING_SENDS + 1);
    }
    EXPECT_LE(most_open, MAX_STREAMING_SENDS);
    // In the order asked for.
    ASSERT_EQ(offered.size(), FILES);
    for (std::size_t i = 0; i < FILES; ++i) EXPECT_EQ(offered[i], fmt::format("{:02}.bin", i));
    for (auto& t : tasks) EXPECT_TRUE(runtime.block_on(t.join_for(30s)));
}

TEST_F(SmallChannelSendTest, SendsWaitingWhenTheSessionEndsNeverStart) {
    std::vector<rt::TaskHandle<Result<void, TransferError>>> tasks;
    for (std::size_t i = 0; i < MAX_STREAMING_SENDS + 2; ++i) {
        const Path p = dir / fmt::format("{:02}.bin", i);
        test::write_file(p, test::random_bytes(3 * MAX_CHUNK_LEN, static_cast<uint32_t>(i)));
        tasks.push_back(start(p));
    }
    // The first streams, its chunk waiting for room; the second waits to
    // offer; the others wait for their turn.
    runtime.block_on(until([&] { return transfer_list_snapshot(*hub).size() == 2; }));
    rx_.close();
    for (auto& t : tasks) {
        auto ended = runtime.block_on(t.join_for(30s));
        ASSERT_TRUE(ended);
        EXPECT_EQ(error_of(*ended), "file transfer channel closed");
    }
    // Only the sends that had their turn have rows.
    auto rows = transfer_list_snapshot(*hub);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(r.status, TransferStatus::cut_off("file transfer channel closed"));
}

TEST_F(SendTest, ReadErrorWhileStreamingFailsTheRow) {
    const std::string content = test::random_bytes(3 * MAX_CHUNK_LEN, 6);
    test::write_file(dir / "f.bin", content);
    Result<void, TransferError> r = Ok{};
    {
        // Four reads hash the file (the last one finds its end); the second
        // read of the stream fails.
        sys::ScopedFileReadFailure fail(5);
        r = send(dir / "f.bin");
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<IoError>(r.error().value));
    EXPECT_TRUE(r.error().listed);
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);  // offer and the first chunk
    const uint64_t id = std::get<msg::FileOffer>(msgs[0]).transfer_id;
    EXPECT_EQ(transfer_list_snapshot(*hub), (Rows{row("f.bin", TransferStatus::failed(format_transfer_error(r.error())),
                                                      id, 0, content.size(), Dir::Outgoing)}));
    std::lock_guard lk(hub->mu);
    EXPECT_TRUE(hub->state.active_outgoing.empty());
}

TEST_F(SendTest, ChannelClosedWhileStreaming) {
    test::write_file(dir / "f.bin", test::random_bytes(2 * MAX_CHUNK_LEN, 8));
    rx_.close();
    auto closed = send(dir / "f.bin");
    EXPECT_EQ(error_of(closed), "file transfer channel closed");
    EXPECT_TRUE(!closed && closed.error().listed);
    auto rows = transfer_list_snapshot(*hub);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, TransferStatus::cut_off("file transfer channel closed"));
    EXPECT_EQ(rows[0].transferred, 0u);
}

TEST_F(SendTest, TransferIds) {
    test::write_file(dir / "a.txt", "a");
    // Two sends at once: distinct ids, never 0.
    auto t1 = start(dir / "a.txt");
    auto t2 = start(dir / "a.txt");
    ASSERT_TRUE(runtime.block_on(t1.join_for(30s)));
    ASSERT_TRUE(runtime.block_on(t2.join_for(30s)));
    auto rows = transfer_list_snapshot(*hub);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].transfer_id, rows[1].transfer_id);
    EXPECT_NE(rows[0].transfer_id, 0u);
    EXPECT_NE(rows[1].transfer_id, 0u);

    // Without the random source the counter serves, skipping ids in use.
    auto fallback = new_transfer_hub(dir.path());
    fallback->state.active_outgoing = {1};
    hub = fallback;
    {
        ScopedRandomFailure no_random;
        ASSERT_TRUE(send(dir / "a.txt"));
        ASSERT_TRUE(send(dir / "a.txt"));
    }
    rows = transfer_list_snapshot(*hub);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].transfer_id, 2u);
    EXPECT_EQ(rows[1].transfer_id, 3u);
}

// A sender whose file shrinks after its first chunk stops in the middle of
// the file: the receiver fails it after the stall limit, and the sender's row
// keeps its own reason when the receiver's refusal comes.
TEST_F(SmallChannelSendTest, TheReceiverGivesUpOnASenderThatStopped) {
    const std::string content = test::random_bytes(3 * MAX_CHUNK_LEN, 12);
    test::write_file(dir / "f.bin", content);
    ASSERT_EQ(tx_.try_send(SessionMessage{msg::SessionPing{0}}), rt::SendStatus::sent);
    auto task = start(dir / "f.bin");
    runtime.block_on(until([&] { return !transfer_list_snapshot(*hub).empty(); }));
    std::filesystem::resize_file(dir / "f.bin", MAX_CHUNK_LEN);

    auto receiver_hub = new_transfer_hub(dir / "peer");
    auto [ack_tx, ack_rx] = rt::make_channel<SessionMessage>(256);
    auto receiving = runtime.spawn(service_file_transfer_task(std::move(rx_), receiver_hub, ack_tx, {}, 100ms));
    auto ended = runtime.block_on(task.join_for(30s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(error_of(*ended), "invalid file: source file shrank while sending");

    auto ack = runtime.block_on(ack_rx.recv_timeout(30s));
    ASSERT_TRUE(ack);
    const uint64_t id = transfer_list_snapshot(*hub).at(0).transfer_id;
    EXPECT_EQ(std::get<msg::FileAck>(*ack), (msg::FileAck{id, false, "the sender stopped sending"}));
    EXPECT_EQ(transfer_list_snapshot(*receiver_hub),
              (Rows{row("f.bin", TransferStatus::failed("the sender stopped sending"), id, MAX_CHUNK_LEN,
                        content.size(), Dir::Incoming)}));
    EXPECT_TRUE(TempDir::entries_of(dir / "peer").empty());
    {
        std::lock_guard lk(receiver_hub->mu);
        EXPECT_TRUE(receiver_hub->state.incoming.empty());
    }
    ASSERT_TRUE(runtime.block_on(file_transfer_engine(hub, std::move(*ack), {})));
    EXPECT_EQ(transfer_list_snapshot(*hub),
              (Rows{row("f.bin", TransferStatus::failed("source file truncated while sending"), id, 0, content.size(),
                        Dir::Outgoing)}));
    { auto gone = std::move(tx_); }
    ASSERT_TRUE(runtime.block_on(receiving.join_for(30s)));
}

// Sender and engine of two session sides, wired back to back.
TEST_F(SendTest, RoundTripOfAFewMiB) {
    const std::string content = test::random_bytes(3 * 1024 * 1024 + 12345, 11);
    test::write_file(dir / "payload.bin", content);
    auto receiver_hub = new_transfer_hub(dir / "peer");
    auto [ack_tx, ack_rx] = rt::make_channel<SessionMessage>(256);
    auto receiving = runtime.spawn(service_file_transfer_task(std::move(rx_), receiver_hub, ack_tx));
    { auto gone = std::move(ack_tx); }

    ASSERT_TRUE(send(dir / "payload.bin"));
    { auto gone = std::move(tx_); }  // the sender's side closes
    ASSERT_TRUE(runtime.block_on(receiving.join_for(60s)));
    auto ack = ack_rx.try_recv();
    ASSERT_TRUE(ack);
    ASSERT_TRUE(runtime.block_on(file_transfer_engine(hub, std::move(*ack), {})));

    EXPECT_EQ(test::read_file(dir / "peer" / "payload.bin"), content);
    EXPECT_EQ(TempDir::entries_of(dir / "peer"), (std::vector<std::string>{"payload.bin"}));
    const auto sent_rows = transfer_list_snapshot(*hub);
    const auto got_rows = transfer_list_snapshot(*receiver_hub);
    ASSERT_EQ(sent_rows.size(), 1u);
    ASSERT_EQ(got_rows.size(), 1u);
    EXPECT_EQ(sent_rows[0], row("payload.bin", TransferStatus::completed(), sent_rows[0].transfer_id, content.size(),
                                content.size(), Dir::Outgoing));
    EXPECT_EQ(got_rows[0], row("payload.bin", TransferStatus::completed(), sent_rows[0].transfer_id, content.size(),
                               content.size(), Dir::Incoming));
}

}  // namespace
}  // namespace norva
