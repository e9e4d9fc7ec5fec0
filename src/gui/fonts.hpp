// The window's fonts: four Windows system fonts where present, before the
// toolkit's own bundled DejaVu fonts, baked at every text size the screens use.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace norva {

// A system font looked for in the Windows fonts folder, and its font name.
struct SystemFont {
    std::string_view file;
    std::string_view name;
};
inline constexpr std::array<SystemFont, 4> SYSTEM_FONTS{{
    {"segoeui.ttf", "win-segoeui"},
    {"leelawui.ttf", "win-leelawui"},
    {"tahoma.ttf", "win-tahoma"},
    {"consola.ttf", "win-consola"},
}};

// Names of the toolkit's own fonts, last in their families.
inline constexpr std::string_view DEJAVU_SANS = "dejavu-sans";
inline constexpr std::string_view DEJAVU_SANS_BOLD = "dejavu-sans-bold";
inline constexpr std::string_view DEJAVU_SANS_MONO = "dejavu-sans-mono";

// The two font families, each a list of font names, first choice first.
struct FontFamilies {
    std::vector<std::string> proportional;
    std::vector<std::string> monospace;
    bool operator==(const FontFamilies&) const = default;
};

// The families with those of `loaded` (system font names) put before the
// toolkit's own: proportional gets win-segoeui, win-leelawui, win-tahoma,
// monospace gets win-consola, win-leelawui, each in that order.
FontFamilies font_families(std::span<const std::string> loaded);

// The characters baked, as the toolkit's zero-ended list of inclusive
// ranges: the screens' own (Latin, punctuation, arrows, shapes, symbols),
// and with `all_scripts` also Greek, Cyrillic, Thai and Latin Extended
// Additional, which body and emphasised text get up to ALL_SCRIPTS_MAX_SIZE
// (every size that shows names, file names or texts from elsewhere).
const ImWchar* glyph_ranges(bool all_scripts);
inline constexpr float ALL_SCRIPTS_MAX_SIZE = 14.5f;

// The Windows fonts folder for a WINDIR value: "<WINDIR>\Fonts"; unset, empty
// or relative WINDIR counts as unset and gives "C:\Windows\Fonts". Nothing
// when the chosen folder is not an absolute path here (the Linux stand-in
// without WINDIR), so fonts are never read from the working directory.
std::optional<std::filesystem::path> windows_fonts_dir(const char* windir);

// How text is drawn: the proportional family, its emphasised (bold) face, or
// the monospace family.
enum class TextStyle { Body, Strong, Mono };

// The toolkit's default text size and its small text style, in points.
inline constexpr float DEFAULT_TEXT_SIZE = 13.0f;
inline constexpr float SMALL_TEXT_SIZE = 11.0f;

// Every font of the window, baked into one atlas.
class FontSet {
public:
    // Reads the system fonts from `fonts_dir` (unreadable ones are skipped),
    // adds the bundled ones and bakes each style at every size of
    // TEXT_SIZES, in points, rasterised for the display's content `scale`.
    // Replaces the atlas's fonts.
    void load(ImFontAtlas& atlas, const std::optional<std::filesystem::path>& fonts_dir, float scale);

    // The font for `style` closest to `size` points; the default font when
    // nothing was loaded (a bare toolkit context).
    ImFont* get(TextStyle style, float size) const;
    // The families as loaded.
    const FontFamilies& families() const noexcept { return families_; }
    float scale() const noexcept { return scale_; }

private:
    struct Face {
        std::string name;
        std::vector<unsigned char> owned;  // read from disk; empty for a bundled font
        const unsigned char* data = nullptr;
        std::size_t size = 0;
    };
    const Face* face(std::string_view name) const;
    ImFont* bake(ImFontAtlas& atlas, const std::vector<std::string>& family, std::string_view first, float size,
                 bool all_scripts);

    std::vector<Face> faces_;
    FontFamilies families_;
    float scale_ = 1.0f;
    // Per style, a font per entry of TEXT_SIZES.
    std::array<std::vector<ImFont*>, 3> fonts_;
};

// The text sizes the screens use, in points.
inline constexpr std::array<float, 15> TEXT_SIZES{10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 14.0f, 14.5f,
                                                  16.0f, 16.5f, 17.5f, 18.5f, 19.5f, 24.0f, 28.0f};

}  // namespace norva
