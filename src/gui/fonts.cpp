#include "gui/fonts.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

namespace norva {

namespace bundled_fonts {
extern const unsigned char DEJAVU_SANS[];
extern const std::size_t DEJAVU_SANS_size;
extern const unsigned char DEJAVU_SANS_BOLD[];
extern const std::size_t DEJAVU_SANS_BOLD_size;
extern const unsigned char DEJAVU_SANS_MONO[];
extern const std::size_t DEJAVU_SANS_MONO_size;
}  // namespace bundled_fonts

namespace {

// Latin with its extensions, general punctuation (em dash, bullet), arrows,
// geometric shapes (triangles, circles), the warning sign and dingbats:
// every text the screens write themselves.
#define NORVA_BASIC_RANGES \
    0x0020, 0x024F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x21FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF
const ImWchar BASIC_RANGES[] = {NORVA_BASIC_RANGES, 0};
// And what names and texts from elsewhere may hold: Greek, Cyrillic, Thai
// (from the Windows UI font; the bundled fonts have none) and Latin
// Extended Additional. Baked only for body and emphasised text at the
// sizes such texts are drawn in, which keeps the atlas small.
const ImWchar FULL_RANGES[] = {
    NORVA_BASIC_RANGES,
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x0E00, 0x0E7F,  // Thai
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0,
};
#undef NORVA_BASIC_RANGES

bool contains(std::span<const std::string> names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

std::optional<std::vector<unsigned char>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty()) return std::nullopt;
    return bytes;
}

}  // namespace

const ImWchar* glyph_ranges(bool all_scripts) { return all_scripts ? FULL_RANGES : BASIC_RANGES; }

FontFamilies font_families(std::span<const std::string> loaded) {
    FontFamilies f;
    for (std::string_view name : {"win-segoeui", "win-leelawui", "win-tahoma"})
        if (contains(loaded, name)) f.proportional.emplace_back(name);
    for (std::string_view name : {"win-consola", "win-leelawui"})
        if (contains(loaded, name)) f.monospace.emplace_back(name);
    f.proportional.emplace_back(DEJAVU_SANS);
    f.monospace.emplace_back(DEJAVU_SANS_MONO);
    return f;
}

std::optional<std::filesystem::path> windows_fonts_dir(const char* windir) {
    std::filesystem::path base;
    if (windir != nullptr && *windir != '\0' && std::filesystem::path(windir).is_absolute()) {
        base = windir;
    } else {
        base = "C:\\Windows";
        if (!base.is_absolute()) return std::nullopt;
    }
    return base / "Fonts";
}

const FontSet::Face* FontSet::face(std::string_view name) const {
    for (const auto& f : faces_)
        if (f.name == name) return &f;
    return nullptr;
}

ImFont* FontSet::bake(ImFontAtlas& atlas, const std::vector<std::string>& family, std::string_view first,
                      float size, bool all_scripts) {
    ImFont* font = nullptr;
    bool merge = false;
    auto add = [&](const Face& f) {
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;  // the bytes live in this set or the program
        cfg.MergeMode = merge;
        // Horizontal oversampling smooths glyph placement at 1:1; on a denser
        // display the extra pixels already do that, and the atlas stays small.
        cfg.OversampleH = scale_ >= 1.5f ? 1 : 2;
        cfg.OversampleV = 1;
        cfg.RasterizerDensity = scale_;  // sizes stay in points; the glyphs get the display's pixels
        ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(f.data), static_cast<int>(f.size), size,
                                                   &cfg, glyph_ranges(all_scripts));
        if (!font) font = added;
        merge = true;
    };
    if (!first.empty())
        if (const Face* f = face(first)) add(*f);
    for (const auto& name : family)
        if (const Face* f = face(name)) add(*f);
    return font;
}

void FontSet::load(ImFontAtlas& atlas, const std::optional<std::filesystem::path>& fonts_dir, float scale) {
    atlas.Clear();
    faces_.clear();
    scale_ = scale;
    std::vector<std::string> loaded;
    if (fonts_dir) {
        for (const auto& sf : SYSTEM_FONTS) {
            auto bytes = read_file(*fonts_dir / sf.file);
            if (!bytes) continue;  // missing or unreadable: skipped without a message
            Face f{std::string(sf.name), std::move(*bytes)};
            f.data = f.owned.data();
            f.size = f.owned.size();
            faces_.push_back(std::move(f));
            loaded.emplace_back(sf.name);
        }
    }
    faces_.push_back({std::string(DEJAVU_SANS), {}, bundled_fonts::DEJAVU_SANS, bundled_fonts::DEJAVU_SANS_size});
    faces_.push_back(
        {std::string(DEJAVU_SANS_BOLD), {}, bundled_fonts::DEJAVU_SANS_BOLD, bundled_fonts::DEJAVU_SANS_BOLD_size});
    faces_.push_back(
        {std::string(DEJAVU_SANS_MONO), {}, bundled_fonts::DEJAVU_SANS_MONO, bundled_fonts::DEJAVU_SANS_MONO_size});
    families_ = font_families(loaded);

    for (auto& v : fonts_) v.clear();
    // The first font of the atlas is the toolkit's default: body text at the default size.
    ImFont* body_default = bake(atlas, families_.proportional, {}, DEFAULT_TEXT_SIZE, true);
    for (float size : TEXT_SIZES) {
        const bool all_scripts = size <= ALL_SCRIPTS_MAX_SIZE;
        fonts_[0].push_back(size == DEFAULT_TEXT_SIZE ? body_default
                                                      : bake(atlas, families_.proportional, {}, size, all_scripts));
        // The emphasised face leads its family; the family supplies what it lacks.
        fonts_[1].push_back(bake(atlas, families_.proportional, DEJAVU_SANS_BOLD, size, all_scripts));
        fonts_[2].push_back(bake(atlas, families_.monospace, {}, size, false));
    }
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.Build();
}

ImFont* FontSet::get(TextStyle style, float size) const {
    const auto& list = fonts_[static_cast<std::size_t>(style)];
    if (list.empty()) return ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
    std::size_t best = 0;
    for (std::size_t i = 1; i < TEXT_SIZES.size(); ++i)
        if (std::fabs(TEXT_SIZES[i] - size) < std::fabs(TEXT_SIZES[best] - size)) best = i;
    return list[best];
}

}  // namespace norva
