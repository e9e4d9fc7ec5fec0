// The operating-system calls behind the data directory's files, the
// executable's folder and the environment. One implementation per target
// (platform/linux, platform/win32); nothing else in the stored-state code
// touches the OS directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva::sys {

// The whole file, when it holds at most `max_size` bytes. A missing file (or
// a missing directory on the way to it) has the kind NotFound; a larger file
// gives file_too_large(max_size); every other failure keeps the system's text.
Result<std::string, IoError> read_file(const std::filesystem::path& path, uint64_t max_size);

// The error of read_file for a file over its size limit (kind InvalidData).
inline IoError file_too_large(uint64_t max_size) {
    return IoError::custom(IoErrorKind::InvalidData, fmt::format("file is larger than {} bytes", max_size));
}

// Whether something exists at `path`. Only "not found" answers false; any
// other failure to find out is an error.
Result<bool, IoError> path_exists(const std::filesystem::path& path);

// Creates one directory (owner-only on Linux). An existing entry gives the
// kind AlreadyExists, a missing parent NotFound.
Result<void, IoError> create_dir(const std::filesystem::path& path);

// True only when `path` names an existing directory.
bool is_directory(const std::filesystem::path& path);

// Creates `path`, which must not exist yet (owner read/write only on Linux),
// writes every byte, flushes the file to the disk and closes it. On failure
// the file is closed but left in place; the caller removes it.
Result<void, IoError> write_new_file_durable(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Renames `from` over `to`, replacing an existing `to`, and makes the rename
// itself durable where the system needs a separate step for that.
Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file; failures are ignored.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

uint32_t current_process_id() noexcept;

// The running executable's full path, or the system's error.
Result<std::filesystem::path, IoError> executable_path();
// The folder of the running executable, or nothing when it cannot be found.
std::optional<std::filesystem::path> executable_dir();

// An environment variable as UTF-8, or nothing when it is not set.
std::optional<std::string> env_var(const char* name);

// A path as UTF-8 text for messages (invalid parts replaced) and back.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace norva::sys
