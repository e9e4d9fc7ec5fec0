// The session worker's pipe messages, read by the service and by the worker:
// reading never fails in any other way than with an error, and a message that
// reads writes bytes that read again and write the same bytes.
#include "control/worker_messages.hpp"
#include "fuzz_support.hpp"

using namespace norva;

namespace {

template <class Decode, class Encode>
void round_trip(std::span<const uint8_t> input, Decode decode, Encode encode) {
    auto first = decode(input);
    if (!first) return;
    auto written = encode(*first);
    if (!written) return;  // a frame at the size limit may grow by its JSON form
    auto again = decode(*written);
    fuzz::check(again.has_value(), "written message reads again");
    auto rewritten = encode(*again);
    fuzz::check(rewritten.has_value() && *rewritten == *written, "a message reads and writes the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::bytes(data, size);
    round_trip(input, decode_worker_request, encode_worker_request);
    round_trip(
        input, [](std::span<const uint8_t> in) { return decode_worker_response(in); }, encode_worker_response);
    // The same through a pixel buffer kept from one reply to the next.
    static Bytes kept;
    round_trip(
        input, [](std::span<const uint8_t> in) { return decode_worker_response(in, &kept); },
        encode_worker_response);
    const auto text = fuzz::text(data, size);
    (void)inject_input_from_json(text);
    (void)monitors_from_json(text);
    return 0;
}
