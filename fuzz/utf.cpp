// UTF-8 and UTF-16 conversions on text from anywhere: valid UTF-8 survives a
// trip through UTF-16 unchanged, and every conversion gives valid UTF-8.
#include "fuzz_support.hpp"
#include "proto/utf.hpp"

using namespace norva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);
    const bool valid = is_valid_utf8(in);
    const std::u16string wide = utf8_to_utf16(in);
    const std::string back = utf16_to_utf8(wide);
    fuzz::check(is_valid_utf8(back), "conversion to UTF-8 gives valid UTF-8");
    if (valid) fuzz::check(back == in, "valid UTF-8 round trip through UTF-16");

    // The same bytes taken as UTF-16 code units.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    const std::string narrow = utf16_to_utf8(units);
    fuzz::check(is_valid_utf8(narrow), "UTF-16 to UTF-8 gives valid UTF-8");
    const std::string cut = wide_to_string(units.data(), units.size());
    fuzz::check(is_valid_utf8(cut) && narrow.starts_with(cut), "text before the first NUL");
    return 0;
}
