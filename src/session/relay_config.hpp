// The relay settings: built once at start-up, read by the relay client.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norva {

struct RelayConfig {
    // Relay address "host:port", already normalised by parse_server_addr.
    std::string server;
    // Sent unchanged in Register.
    std::string network_key;
    // SHA-256 pin of the relay certificate in hexadecimal; absent when none is configured.
    std::optional<std::string> cert_sha256;
    // Accept any relay certificate when no pin is given (development only).
    bool allow_insecure_dev = false;

    bool operator==(const RelayConfig&) const = default;
};

// The debug form, field by field; the network key is never shown.
std::string relay_config_debug(const RelayConfig& config);
// The same form for streams (and so for test output).
std::ostream& operator<<(std::ostream& out, const RelayConfig& config);

}  // namespace norva

template <>
struct fmt::formatter<norva::RelayConfig> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const norva::RelayConfig& config, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(norva::relay_config_debug(config), ctx);
    }
};
