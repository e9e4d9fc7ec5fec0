// The portable settings file next to the executable: reading it never fails
// and never throws, whatever it holds.
#include "fuzz_support.hpp"
#include "platform/portable_config.hpp"

using namespace norva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put_file(PORTABLE_CONFIG_FILE_NAME, fuzz::text(data, size));
    const PortableConfig config = load_portable_config(fuzz::private_folder());
    for (const auto* v : {&config.server, &config.cert_sha256, &config.network_key}) {
        fuzz::check(!v->has_value() || !v->value().empty(), "present values are not empty");
    }
    return 0;
}
