// Linux stand-in of the window helpers: no open-file dialog; folders open
// with the desktop's xdg-open when it exists.
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "gui/window_helpers.hpp"

extern char** environ;

namespace norva {

FilePickResult open_file_dialog() { return std::nullopt; }

FileDialog system_file_dialog() { return {}; }

bool is_network_path(const std::filesystem::path& path) {
    const std::string& s = path.native();
    return s.rfind("//", 0) == 0;
}

void show_folder_in_shell(const std::filesystem::path& folder) {
    std::string arg = folder.native();
    char prog[] = "xdg-open";
    char* argv[] = {prog, arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    pid_t pid = 0;
    if (posix_spawnp(&pid, prog, &actions, nullptr, argv, environ) == 0) {
        // Reaped on a thread of its own so the window never waits.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace norva
#endif
