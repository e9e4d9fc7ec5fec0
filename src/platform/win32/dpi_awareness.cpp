/*
 * Resolves SetThreadDpiAwarenessContext from the already loaded user32, and GetDpiForMonitor from
 * shcore loaded out of the system folder, each once, caching the pointers in function-local
 * statics. PerMonitorDpiScope switches the thread's context through the first function and
 * restores the context it returned; effective_dpi calls the second.
 */
#include "platform/win32/dpi_awareness.hpp"

namespace norva::win32 {

namespace {

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

const auto PER_MONITOR_AWARE_V2 = reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<intptr_t>(-4));
constexpr int EFFECTIVE_DPI_TYPE = 0;  // MDT_EFFECTIVE_DPI

template <class Fn>
Fn load(HMODULE module, const char* name) {
    // A null module gives a null function, the same result as a missing export.
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

SetThreadDpiAwarenessContextFn set_context_fn() {
    static const auto fn =
        load<SetThreadDpiAwarenessContextFn>(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext");
    return fn;
}

GetDpiForMonitorFn get_dpi_fn() {
    // Loaded once from the system folder and kept for the life of the process.
    static const auto fn = load<GetDpiForMonitorFn>(
        LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), "GetDpiForMonitor");
    return fn;
}

}  // namespace

PerMonitorDpiScope::PerMonitorDpiScope() {
    // previous_ stays null when the function is missing or the call fails, and the destructor then
    // does nothing.
    if (auto fn = set_context_fn()) previous_ = fn(PER_MONITOR_AWARE_V2);
}

PerMonitorDpiScope::~PerMonitorDpiScope() {
    if (previous_) set_context_fn()(previous_);
}

std::optional<uint32_t> effective_dpi(HMONITOR monitor) {
    auto fn = get_dpi_fn();
    if (!fn) return std::nullopt;
    UINT dpi_x = 96, dpi_y = 96;
    if (FAILED(fn(monitor, EFFECTIVE_DPI_TYPE, &dpi_x, &dpi_y))) return std::nullopt;
    // Only the horizontal value is returned; at 150% scaling this is 144.
    return dpi_x;
}

}  // namespace norva::win32
