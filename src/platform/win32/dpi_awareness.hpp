// Per-monitor DPI awareness for the calling thread, and monitor DPI queries.
// The functions come from user32 and shcore at run time, so the program still
// starts where they are missing; then nothing changes and DPI reads as unknown.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace norva::win32 {

// Makes the calling thread per-monitor DPI aware (version 2) for the scope's
// lifetime and restores the previous context at its end.
class PerMonitorDpiScope {
public:
    PerMonitorDpiScope();
    ~PerMonitorDpiScope();
    PerMonitorDpiScope(const PerMonitorDpiScope&) = delete;
    PerMonitorDpiScope& operator=(const PerMonitorDpiScope&) = delete;

private:
    DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

// The horizontal effective DPI of a monitor; nullopt when the query fails.
std::optional<uint32_t> effective_dpi(HMONITOR monitor);

}  // namespace norva::win32
