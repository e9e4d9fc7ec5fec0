// The real window shell under the test display: the bare main window and a
// gallery of the widget kit, checked by pixel probes.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "gui/app.hpp"
#include "gui/app_support.hpp"
#include "gui/brand_icon.hpp"
#include "gui/screenshot.hpp"
#include "gui/widgets.hpp"
#include "harness.hpp"

namespace norva {
namespace {

using test::close_to;
using test::Shot;
using test::to_string;

TEST(WindowSettings, NameTitleSizesAndIcon) {
    const WindowSettings s = norvale_window_settings();
    EXPECT_EQ(s.app_name, "Norvale");
    EXPECT_EQ(s.title, "Norvale \xE2\x80\x94 Remote Desktop");
    EXPECT_EQ(s.inner_width, 940);
    EXPECT_EQ(s.inner_height, 600);
    EXPECT_EQ(s.min_width, 820);
    EXPECT_EQ(s.min_height, 520);
    EXPECT_EQ(s.icon_size, 64);
    EXPECT_EQ(s.icon_rgba.size(), 16384u);
}

TEST(Screenshot, MainWindowHasTheInnerSizeTopBarAndPanelBackground) {
    // The application as the window mode starts it, without a data directory.
    AppConfig config;
    config.relay.server = "127.0.0.1:9";
    config.storage = std::make_shared<Storage>(std::nullopt);
    FakeServiceControl services;
    const Shot shot = test::take_app_screenshot(
        "main_window", norvale_window_settings(), 3,
        [&](WindowContext& ctx) -> Result<std::unique_ptr<WindowApp>, std::string> {
            auto app = app_new(ctx, config, test::window_deps(services));
            if (!app) return Err{std::move(app).error()};
            return app_window(std::move(app).value());
        });
    SKIP_WITHOUT_WINDOW(shot);
    EXPECT_NEAR(shot.image.width / shot.image.scale, 940, 1);
    EXPECT_NEAR(shot.image.height / shot.image.scale, 600, 1);
    // The top bar's fill, then the central panel's background in its margins.
    EXPECT_TRUE(close_to(shot.image.at(400, 5), palette::CARD_FILL, 1)) << to_string(shot.image.at(400, 5));
    for (auto [x, y] : {std::pair{8.0f, 300.0f}, {430.0f, 300.0f}, {8.0f, 590.0f}})
        EXPECT_TRUE(close_to(shot.image.at(x, y), dark_theme().panel_fill, 1)) << to_string(shot.image.at(x, y));
}

// Each of the plain button's four looks, a pill, a badge, a divider and a
// framed box, at places the registry records.
void draw_gallery(WindowContext& ctx) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    const ButtonStyle style = plain_button_style();
    const std::pair<const char*, const ButtonLook*> looks[] = {
        {"inactive", &style.inactive}, {"hovered", &style.hovered}, {"active", &style.active},
        {"disabled", &style.disabled}};
    for (auto [name, look] : looks) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const ImVec2 q(p.x + 140, p.y + 36);
        ImGui::Dummy(ImVec2(140, 36));
        paint_button(p, q, *look, name, style);
        if (auto* r = widget_registry()) r->note(std::string("button-") + name, p, q);
        ImGui::SameLine();
    }
    ImGui::NewLine();
    draw_pill("Protected", palette::SUCCESS_FILL, palette::SUCCESS_STROKE, palette::SUCCESS_TEXT);
    draw_badge_row("Online", palette::SUCCESS_TEXT);
    draw_divider();
    {
        FramedBox box(FrameStyle{palette::CARD_FILL, palette::CARD_STROKE, 1.0f, Margins{22, 22, 22, 22}, 14}, true);
        text("This Desk", 17.5f, TextStyle::Strong, palette::BRIGHT_TEXT);
        draw_colored_label("Relay disconnected. Check network connectivity or try again shortly.",
                           palette::WARNING_TEXT);
        draw_error_label("\xE2\x9A\xA0 Send failed \xE2\x80\x94 file transfer channel closed \xE2\x86\x91\xE2\x86\x93 \xE2\x97\x8F");
    }
    ImGui::End();
    (void)ctx;
}

