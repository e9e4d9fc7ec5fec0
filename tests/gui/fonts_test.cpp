#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/fonts.hpp"

#include <cstdio>

#include <imgui.h>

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

namespace norva {
namespace {

// Bakes the fonts as the window does into a fresh atlas at `scale`.
struct BakedFonts {
    // The context current before, taken before the new one can become current.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* ctx = ImGui::CreateContext();
    FontSet fonts;
    explicit BakedFonts(float scale, const std::optional<std::filesystem::path>& dir = std::nullopt) {
        ImGui::SetCurrentContext(ctx);
        fonts.load(*ImGui::GetIO().Fonts, dir, scale);
    }
    ~BakedFonts() {
        ImGui::DestroyContext(ctx);
        ImGui::SetCurrentContext(previous);
    }
};

TEST(FontSet, BakesGreekCyrillicAndLatinExtendedWhereTextsFromElsewhereShowWithinASaneAtlas) {
    for (float scale : {1.0f, 2.0f}) {
        BakedFonts b(scale);
        for (TextStyle style : {TextStyle::Body, TextStyle::Strong})
            for (float size : {11.0f, 12.0f, 12.5f, 13.0f, 14.5f}) {
                ImFont* f = b.fonts.get(style, size);
                for (ImWchar c : {ImWchar(0x0416) /* Ж */, ImWchar(0x03A9) /* Ω */, ImWchar(0x0151) /* ő */,
                                  ImWchar(0x1EA1) /* ạ */, ImWchar(0x2014) /* — */, ImWchar(0x26A0) /* ⚠ */})
                    EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << std::hex << c << " scale " << scale;
            }
        for (TextStyle style : {TextStyle::Body, TextStyle::Strong, TextStyle::Mono})
            for (float size : TEXT_SIZES)
                for (ImWchar c : {ImWchar('7'), ImWchar(0x2022) /* • */, ImWchar(0x2192) /* → */})
                    EXPECT_NE(b.fonts.get(style, size)->FindGlyphNoFallback(c), nullptr) << size;
        const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        // One texture an OpenGL 3 GPU takes (8192 is the least found in practice).
        EXPECT_LE(atlas.TexWidth, 8192) << "scale " << scale;
        EXPECT_LE(atlas.TexHeight, 8192) << "scale " << scale;
        std::printf("[ NOTE ] font atlas at scale %.0f: %d x %d\n", scale, atlas.TexWidth, atlas.TexHeight);
    }
}

TEST(FontSet, ThaiComesFromTheWindowsUiFontWhenPresent) {
    // Every face is asked for Thai; the bundled ones have none, so only a
    // Windows font in the families can supply it.
    bool thai = false;
    for (const ImWchar* r = glyph_ranges(true); r[0] != 0; r += 2)
        if (r[0] <= 0x0E01 && 0x0E5B <= r[1]) thai = true;
    EXPECT_TRUE(thai);
    EXPECT_EQ(font_families(std::vector<std::string>{"win-leelawui"}).proportional.front(), "win-leelawui");
}

}  // namespace
}  // namespace norva
