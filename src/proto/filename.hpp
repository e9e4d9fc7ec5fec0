// Checking the file names that travel with file offers.
#pragma once

#include <string>
#include <string_view>

#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva {

// Longest accepted name, in UTF-16 code units.
inline constexpr size_t MAX_FILE_NAME_UTF16 = 255;

// Reduces `name` (UTF-8) to its last path component ('/' and '\' both
// separate) and returns that component exactly as it stood, if it is a plain,
// portable Windows file name: not empty, ".", ".." or made only of whitespace
// and dots; not ending in a space or a dot; free of control characters
// (U+0000..U+001F, U+007F..U+009F) and of < > : " / \ | ? *; at most 255 UTF-16
// code units; and not a reserved device name (CON, PRN, AUX, NUL, COM1..COM9,
// LPT1..LPT9, COM and LPT with a superscript 1, 2 or 3; any ASCII case)
// before its first dot. Anything else, invalid
// UTF-8 included, is InvalidFilename. Use the returned text as the file's
// name, never the input.
Result<std::string, ProtocolError> validate_file_name(std::string_view name);

}  // namespace norva
