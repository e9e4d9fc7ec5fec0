// Where the Linux stand-in keeps its pipes, and whom it takes for the user at
// the console: the owner of that folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace norva {

// $NORVA_PIPE_DIR, or /tmp/norva-pipes when that is not set or empty.
std::filesystem::path pipe_dir();

// The owner of the pipe folder; nothing when the folder cannot be looked at.
std::optional<uid_t> console_uid();

}  // namespace norva
