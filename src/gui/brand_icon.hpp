// The built-in 64 x 64 RGBA brand image: the window icon and the top bar's brand icon.
#pragma once

#include <array>
#include <cstdint>

namespace norva {

inline constexpr int BRAND_ICON_SIZE = 64;
const std::array<uint8_t, BRAND_ICON_SIZE * BRAND_ICON_SIZE * 4>& brand_icon_rgba();

}  // namespace norva
