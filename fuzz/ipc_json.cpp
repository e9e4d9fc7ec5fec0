// The IPC pipe's JSON records as a client or the service sends them: reading
// never fails in any other way than with an error, and a record that reads
// writes back to JSON that reads as the same record.
#include "control/ipc_json.hpp"
#include "fuzz_support.hpp"

using namespace norva;

namespace {

template <class Record>
void round_trip(std::span<const uint8_t> input) {
    auto first = ipc_from_json<Record>(input);
    if (!first) return;
    auto written = ipc_to_json(*first);
    fuzz::check(written.has_value(), "a record that reads can be written");
    const auto* p = reinterpret_cast<const uint8_t*>(written->data());
    auto again = ipc_from_json<Record>(std::span<const uint8_t>(p, written->size()));
    fuzz::check(again.has_value(), "written JSON reads again");
    fuzz::check(*again == *first, "written JSON reads as the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::bytes(data, size);
    round_trip<IpcRequest>(input);
    round_trip<IpcResponse>(input);
    return 0;
}
