// No elevation on Linux: the copy starts as it is, marked so that it does
// not start another.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/elevated_run.hpp"
#include "platform/input.hpp"

extern char** environ;

namespace norva {

namespace {
constexpr std::string_view ELEVATED_COPY_ENV = "NORVA_ELEVATED_COPY";

bool is_elevated_copy() { return std::getenv(std::string(ELEVATED_COPY_ENV).c_str()) != nullptr; }
}  // namespace

Result<uint32_t, PlatformError> run_elevated(const std::filesystem::path& exe, std::span<const std::string> args) {
    if (is_elevated_copy()) {
        return Err{elevated_launch_error(0, "this process is already the elevated copy")};
    }
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(ELEVATED_COPY_ENV) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Only the standard streams cross over.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Err{elevated_launch_error(0, IoError::from_os(rc).message)};

    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return Err{PlatformError::io("WaitForSingleObject failed while waiting for elevated installer")};
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    // Killed by a signal: the shell's convention.
    return static_cast<uint32_t>(128 + WTERMSIG(status));
}

bool may_install_service() { return is_process_elevated() || is_elevated_copy(); }

}  // namespace norva
