/*
 * Parses the portable settings file in two steps: visit_portable_config copies the four known
 * string keys out of a TOML table, and load_portable_config reads and parses the file, then drops
 * blank values. Any failure along the way gives a config with every field absent.
 */
#include "platform/portable_config.hpp"

#include <fmt/format.h>

#include "platform/storage.hpp"
#include "platform/storage_sys.hpp"
#include "proto/utf.hpp"

namespace norva {

Result<PortableConfig, std::string> visit_portable_config(const toml::table& table) {
    PortableConfig out;
    std::optional<std::string> data_dir;
    for (auto&& [key, value] : table) {
        // slot points at the field a known key fills; unknown keys are skipped, so extra settings
        // never make the file fail.
        std::optional<std::string>* slot = nullptr;
        const std::string_view name = key.str();
        if (name == "server") {
            slot = &out.server;
        } else if (name == "cert_sha256") {
            slot = &out.cert_sha256;
        } else if (name == "network_key") {
            slot = &out.network_key;
        } else if (name == "data_dir") {
            slot = &data_dir;
        } else {
            continue;
        }
        // A TOML table cannot hold a key twice, so the parser has already
        // refused a repeated key; this guards other table sources.
        if (slot->has_value()) return Err{fmt::format("duplicate key `{}`", name)};
        const auto* text = value.as_string();
        if (!text) return Err{fmt::format("invalid type for key `{}`: expected a string", name)};
        *slot = text->get();
    }
    // The path is built from the UTF-8 text only after every key has been read.
    if (data_dir) out.data_dir = sys::path_from_utf8(*data_dir);
    return out;
}

PortableConfig load_portable_config(const std::optional<std::filesystem::path>& exe_dir) {
    if (!exe_dir) return {};
    auto bytes = sys::read_file(*exe_dir / PORTABLE_CONFIG_FILE_NAME, MAX_STORED_FILE_SIZE);
    if (!bytes || !is_valid_utf8(*bytes)) return {};

    std::optional<PortableConfig> visited;
#if TOML_EXCEPTIONS
    try {
        toml::table table = toml::parse(*bytes);
        auto r = visit_portable_config(table);
        if (r) visited = std::move(r).value();
    } catch (const toml::parse_error&) {
        return {};
    }
#else
    toml::parse_result parsed = toml::parse(*bytes);
    if (!parsed) return {};
    auto r = visit_portable_config(parsed.table());
    if (r) visited = std::move(r).value();
#endif
    // A known key of the wrong type leaves nothing visited, and then no part of the file is used,
    // not even its valid keys.
    if (!visited) return {};

    PortableConfig out;
    out.server = non_blank_string(std::move(visited->server));
    out.cert_sha256 = non_blank_string(std::move(visited->cert_sha256));
    out.network_key = non_blank_string(std::move(visited->network_key));
    if (visited->data_dir) {
        // The path goes back to UTF-8 only to test it for blankness; the kept value is the path
        // itself, untrimmed.
        if (non_blank_string(sys::path_to_utf8(*visited->data_dir))) out.data_dir = std::move(visited->data_dir);
    }
    return out;
}

}  // namespace norva
