// The window's colours: opaque RGB triples, and the palette the screens'
// cards, badges and labels share.
#pragma once

#include <cstdint>

#include <imgui.h>

namespace norva {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    constexpr bool operator==(const Rgb&) const = default;
    // Packed for the toolkit's draw lists, fully opaque.
    constexpr ImU32 u32() const { return IM_COL32(r, g, b, 255); }
    ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
    // The colour with every channel scaled by `f` (0..1), as a halo under a dot.
    constexpr Rgb scaled(float f) const {
        return Rgb{static_cast<uint8_t>(r * f + 0.5f), static_cast<uint8_t>(g * f + 0.5f),
                   static_cast<uint8_t>(b * f + 0.5f)};
    }
};

inline constexpr Rgb WHITE{255, 255, 255};

namespace palette {
inline constexpr Rgb BRIGHT_TEXT{243, 245, 248};
inline constexpr Rgb MUTED_TEXT{134, 144, 162};
inline constexpr Rgb SECTION_TEXT{196, 204, 218};
inline constexpr Rgb ACCENT_TEXT{94, 234, 212};
inline constexpr Rgb TEAL_STROKE{20, 184, 166};
inline constexpr Rgb DARK_TEAL_STROKE{15, 118, 110};
inline constexpr Rgb CARD_STROKE{31, 36, 48};
inline constexpr Rgb INNER_BOX_STROKE{29, 37, 51};
inline constexpr Rgb BUTTON_STROKE{38, 45, 61};
inline constexpr Rgb CARD_FILL{17, 20, 27};
inline constexpr Rgb INNER_BOX_FILL{11, 14, 20};
inline constexpr Rgb ID_BOX_FILL{12, 21, 24};
inline constexpr Rgb BUTTON_FILL{24, 29, 39};
inline constexpr Rgb SUCCESS_TEXT{52, 211, 153};
inline constexpr Rgb SUCCESS_STROKE{16, 185, 129};
inline constexpr Rgb SUCCESS_FILL{12, 46, 36};
inline constexpr Rgb WARNING_TEXT{251, 191, 36};
inline constexpr Rgb WARNING_STROKE{146, 64, 14};
inline constexpr Rgb WARNING_FILL{43, 33, 11};
inline constexpr Rgb ERROR_TEXT{248, 113, 113};
inline constexpr Rgb ERROR_STROKE{153, 27, 27};
inline constexpr Rgb ERROR_FILL{44, 18, 24};
}  // namespace palette

}  // namespace norva
