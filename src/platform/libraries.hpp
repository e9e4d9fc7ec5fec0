// Libraries the process loaded at run time, kept for its lifetime.
#pragma once

#include <span>

namespace norva {

// Keeps each library in `names` that the process has loaded until the
// process ends, however often it is freed afterwards; a name not loaded is
// skipped. Where libraries are not shared this way (the Linux stand-in),
// nothing happens.
void keep_loaded_libraries(std::span<const char* const> names);

}  // namespace norva
