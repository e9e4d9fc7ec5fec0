// The portable settings file "norva.toml" next to the executable: relay
// server, certificate pin, network key and data directory. Read once at
// start, never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "runtime/result.hpp"

namespace norva {

inline constexpr std::string_view PORTABLE_CONFIG_FILE_NAME = "norva.toml";

// Every field is absent unless the file gives it as a non-blank string.
struct PortableConfig {
    std::optional<std::string> server;
    std::optional<std::string> cert_sha256;
    std::optional<std::string> network_key;
    // As written: relative to the executable's folder, or absolute.
    std::optional<std::filesystem::path> data_dir;

    bool operator==(const PortableConfig&) const = default;
};

// Reads "norva.toml" in `exe_dir`. Never fails and reports nothing: no
// folder, a missing or unreadable file, invalid UTF-8 or TOML, a known key
// given twice or with a value that is not a string all give a config with
// every field absent. Values that are empty or only white space are absent;
// the others are kept exactly as written (not trimmed).
PortableConfig load_portable_config(const std::optional<std::filesystem::path>& exe_dir);

// Reads the four known keys of the top-level table and skips everything
// else. Fails (with a reason) on a known key whose value is not a string.
// Values are taken as written, blank ones included.
Result<PortableConfig, std::string> visit_portable_config(const toml::table& table);

}  // namespace norva
