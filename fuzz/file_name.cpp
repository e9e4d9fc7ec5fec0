// File names from a peer's file offer: a name that passes is a valid name that
// passes again unchanged, and is part of the input.
#include "fuzz_support.hpp"
#include "proto/filename.hpp"
#include "proto/utf.hpp"

using namespace norva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);
    auto name = validate_file_name(in);
    if (!name) return 0;
    fuzz::check(is_valid_utf8(*name), "an accepted name is UTF-8");
    fuzz::check(in.ends_with(*name), "the name is the input's last component");
    fuzz::check(name->find_first_of("/\\") == std::string::npos, "no separator in the name");
    auto again = validate_file_name(*name);
    fuzz::check(again.has_value() && *again == *name, "an accepted name passes again unchanged");
    return 0;
}
