// Starting a program and waiting for it, for the Linux stand-ins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace norva {

// Starts `exe` with `args` (after the program name) and this process's
// environment, in which `env_name` is set to `env_value` (an earlier value
// replaced). Only the standard streams cross over: a pipe or socket of the
// caller held by the child would keep that connection alive after the
// caller dropped it. The child's process id, or posix_spawn's error number.
Result<pid_t, int> spawn_with_env(const std::filesystem::path& exe, std::span<const std::string> args,
                                  std::string_view env_name, std::string_view env_value);

// Waits for the child `pid` to end: its exit code, 128 plus the signal that
// killed it, or -1 when it cannot be waited for.
int wait_exit_code(pid_t pid);

}  // namespace norva
