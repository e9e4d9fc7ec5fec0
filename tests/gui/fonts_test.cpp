#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/fonts.hpp"

namespace norva {
namespace {

TEST(FontFamilies, SystemFontsGoBeforeTheBundledOnesInTheirOrder) {
    using V = std::vector<std::string>;
    struct Case {
        V loaded;
        V proportional;
        V monospace;
    };
    const Case cases[] = {
        {{}, {"dejavu-sans"}, {"dejavu-sans-mono"}},
        // Only the console font: monospace begins with it, proportional is unchanged.
        {{"win-consola"}, {"dejavu-sans"}, {"win-consola", "dejavu-sans-mono"}},
        // Load order does not matter; the family order does.
        {{"win-tahoma", "win-consola", "win-leelawui", "win-segoeui"},
         {"win-segoeui", "win-leelawui", "win-tahoma", "dejavu-sans"},
         {"win-consola", "win-leelawui", "dejavu-sans-mono"}},
        {{"win-leelawui"}, {"win-leelawui", "dejavu-sans"}, {"win-leelawui", "dejavu-sans-mono"}},
        {{"win-tahoma", "unknown"}, {"win-tahoma", "dejavu-sans"}, {"dejavu-sans-mono"}},
    };
    for (const auto& c : cases) {
        const FontFamilies f = font_families(c.loaded);
        EXPECT_EQ(f.proportional, c.proportional);
        EXPECT_EQ(f.monospace, c.monospace);
    }
}

TEST(FontsFolder, WindirDecidesAndUnsafeValuesCountAsUnset) {
#ifdef _WIN32
    const std::filesystem::path fallback = "C:\\Windows\\Fonts";
    EXPECT_EQ(windows_fonts_dir(nullptr), fallback);
    EXPECT_EQ(windows_fonts_dir(""), fallback);
    EXPECT_EQ(windows_fonts_dir("Windows"), fallback);  // relative: would read from the working directory
    EXPECT_EQ(windows_fonts_dir("D:\\Win"), std::filesystem::path("D:\\Win\\Fonts"));
#else
    // The fallback "C:\Windows" is no absolute path here: no folder at all.
    EXPECT_EQ(windows_fonts_dir(nullptr), std::nullopt);
    EXPECT_EQ(windows_fonts_dir(""), std::nullopt);
    EXPECT_EQ(windows_fonts_dir("fonts-here"), std::nullopt);
    EXPECT_EQ(windows_fonts_dir("/opt/win"), std::filesystem::path("/opt/win/Fonts"));
#endif
}

}  // namespace
}  // namespace norva
