// The machine's ProgramData folder stood in for, for one test's run.
#pragma once

#include <optional>
#include <string>

#include "platform/service_files.hpp"
#include "platform/storage_sys.hpp"
#include "support/scoped_env.hpp"

namespace norva::test {

// Sets (or with nullopt removes) both what this process takes for the
// ProgramData folder, which the Windows build asks the system for, and the
// environment variable, which the Linux stand-in and the programs a test
// starts read.
class ScopedProgramDataFolder {
public:
    explicit ScopedProgramDataFolder(const std::optional<std::string>& value)
        : env_("ProgramData", value),
          folder_(value ? std::optional(sys::path_from_utf8(*value)) : std::nullopt) {}

private:
    ScopedEnv env_;
    ScopedProgramData folder_;
};

}  // namespace norva::test