TEST(Screenshot, KitGalleryShowsTheThemeStateColours) {
    const Shot shot = test::take_screenshot("kit_gallery", norvale_window_settings(), 4, draw_gallery);
    SKIP_WITHOUT_WINDOW(shot);
    const Theme& t = dark_theme();
    const std::pair<const char*, const WidgetVisuals*> states[] = {
        {"button-inactive", &t.inactive}, {"button-hovered", &t.hovered}, {"button-active", &t.active},
        {"button-disabled", &t.noninteractive}};
    for (auto [label, v] : states) {
        const WidgetRecord* b = shot.find(label);
        ASSERT_NE(b, nullptr) << label;
        const float cy = (b->min.y + b->max.y) / 2;
        const Rgb fill = shot.image.at(b->min.x + 6, cy);
        const Rgb border = shot.image.at(b->min.x + 0.2f, cy);
        EXPECT_TRUE(close_to(fill, v->weak_fill)) << label << " fill " << to_string(fill);
        EXPECT_TRUE(close_to(border, v->border, 6)) << label << " border " << to_string(border);
    }
    const WidgetRecord* pill = shot.find("Protected");
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(close_to(shot.image.at(pill->min.x - 5, (pill->min.y + pill->max.y) / 2), palette::SUCCESS_FILL))
        << to_string(shot.image.at(pill->min.x - 5, (pill->min.y + pill->max.y) / 2));
    const WidgetRecord* badge = shot.find("Online");
    ASSERT_NE(badge, nullptr);
    // The dot sits 16 points left of the text (10 + 6 spacing), centred at 5.
    const Rgb dot = shot.image.at(badge->min.x - 11, (badge->min.y + badge->max.y) / 2);
    EXPECT_TRUE(close_to(dot, palette::SUCCESS_TEXT, 30)) << to_string(dot);
    const WidgetRecord* heading = shot.find("This Desk");
    ASSERT_NE(heading, nullptr);
    EXPECT_TRUE(close_to(shot.image.at(heading->min.x - 11, heading->min.y), palette::CARD_FILL))
        << to_string(shot.image.at(heading->min.x - 11, heading->min.y));
    // The heading's glyphs are drawn: some pixel in its box is bright.
    bool bright = false;
    for (float x = heading->min.x; x < heading->max.x && !bright; x += 0.5f)
        for (float y = heading->min.y; y < heading->max.y && !bright; y += 0.5f)
            bright = close_to(shot.image.at(x, y), palette::BRIGHT_TEXT, 12);
    EXPECT_TRUE(bright);
}

// A window run while a test's headless harness is alive keeps to a toolkit
// context of its own: the harness's fonts, kit, widget records and backends
// are as they were, and it goes on drawing.
TEST(Screenshot, TheCallersToolkitContextIsLeftAsItWas) {
    test::Harness h;
    const test::Harness::Draw draw = [](WindowContext&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("harness", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::Button("in the harness");
        ImGui::End();
    };
    h.frame(draw);
    ImGuiContext* const harness = ImGui::GetCurrentContext();
    const ImGuiIO& io = ImGui::GetIO();
    void* const kit = io.UserData;
    void* const records = harness->TestEngine;
    ImFont* const font = io.Fonts->Fonts[0];
    const ImTextureID atlas = io.Fonts->TexID;

    const Shot shot = test::take_screenshot("callers_context", norvale_window_settings(), 2, draw_gallery);
    SKIP_WITHOUT_WINDOW(shot);
    EXPECT_NE(shot.find("button-inactive"), nullptr) << "the window recorded its own widgets";
    ASSERT_EQ(ImGui::GetCurrentContext(), harness);
    EXPECT_EQ(io.UserData, kit);
    EXPECT_EQ(harness->TestEngine, records);
    EXPECT_EQ(io.Fonts->Fonts[0], font);
    EXPECT_EQ(io.Fonts->TexID, atlas);
    EXPECT_EQ(io.BackendPlatformUserData, nullptr);
    EXPECT_EQ(io.BackendRendererUserData, nullptr);
    h.frame(draw);
    EXPECT_TRUE(h.has("in the harness"));
}

// GLFW frees the game-controller libraries it loaded as a window ends. The
// window keeps them loaded, for a thread of theirs may still run then (Wine's
// XInput's does, and went on in unloaded code).
TEST(Screenshot, TheGameControllerLibrariesStayLoadedAfterTheWindow) {
#ifndef _WIN32
    GTEST_SKIP() << "the game-controller libraries are Windows'";
#else
    const Shot shot = test::take_screenshot("controllers", norvale_window_settings(), 1, draw_gallery);
    SKIP_WITHOUT_WINDOW(shot);
    int loaded = 0;
    for (const char* name : {"xinput1_4.dll", "xinput1_3.dll", "xinput9_1_0.dll", "xinput1_2.dll", "xinput1_1.dll"})
        loaded += GetModuleHandleA(name) != nullptr;
    EXPECT_EQ(loaded, 1) << "an XInput library was unloaded with the window, or none was loaded";
#endif
}

}  // namespace
}  // namespace norva
