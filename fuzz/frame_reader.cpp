// The frame reader on a stream that delivers the input in pieces: the first
// input byte sets the piece size. Frames are read until the stream fails; the
// relay decoder reads the same stream again from the start.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "proto/relay_frame.hpp"
#include "support/mem_stream.hpp"

using namespace norva;

namespace {

void feed(test::MemStream& s, std::span<const uint8_t> in, size_t piece) {
    for (size_t at = 0; at < in.size(); at += piece) {
        const size_t n = std::min(piece, in.size() - at);
        s.feed(Bytes(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
}

template <class Read>
void read_all(std::span<const uint8_t> in, size_t piece, Read read) {
    asio::io_context io;
    test::MemStream s(io.get_executor());
    feed(s, in, piece);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await read(s);
                if (!r) break;
            }
        },
        asio::detached);
    io.run();
    fuzz::check(s.bytes_read <= in.size(), "the reader reads no more than the stream holds");
    fuzz::check(s.largest_read <= FRAME_READ_FIRST_CHUNK || s.largest_read <= 2 * s.bytes_read,
                "the body buffer grows with the bytes that arrived");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 16 + 1;
    const auto in = fuzz::bytes(data + 1, size - 1);
    read_all(in, piece, [](test::MemStream& s) { return frame_read_bytes(s); });
    read_all(in, piece, [](test::MemStream& s) { return frame_read(s); });
    return 0;
}
