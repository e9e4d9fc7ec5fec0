// The data directory's JSON files as the disk holds them: reading never fails
// in any other way than with an error, whatever the nesting.
#include "fuzz_support.hpp"
#include "platform/recent_peers.hpp"
#include "platform/storage.hpp"
#include "platform/stored_json.hpp"

using namespace norva;

namespace {
constexpr stored_json::FieldDef FIELDS[] = {{"version", true}, {"peer_id", true}, {"name", false}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::text(data, size);
    auto doc = stored_json::parse_strict(text);
    if (doc) {
        if (auto fields = stored_json::record_fields(*doc, "Record", FIELDS)) {
            (void)stored_json::get_u32((*fields)[0], "version");
            (void)stored_json::get_string((*fields)[1], "peer_id");
            (void)stored_json::get_opt_string((*fields)[2], "name");
        }
        stored_json::wipe_strings(*doc);
    }
    fuzz::put_file("config.json", text);
    fuzz::put_file("recent_peers.json", text);
    (void)load_stored_config(fuzz::private_folder() / "config.json");
    Storage storage(fuzz::private_folder());
    (void)load_recent_peers(storage);
    return 0;
}
