// Linux has no service manager: an in-memory one without services stands in.
#include "platform/service_manager.hpp"

namespace norva {

ServiceControl& system_service_control() {
    static FakeServiceControl control;
    return control;
}

}  // namespace norva
