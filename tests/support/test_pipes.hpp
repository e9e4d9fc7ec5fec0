// Pipe names of their own for each test, and the Linux stand-in's pipe
// folder pointed at a temporary directory for the test's lifetime.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/storage_sys.hpp"
#include "platform/temp_dir.hpp"

namespace norva::test {

inline std::string unique_pipe_name(std::string_view prefix) {
    static std::atomic<int> counter{0};
    return fmt::format("\\\\.\\pipe\\{}-{}-{}", prefix, sys::current_process_id(), counter++);
}

// A temporary folder that serves as NORVA_PIPE_DIR (Linux; named pipes need none).
class PipeDir {
public:
    PipeDir() {
#ifndef _WIN32
        ::setenv("NORVA_PIPE_DIR", dir_.path().c_str(), 1);
#endif
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace norva::test
