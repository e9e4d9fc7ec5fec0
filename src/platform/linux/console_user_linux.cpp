// The stand-in's console user: the owner of the pipe folder, while the
// console has a session. It holds no rights of its own; its steps run with
// the process's.
#include "platform/console_user.hpp"

#include <string>

#include "platform/desktop_session.hpp"
#include "platform/linux/pipe_dir.hpp"

namespace norva::sys {

std::optional<ConsoleUser> ConsoleUser::current() {
    if (!active_console_session()) return std::nullopt;
    const auto uid = console_uid();
    if (!uid) return std::nullopt;
    return ConsoleUser("uid:" + std::to_string(*uid), std::nullopt, 0);
}

ConsoleUser::~ConsoleUser() = default;

Result<void, IoError> ConsoleUser::run_as(const std::function<void()>& step) const {
    step();
    return Ok{};
}

}  // namespace norva::sys
