// Whether the Windows build runs under Wine, whose behaviour differs from
// Windows' in a few places some tests name.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace norva::test {

inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace norva::test
