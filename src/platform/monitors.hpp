// Monitor enumeration: the active monitors of the session, primary first,
// each numbered by its position in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "runtime/result.hpp"
#include "proto/session_messages.hpp"

namespace norva {

// A screen rectangle: its top-left corner and its size. The size is 64-bit so
// that a rectangle built from any two 32-bit edges is exact.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int64_t width = 0;
    int64_t height = 0;

    // The rectangle [left, right) x [top, bottom), as the OS reports edges.
    static Rect from_edges(int32_t left, int32_t top, int32_t right, int32_t bottom) {
        return {left, top, int64_t{right} - left, int64_t{bottom} - top};
    }
    bool operator==(const Rect&) const = default;
};

// Lists the active monitors afresh (nothing is cached). An empty list is a
// success; callers give it their own meaning. On Windows the coordinates are
// physical pixels of the virtual screen; on Linux they come from XRandR.
Result<std::vector<MonitorInfo>, PlatformError> enumerate_monitors();

// --- Pieces shared by the OS backends -----------------------------------

// The scale factor for a horizontal DPI: dpi / 96 * 100 rounded half away
// from zero; 100 when the DPI is unknown (nullopt) or 0.
uint32_t scale_factor_from_dpi(std::optional<uint32_t> dpi);

// The monitor order: primary first, then smaller x, smaller y, then the name
// byte by byte (a prefix before any longer name).
bool monitor_order_less(const MonitorInfo& a, const MonitorInfo& b);

// Appends a monitor for `rect`; a rectangle without area is left out. The id
// is assigned later.
void append_monitor(std::vector<MonitorInfo>& list, std::string name, Rect rect, std::optional<uint32_t> dpi,
                    bool primary);

// Sorts stably in the monitor order, keeps the first MAX_MONITORS and sets
// each id to its position.
void finish_monitor_list(std::vector<MonitorInfo>& list);

}  // namespace norva
