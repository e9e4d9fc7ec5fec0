// The Linux stand-in's pipe folder of a test program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/temp_dir.hpp"

namespace norva::test {

// The Linux stand-in's pipe folder of this test program (named pipes need
// none): a fresh folder that the program's main makes and names in
// NORVA_PIPE_DIR before any test, and so any thread, has started, and
// removes when the program ends. The programs a test starts inherit it.
// Pipe names are unique within the program, so its tests share the folder,
// and nothing changes the variable while a test's threads may read it.
class PipeDir {
public:
    // Makes the folder and sets the variable: once, from main, before
    // anything else runs.
    static void make_for_program();

    // The program's folder (empty on Windows).
    const std::filesystem::path& path() const { return folder(); }
    std::filesystem::path operator/(std::string_view name) const { return folder() / std::filesystem::path(name); }

private:
    static std::filesystem::path& folder() {
        static std::filesystem::path made;
        return made;
    }
};

inline void PipeDir::make_for_program() {
#ifndef _WIN32
    static TempDir dir;
    folder() = dir.path();
    ::setenv("NORVA_PIPE_DIR", dir.path().c_str(), 1);
#endif
}

}  // namespace norva::test
