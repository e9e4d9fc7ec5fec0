/*
 * Tests the length-prefixed pipe framing, where each frame is a four-byte little-endian length
 * followed by that many payload bytes. Reads go through an in-memory stream that the test feeds
 * beforehand, and the run helper drives each coroutine to completion; writes are checked by
 * looking at the bytes the stream collected. The tests cover the size limits on both the read and
 * write sides, early end of stream, and reuse of one buffer across frames. They also check that
 * the JSON message layer round-trips and, on Linux, that an announced length alone allocates
 * nothing.
 */
#include "control/pipe_frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/mem_stream.hpp"

#ifdef __linux__
#include <unistd.h>

#include <fstream>
#endif

namespace norva {
namespace {

// Spawns the body detached, runs the context until no work is left, then restarts it so the same
// io_context can serve the next call. The body must finish on the data already fed, because out is
// dereferenced unchecked.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); }, asio::detached);
    io.run();
    io.restart();
    return std::move(*out);
}

// Puts the least significant byte first, the order the frame header uses: le32(5) gives {5, 0, 0,
// 0} and le32(268435456) gives {0, 0, 0, 16}.
std::vector<uint8_t> le32(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

TEST(PipeFrame, ReadLimits) {
    asio::io_context io;
    struct Case {
        uint32_t length;
        uint64_t limit;
        bool accepted;
    };
    // Each limit is probed at its edge: 1048576 passes IPC_MAX_FRAME_LEN and one byte more is
    // refused, 268435457 is refused by the worker limit, and a zero length is a valid empty frame.
    const Case cases[] = {
        {1048576, IPC_MAX_FRAME_LEN, true},
        {1048577, IPC_MAX_FRAME_LEN, false},
        {268435457, WORKER_MAX_FRAME_LEN, false},
        {0, IPC_MAX_FRAME_LEN, true},
    };
    for (const auto& c : cases) {
        test::MemStream s(io.get_executor());
        s.feed(le32(c.length));
        // Refused cases get only the header, so reading a payload would hit end of stream;
        // bytes_read of 4 then shows the length was judged before any payload read.
        if (c.accepted) s.feed(std::vector<uint8_t>(c.length, 'x'));
        auto r = run(io, read_pipe_frame(s, c.limit));
        ASSERT_EQ(r.has_value(), c.accepted) << c.length;
        if (c.accepted) {
            EXPECT_EQ(r->size(), c.length);
        } else {
            EXPECT_EQ(display(r.error()), fmt::format("IPC frame too large: {} bytes", c.length));
            EXPECT_EQ(s.bytes_read, 4u);  // the payload was not read
        }
    }
    // The worker limit itself is read: the refusal comes only above it.
    test::MemStream big(io.get_executor());
    // Only the header is fed, so passing the limit check shows up as an early-end I/O error rather
    // than a size refusal.
    big.feed(le32(268435456));
    auto r = run(io, read_pipe_frame(big, WORKER_MAX_FRAME_LEN));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IpcError::Kind::Io);  // early end, not too large

    // An empty frame on the window's pipe is no record.
    test::MemStream empty(io.get_executor());
    empty.feed(le32(0));
    // A zero-length frame passes framing but leaves nothing to decode, so the failure comes from
    // the codec layer, not from I/O.
    auto none = run(io, read_ipc_message<IpcRequest>(empty, IPC_MAX_FRAME_LEN));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), IpcError::Kind::Codec);
}

#ifdef __linux__
// Resident memory of this process now, in bytes.
size_t resident_bytes() {
    // statm lists total pages and then resident pages; the second is scaled by the page size. If
    // the file cannot be read, both stay zero and the result is zero.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A stream that notes the most memory the process held while it was read.
struct SampledStream : test::MemStream {
    using test::MemStream::MemStream;
    size_t peak = 0;
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& bufs, Token&& token) {
        // Samples before every read, so the peak includes whatever the reader holds after parsing
        // the header while it waits for the payload.
        peak = std::max(peak, resident_bytes());
        return test::MemStream::async_read_some(bufs, std::forward<Token>(token));
    }
};

TEST(PipeFrame, AnAnnouncedLengthAloneCostsNoMemory) {
    asio::io_context io;
    SampledStream s(io.get_executor());
    s.feed(le32(268435456));
    // Only 100 of the announced bytes follow, so the read fails early; a reader that reserved the
    // announced length first would exceed the 16 MiB allowance below.
    s.feed(std::vector<uint8_t>(100, 'x'));
    const size_t before = resident_bytes();
    auto r = run(io, read_pipe_frame(s, WORKER_MAX_FRAME_LEN));
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "IPC I/O error: early eof");
    EXPECT_LT(s.peak, before + (16u << 20)) << "the announced 256 MiB were allocated";
}
#endif

