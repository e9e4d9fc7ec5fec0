// Pipe names of their own for each test, and the Linux stand-in's pipe
// folder of the test program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include "platform/pipe.hpp"
#include "platform/storage_sys.hpp"
#include "platform/temp_dir.hpp"
#include "support/pipe_dir.hpp"

namespace norva::test {

// How long a test's client keeps trying a pipe whose instances are all taken:
// a server puts up its next instance only once it has taken the last client,
// which a loaded machine can delay by far more than the quarter of a second
// that the program allows. Ten seconds here.
inline constexpr PipeConnectLimits PATIENT_PIPE_CONNECT{400, std::chrono::milliseconds(25)};

inline std::string unique_pipe_name(std::string_view prefix) {
    static std::atomic<int> counter{0};
    return fmt::format("\\\\.\\pipe\\{}-{}-{}", prefix, sys::current_process_id(), counter++);
}

#ifndef _WIN32
// For a forked child: becomes user and group `id` and connects to the socket
// at `path`; ends the child (exit code 2 or 3) when either fails.
inline int connect_as_user_or_exit(const char* path, unsigned id) {
    if (::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    return s;
}
#endif

}  // namespace norva::test
