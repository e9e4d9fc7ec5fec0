/*
 * Builds the one debug text of a RelayConfig that both operator<< and the fmt formatter print.
 */
#include "session/relay_config.hpp"

#include <ostream>

namespace norva {

std::string relay_config_debug(const RelayConfig& config) {
    // An absent pin prints as None and a present one as Some with its quoted value.
    const std::string pin = config.cert_sha256 ? fmt::format("Some({:?})", *config.cert_sha256) : "None";
    return fmt::format("RelayConfig {{ server: {:?}, network_key: <hidden>, cert_sha256: {}, allow_insecure_dev: {} }}",
                       config.server, pin, config.allow_insecure_dev);
}

std::ostream& operator<<(std::ostream& out, const RelayConfig& config) { return out << relay_config_debug(config); }

}  // namespace norva
