#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "proto/frame.hpp"
#include "support/mem_stream.hpp"

namespace norva {
namespace {

// Runs one coroutine to completion on a fresh io_context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr ep, T v) {
        if (ep) std::rethrow_exception(ep);
        out.emplace(std::move(v));
    });
    io.run();
    io.restart();
    return std::move(*out);
}

Bytes prefix(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

struct Frame : ::testing::Test {
    asio::io_context io;
    test::MemStream s{io.get_executor()};
};

TEST_F(Frame, ReadsUpToTheLimitAndStopsBeyondIt) {
    s.feed(prefix(MAX_FRAME_LEN));
    s.feed(Bytes(MAX_FRAME_LEN, 0xAB));
    auto body = run(io, frame_read_bytes(s));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), MAX_FRAME_LEN);

    test::MemStream s2{io.get_executor()};
    s2.feed(prefix(MAX_FRAME_LEN + 1));
    s2.feed(Bytes(16, 0));
    auto big = run(io, frame_read_bytes(s2));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), ProtocolError::frame_too_large(MAX_FRAME_LEN + 1));
    EXPECT_EQ(s2.bytes_read, 4u);  // the body is left unread
}

// A length prefix alone costs no more than the first chunk of the body: the
// buffer grows with the bytes that actually arrive.
TEST_F(Frame, BodyBufferGrowsWithTheBytesThatArrive) {
    s.feed(prefix(MAX_FRAME_LEN));
    s.feed({1, 2, 3});
    auto r = run(io, frame_read_bytes(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError::io(IoErrorKind::UnexpectedEof, "early eof"));
    EXPECT_LE(s.largest_read, FRAME_READ_FIRST_CHUNK);

    // A body longer than the first chunk arrives whole and in order.
    test::MemStream s2{io.get_executor()};
    Bytes body(3 * FRAME_READ_FIRST_CHUNK + 5);
    std::iota(body.begin(), body.end(), uint8_t{0});
    s2.feed(prefix(static_cast<uint32_t>(body.size())));
    s2.feed(body);
    auto whole = run(io, frame_read_bytes(s2));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, body);
}

TEST_F(Frame, EmptyFramesAndEndsOfStream) {
    s.feed(prefix(0));
    s.feed(prefix(3));
    s.feed({1, 2, 3});
    auto empty = run(io, frame_read_bytes(s));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto three = run(io, frame_read_bytes(s));
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (Bytes{1, 2, 3}));
    // A clean end before the next length byte is an early eof, too.
    auto next = run(io, frame_read_bytes(s));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), ProtocolError::io(IoErrorKind::UnexpectedEof, "early eof"));

    test::MemStream cut{io.get_executor()};
    cut.feed(prefix(10));
    cut.feed({1, 2});
    auto r = run(io, frame_read_bytes(cut));
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "I/O error (UnexpectedEof): early eof");
}

TEST_F(Frame, WritesRetryPartialAndInterruptedWrites) {
    s.write_limit = 3;
    s.interrupts = 2;
    Bytes body{9, 8, 7, 6, 5};
    ASSERT_TRUE(run(io, frame_write_bytes(s, body)));
    Bytes expect = prefix(5);
    expect.insert(expect.end(), body.begin(), body.end());
    EXPECT_EQ(s.written, expect);

    test::MemStream stuck{io.get_executor()};
    stuck.write_limit = 0;
    auto r = run(io, frame_write_bytes(stuck, body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError::io(IoErrorKind::WriteZero, "write zero"));

    Bytes huge(MAX_FRAME_LEN + 1, 0);
    auto too = run(io, frame_write_bytes(s, huge));
    ASSERT_FALSE(too);
    EXPECT_EQ(too.error(), ProtocolError::frame_too_large(MAX_FRAME_LEN + 1));
}

TEST_F(Frame, InterruptedReadsAreRetried) {
    s.interrupts = 1;
    s.feed(prefix(1));
    s.feed({42});
    auto r = run(io, frame_read_bytes(s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Bytes{42});
}

// A scripted stream that notes, as each read begins, the arrival a watcher
// sees then, and lets the clock pass it first, as a pause between pieces
// does: a read noted as an arrival always moves it.
struct WatchedStream {
    using executor_type = asio::any_io_executor;
    test::MemStream& inner;
    const FrameArrival& arrival;
    std::vector<FrameArrival::Clock::time_point> seen;

    executor_type get_executor() { return inner.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& bufs, Token&& token) {
        seen.push_back(arrival.last());
        while (FrameArrival::Clock::now() <= seen.back()) {
        }
        return inner.async_read_some(bufs, std::forward<Token>(token));
    }
};

// Every read of body bytes that leaves the frame unfinished is an arrival,
// the one that ends a chunk of the body too; the read that ends the frame is
// not.
TEST_F(Frame, EveryPieceOfAnUnfinishedFrameIsAnArrival) {
    constexpr size_t CHUNK = FRAME_READ_FIRST_CHUNK;
    struct Case {
        const char* name;
        std::vector<size_t> pieces;  // the body, as the reads bring it
    };
    const Case cases[] = {
        {"a piece ends the first chunk", {100, CHUNK - 100, 10}},
        {"each piece fills a chunk", {CHUNK, CHUNK, 1}},
        {"a piece ends the frame at a chunk's end", {CHUNK - 1, 1}},
        {"the whole frame in one read", {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::MemStream script{io.get_executor()};
        const size_t len = std::accumulate(c.pieces.begin(), c.pieces.end(), size_t{0});
        script.feed(prefix(static_cast<uint32_t>(len)));
        for (const size_t n : c.pieces) script.feed(Bytes(n, 0x5A));
        FrameArrival arrival;
        WatchedStream s{script, arrival, {}};
        Bytes body;
        ASSERT_TRUE(run(io, frame_read_into(s, body, &arrival)));
        EXPECT_EQ(body.size(), len);
        s.seen.push_back(arrival.last());
        // seen[0] comes before the length's read, seen[1] before the first
        // piece's, the last after the frame.
        ASSERT_EQ(s.seen.size(), c.pieces.size() + 2);
        std::vector<bool> moved, expected;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            moved.push_back(s.seen[i + 2] != s.seen[i + 1]);
            expected.push_back(i + 1 < c.pieces.size());
        }
        EXPECT_EQ(moved, expected);
    }
}

}  // namespace
}  // namespace norva
