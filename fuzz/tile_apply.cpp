// The viewer's tile apply on frames as a host sends them: the input is a
// VideoFrame message; whatever it holds, applying it either succeeds with a
// buffer of the frame's size or fails with a codec error.
#include "fuzz_support.hpp"
#include "session/codec.hpp"

using namespace norva;

namespace {
// Small enough that every run stays fast; large enough for a grid of tiles.
constexpr FrameBound BOUND{512, 512};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto msg = decode_session_message(fuzz::bytes(data, size));
    if (!msg) return 0;
    const auto* frame = std::get_if<msg::VideoFrame>(&*msg);
    if (!frame) return 0;
    Bytes buffer(7, 0x5A);
    auto r = decode_tiles(buffer, frame->width, frame->height, frame->tiles, BOUND);
    if (r) {
        fuzz::check(buffer.size() == size_t{frame->width} * frame->height * 4, "buffer has the frame's size");
    } else if (r.error().kind == CodecError::Kind::InvalidDimensions) {
        fuzz::check(buffer.size() == 7, "a refused frame leaves the buffer alone");
    }
    return 0;
}
