/*
 * Enumerates display monitors inside a per-monitor DPI scope, so each monitor's rectangle and DPI
 * are read in physical pixels. The callback collects them into a vector passed through its LPARAM,
 * and finish_monitor_list runs once enumeration completes.
 */
#include <windows.h>

#include "platform/monitors.hpp"
#include "platform/win32/dpi_awareness.hpp"
#include "proto/utf.hpp"

namespace norva {

namespace {

static_assert(sizeof(MONITORINFOEXW) == 104);

BOOL CALLBACK collect_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
    auto& list = *reinterpret_cast<std::vector<MonitorInfo>*>(data);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    // Returning TRUE skips this monitor but keeps enumeration going.
    if (!GetMonitorInfoW(handle, &info)) return TRUE;
    const RECT& r = info.rcMonitor;
    // Monitors with an empty or inverted rectangle are left out.
    if (r.right <= r.left || r.bottom <= r.top) return TRUE;
    append_monitor(list, wide_to_string(info.szDevice, CCHDEVICENAME), Rect::from_edges(r.left, r.top, r.right, r.bottom),
                   win32::effective_dpi(handle), (info.dwFlags & MONITORINFOF_PRIMARY) != 0);
    return TRUE;
}

}  // namespace

Result<std::vector<MonitorInfo>, PlatformError> enumerate_monitors() {
    win32::PerMonitorDpiScope dpi_aware;
    std::vector<MonitorInfo> list;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&list))) {
        return Err{PlatformError::capture("EnumDisplayMonitors returned FALSE")};
    }
    finish_monitor_list(list);
    return list;
}

}  // namespace norva
