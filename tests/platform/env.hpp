// Setting this process's environment for a test, and putting it back.
#pragma once

#include <optional>
#include <string>

#include "platform/storage.hpp"

#ifdef _WIN32
#include <windows.h>

#include "proto/utf.hpp"
#else
#include <cstdlib>
#endif

namespace norva::test {

// Sets an environment variable of this process (nullptr removes it).
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    const std::wstring wname = to_wide(name);
    const std::wstring wvalue = value ? to_wide(value) : L"";
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

// An environment variable set (or removed) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name), saved_(env_var(name)) {
        set_env(name, value ? value->c_str() : nullptr);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set_env(name_, saved_ ? saved_->c_str() : nullptr); }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace norva::test