TEST(PipeFrame, FramesOfAnySizeReadIntoOneKeptBuffer) {
    asio::io_context io;
    test::MemStream s(io.get_executor());
    // The sizes include an empty frame and a repeat of the largest, so smaller and equal frames
    // must fit the storage grown for the first 200000-byte frame.
    const size_t sizes[] = {5, 200000, 3, 0, 200000, 70000};
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<uint8_t> payload(sizes[i]);
        // Each byte depends on the frame index and position, so a frame read from stale contents
        // or at the wrong offset will not compare equal.
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<uint8_t>(i * 31 + j * 7);
        s.feed(le32(static_cast<uint32_t>(payload.size())));
        if (!payload.empty()) s.feed(payload);
        sent.push_back(std::move(payload));
    }
    std::vector<uint8_t> buffer;
    const uint8_t* grown = nullptr;
    for (size_t i = 0; i < sent.size(); ++i) {
        auto r = run(io, read_pipe_frame_into(s, WORKER_MAX_FRAME_LEN, buffer));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->end()), sent[i]) << i;
        // Once grown to the largest frame, the buffer is never replaced.
        if (i == 1) {
            // Frame 1 is the first of the largest size, and its data pointer is the one every
            // later read must keep.
            grown = buffer.data();
        } else if (i > 1) {
            EXPECT_EQ(buffer.data(), grown) << i;
        }
    }
}

TEST(PipeFrame, EarlyEndOfStream) {
    asio::io_context io;
    // Truncation inside the header, inside the payload, and before any byte must all give the same
    // early-eof error.
    const std::vector<std::vector<uint8_t>> scripts[] = {
        {{0x05, 0x00}},                        // half a length
        {le32(5), {'a', 'b'}},                 // half a payload
        {},                                    // nothing at all
    };
    for (const auto& script : scripts) {
        test::MemStream s(io.get_executor());
        for (const auto& chunk : script) s.feed(chunk);
        auto r = run(io, read_pipe_frame(s, IPC_MAX_FRAME_LEN));
        ASSERT_FALSE(r);
        EXPECT_EQ(display(r.error()), "IPC I/O error: early eof");
    }
}

TEST(PipeFrame, WriteLimitsAndSingleWrite) {
    asio::io_context io;
    // A JSON text of exactly the limit goes out as one frame of limit + 4 bytes.
    const size_t overhead = std::string("{\"Error\":\"\"}").size();
    test::MemStream s(io.get_executor());
    // Sized so the JSON text, message plus the wrapper counted in overhead, is exactly
    // IPC_MAX_FRAME_LEN bytes.
    const IpcResponse fits = ipc_response::Error{std::string(IPC_MAX_FRAME_LEN - overhead, 'a')};
    ASSERT_TRUE(run(io, write_ipc_message(s, fits, IPC_MAX_FRAME_LEN)));
    EXPECT_EQ(s.written.size(), IPC_MAX_FRAME_LEN + 4);
    EXPECT_EQ(std::vector<uint8_t>(s.written.begin(), s.written.begin() + 4), le32(1048576));

    test::MemStream t(io.get_executor());
    // One character more makes 1048577 bytes; the write must refuse before anything reaches the
    // stream.
    const IpcResponse too_big = ipc_response::Error{std::string(IPC_MAX_FRAME_LEN - overhead + 1, 'a')};
    auto r = run(io, write_ipc_message(t, too_big, IPC_MAX_FRAME_LEN));
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "IPC frame too large: 1048577 bytes");
    EXPECT_TRUE(t.written.empty());

    // The documented example frame.
    test::MemStream u(io.get_executor());
    const IpcRequest get = ipc_request::GetStatus{};
    ASSERT_TRUE(run(io, write_ipc_message(u, get, IPC_MAX_FRAME_LEN)));
    // 0x0B is 11, the length of the quoted text "GetStatus".
    const std::vector<uint8_t> expected = {0x0B, 0, 0, 0, '"', 'G', 'e', 't', 'S', 't', 'a', 't', 'u', 's', '"'};
    EXPECT_EQ(u.written, expected);

    // Raw frames: the limit exactly, one above, and partial writes finished.
    test::MemStream v(io.get_executor());
    // Caps each write at 3 bytes, so the 14-byte frame takes several partial writes that
    // write_pipe_frame must carry on until all are done.
    v.write_limit = 3;
    std::vector<uint8_t> payload(10, 7);
    ASSERT_TRUE(run(io, write_pipe_frame(v, payload, 10)));
    EXPECT_EQ(v.written.size(), 14u);
    test::MemStream w(io.get_executor());
    EXPECT_FALSE(run(io, write_pipe_frame(w, payload, 9)));
    EXPECT_TRUE(w.written.empty());

    // What is written reads back.
    test::MemStream x(io.get_executor());
    // Feeds back the frame written above to check that encoding and decoding agree.
    x.feed(u.written);
    auto back = run(io, read_ipc_message<IpcRequest>(x, IPC_MAX_FRAME_LEN));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, get);
}

}  // namespace
}  // namespace norva
