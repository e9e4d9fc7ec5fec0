#include "gui/brand_icon.hpp"

#include <algorithm>
#include <cmath>

namespace norva {

namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Distance from p to the segment a-b.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax, dy = by - ay;
    const float t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// A dark rounded tile with a teal rim and a bright "N" stroke.
std::array<uint8_t, BRAND_ICON_SIZE * BRAND_ICON_SIZE * 4> draw() {
    std::array<uint8_t, BRAND_ICON_SIZE * BRAND_ICON_SIZE * 4> img{};
    const float n = BRAND_ICON_SIZE, radius = 14.0f;
    for (int y = 0; y < BRAND_ICON_SIZE; ++y) {
        for (int x = 0; x < BRAND_ICON_SIZE; ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            // Signed distance to the rounded square.
            const float qx = std::fabs(px - n / 2) - (n / 2 - radius);
            const float qy = std::fabs(py - n / 2) - (n / 2 - radius);
            const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) +
                                  std::min(std::max(qx, qy), 0.0f) - radius;
            const float coverage = clamp01(0.5f - outside);
            // Teal rim 3 px wide, dark body with a vertical teal glow.
            const float rim = clamp01(outside + 3.5f);
            float r = 17 + (20 - 17) * rim, g = 20 + (184 - 20) * rim, b = 27 + (166 - 27) * rim;
            const float glow = 0.25f * (1.0f - py / n);
            r += (15 - r) * glow;
            g += (118 - g) * glow;
            b += (110 - b) * glow;
            // The letter: two stems and a diagonal.
            const float d = std::min({segment_distance(px, py, 20, 46, 20, 18), segment_distance(px, py, 20, 18, 44, 46),
                                      segment_distance(px, py, 44, 46, 44, 18)});
            const float ink = clamp01(3.6f - d);
            r += (94 - r) * ink;
            g += (234 - g) * ink;
            b += (212 - b) * ink;
            uint8_t* o = &img[(y * BRAND_ICON_SIZE + x) * 4];
            o[0] = static_cast<uint8_t>(std::lround(r));
            o[1] = static_cast<uint8_t>(std::lround(g));
            o[2] = static_cast<uint8_t>(std::lround(b));
            o[3] = static_cast<uint8_t>(std::lround(255 * coverage));
        }
    }
    return img;
}

}  // namespace

const std::array<uint8_t, BRAND_ICON_SIZE * BRAND_ICON_SIZE * 4>& brand_icon_rgba() {
    static const auto img = draw();
    return img;
}

}  // namespace norva
