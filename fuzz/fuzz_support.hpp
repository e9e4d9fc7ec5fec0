// Shared pieces of the fuzz targets: a property check that stops the run,
// byte views and a private folder for targets that read files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace norva::fuzz {

// Stops the run (libFuzzer keeps the input) when a property does not hold.
inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) { return {data, size}; }
inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process under the system's temporary folder (TMPDIR; the
// fuzz script points it at a folder of its own and removes that afterwards).
inline const std::filesystem::path& private_folder() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("norva-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Replaces the file `name` in the private folder with `content`.
inline std::filesystem::path put_file(std::string_view name, std::string_view content) {
    auto path = private_folder() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

}  // namespace norva::fuzz
