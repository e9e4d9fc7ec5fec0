// The console session and its desktops, and starting a session worker there.
//
// Desktop names are compared in one normalised form: window station, a
// backslash, desktop, in ASCII lower case ("winsta0\default" for the user's
// desktop, "winsta0\winlogon" for the secure one).
//
// On Windows the system is asked; the Linux stand-in reads the console session
// and the input desktop from files that tests write (NORVA_CONSOLE_DIR: a file
// "session" with a number or "none", a file "input-desktop" with a name; a
// missing directory setting means session 1 on "winsta0\default"), and a
// worker learns its own desktop from its environment.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "runtime/result.hpp"

namespace norva {

inline constexpr std::string_view DEFAULT_DESKTOP = "winsta0\\default";
inline constexpr std::string_view WINLOGON_DESKTOP = "winsta0\\winlogon";

// A copy with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lowercase_copy(std::string_view text);
// Equal after folding ASCII letters to lower case (lengths must be equal).
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// The normalised form of a desktop name; never empty.
std::string normalize_desktop_name(std::string_view name);
// Whether the name is the secure log-on desktop.
bool is_winlogon_desktop(std::string_view name);

// The normalised name of the desktop that receives input now; none when it
// cannot be read.
std::optional<std::string> input_desktop_name();
// The normalised name of the desktop the calling thread is attached to; none
// when it cannot be read.
std::optional<std::string> thread_desktop_name();
// The session at the console; none when there is none.
std::optional<uint32_t> active_console_session();

// A session worker just started: its process id and the console session it
// was started in, which the console may have left by the time it is read.
struct StartedWorker {
    uint32_t pid = 0;
    uint32_t session = 0;
};

// Starts the program `exe` with exactly these three arguments as a session
// worker in the console session on `desktop` (a normalised name). The
// worker inherits no handle or descriptor of the caller beyond the standard
// streams.
Result<StartedWorker, PlatformError> spawn_session_worker(const std::filesystem::path& exe,
                                                          const std::array<std::string, 3>& args,
                                                          const std::string& desktop);

// Waits up to `timeout` for a worker started by spawn_session_worker to end:
// its exit code, or none while it still runs (or is unknown).
std::optional<int> wait_session_worker_exit(uint32_t pid, std::chrono::milliseconds timeout);

}  // namespace norva
