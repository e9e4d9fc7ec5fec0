// The stand-in: the window libraries' own loading needs no pinning here.

#include "platform/libraries.hpp"

namespace norva {

void keep_loaded_libraries(std::span<const char* const>) {}

}  // namespace norva
