// The Linux stand-in for starting the installed service: the installed
// program runs `--service` in the background, as the service manager would
// run it on Windows.
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/spawn.hpp"
#include "platform/service_files.hpp"
#include "platform/service_install.hpp"
#include "platform/storage.hpp"

namespace norva {

Result<void, std::string> start_installed_service_standin() {
    const auto data_dir = service_data_dir();
    if (!data_dir) return Err{std::string("ProgramData is not set")};
    const std::vector<std::string> args{"--service"};
    const std::string program_data = env_var("ProgramData").value_or("");
    auto started = spawn_with_env(*data_dir / std::string(INSTALLED_EXE_NAME), args, "ProgramData", program_data);
    if (!started) return Err{fmt::format("cannot start the installed service: error {}", started.error())};
    // Reaps the service when it ends, as the service manager would.
    std::thread([pid = *started] { (void)wait_exit_code(pid); }).detach();
    return {};
}

}  // namespace norva
