// The user logged on at the physical console, taken once: who it is, their
// profile folder and their rights, held for as long as the value lives, so
// that work done later in their name stays theirs after another user came
// to the console. One implementation per target (platform/linux,
// platform/win32).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva::sys {

class ConsoleUser {
public:
    // The user at the console now; nothing without a console session, at
    // the log-on screen (nobody logged on) or when their rights cannot be
    // had. Windows: the active console session's user token; the Linux
    // stand-in: the owner of the pipe folder, while a console session exists.
    static std::optional<ConsoleUser> current();

    ConsoleUser(ConsoleUser&& o) noexcept
        : id_(std::move(o.id_)), profile_(std::move(o.profile_)), token_(std::exchange(o.token_, 0)) {}
    // The token this held goes with `o`, which releases it.
    ConsoleUser& operator=(ConsoleUser&& o) noexcept {
        std::swap(id_, o.id_);
        std::swap(profile_, o.profile_);
        std::swap(token_, o.token_);
        return *this;
    }
    ConsoleUser(const ConsoleUser&) = delete;
    ConsoleUser& operator=(const ConsoleUser&) = delete;
    ~ConsoleUser();

    // Who the user is: equal for two values of the same user, in whichever
    // session (Windows: the user's SID; the Linux stand-in: "uid:" and the
    // user id).
    const std::string& id() const noexcept { return id_; }
    // Their profile folder; nothing when it cannot be found (the Linux
    // stand-in: always nothing).
    const std::optional<std::filesystem::path>& profile() const noexcept { return profile_; }

    // Runs `step` on the calling thread with this user's rights and returns
    // to the thread's own afterwards. When the rights cannot be taken the
    // step does not run and the error says why. The Linux stand-in runs the
    // step as it is.
    Result<void, IoError> run_as(const std::function<void()>& step) const;

private:
    ConsoleUser(std::string id, std::optional<std::filesystem::path> profile, intptr_t token) noexcept
        : id_(std::move(id)), profile_(std::move(profile)), token_(token) {}

    std::string id_;
    std::optional<std::filesystem::path> profile_;
    intptr_t token_ = 0;  // Windows: the user's impersonation token, owned
};

}  // namespace norva::sys
