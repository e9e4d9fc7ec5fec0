#include "platform/service_install.hpp"

namespace norva {

// The service manager started the installed service already.
Result<void, std::string> start_installed_service_standin() { return {}; }

}  // namespace norva
