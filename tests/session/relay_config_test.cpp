// The relay settings' printed forms keep the network key to themselves.
#include <gtest/gtest.h>

#include <sstream>

#include "session/relay_config.hpp"

namespace norva {
namespace {

// Each printed form of RelayConfig is checked: fmt formatting, operator<<, gtest's printer and
// relay_config_debug, for one pinned config and one insecure dev config.
TEST(RelayConfigForms, NeverShowTheNetworkKey) {
    const std::string key = "d41b7e09c3a58f62e1d07b94a3c65e28f90b1d7a4c3e6b58d2f01a97c4e83b65";
    // The fields are server, network key, cert pin and allow_insecure_dev, in the order the
    // formatted text shows them; a pin of 64 'a' lets the expected Some(...) text be built rather
    // than written out.
    const RelayConfig pinned{"relay.example:7070", key, std::string(64, 'a'), false};
    const RelayConfig open{"[::1]:7070", key, std::nullopt, true};

    EXPECT_EQ(fmt::format("{}", pinned),
              "RelayConfig { server: \"relay.example:7070\", network_key: <hidden>, cert_sha256: Some(\"" +
                  std::string(64, 'a') + "\"), allow_insecure_dev: false }");
    EXPECT_EQ(fmt::format("{}", open),
              "RelayConfig { server: \"[::1]:7070\", network_key: <hidden>, cert_sha256: None, "
              "allow_insecure_dev: true }");
    for (const auto& config : {pinned, open}) {
        std::ostringstream streamed;
        streamed << config;
        for (const std::string& shown : {streamed.str(), testing::PrintToString(config), relay_config_debug(config)}) {
            EXPECT_EQ(shown.find(key), std::string::npos) << shown;
            // A four-character prefix of the key is searched as well, so a form that prints only
            // part of the key also fails.
            EXPECT_EQ(shown.find("d41b"), std::string::npos) << shown;
        }
    }
}

}  // namespace
}  // namespace norva
