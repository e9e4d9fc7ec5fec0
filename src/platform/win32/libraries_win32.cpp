// Pinning a loaded DLL: the loader then never unloads it.

#include <windows.h>

#include "platform/libraries.hpp"

namespace norva {

void keep_loaded_libraries(std::span<const char* const> names) {
    for (const char* name : names) {
        HMODULE module = nullptr;
        (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module);
    }
}

}  // namespace norva
