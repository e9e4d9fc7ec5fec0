// The relay settings: built once at start-up, read by the relay client.
#pragma once

#include <optional>
#include <string>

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

}  // namespace norva
