// Sets (or with nullopt removes) an environment variable for one test's run.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace norva::test {

// Sets (value) or removes (nullptr) an environment variable of this process,
// as both the C runtime and the system see it. On Windows an empty value
// removes it as well.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& v) {
#ifdef _WIN32
        SetEnvironmentVariableA(name_, v ? v->c_str() : nullptr);
#else
        v ? ::setenv(name_, v->c_str(), 1) : ::unsetenv(name_);
#endif
    }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace norva::test
