#include "app/service_body.hpp"

namespace norva {

Result<void, PlatformError> service_main_body(RelayConfig, ServiceEvents) {
    return Err{PlatformError::io("the service body is not built yet")};
}

}  // namespace norva
