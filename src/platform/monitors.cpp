/*
 * Backend steps shared by every OS: append_monitor turns one reported rectangle and DPI into an
 * entry, and finish_monitor_list sorts, truncates and numbers the whole list once all entries are
 * in.
 */
#include "platform/monitors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norva {

uint32_t scale_factor_from_dpi(std::optional<uint32_t> dpi) {
    if (!dpi || *dpi == 0) return 100;
    // E.g. 144 DPI gives 144 / 96 * 100 = 150, and 120 DPI gives 125; the clamp keeps an extreme
    // DPI inside uint32_t.
    const double percent = std::round(static_cast<double>(*dpi) / 96.0 * 100.0);
    constexpr double max = std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(std::clamp(percent, 0.0, max));
}

bool monitor_order_less(const MonitorInfo& a, const MonitorInfo& b) {
    // When exactly one of the two is primary, that one sorts first.
    if (a.is_primary != b.is_primary) return a.is_primary;
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    // std::string compares as unsigned char, which is the byte order we want.
    return a.name < b.name;
}

void append_monitor(std::vector<MonitorInfo>& list, std::string name, Rect rect, std::optional<uint32_t> dpi,
                    bool primary) {
    if (rect.width <= 0 || rect.height <= 0) return;
    MonitorInfo m;
    m.name = std::move(name);
    m.x = rect.left;
    m.y = rect.top;
    m.width = static_cast<uint32_t>(rect.width);
    m.height = static_cast<uint32_t>(rect.height);
    m.scale_factor_percent = scale_factor_from_dpi(dpi);
    m.is_primary = primary;
    list.push_back(std::move(m));
}

void finish_monitor_list(std::vector<MonitorInfo>& list) {
    // The stable sort keeps the backend's append order among entries equal in every key.
    std::stable_sort(list.begin(), list.end(), monitor_order_less);
    // A viewer refuses a longer list; the primary sorts first and stays.
    if (list.size() > MAX_MONITORS) list.resize(MAX_MONITORS);
    for (size_t i = 0; i < list.size(); ++i) list[i].id = static_cast<uint32_t>(i);
}

}  // namespace norva
