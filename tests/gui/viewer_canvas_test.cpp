// The canvas in the headless harness, laid out by the window's frame
// update: the picture's rectangle in fit and 1:1, and pointer input through
// the real frame, where widgets lying over the picture keep their clicks.
#include <gtest/gtest.h>

#include "viewer_screen.hpp"

namespace norva {
namespace {

using Sent = std::vector<std::string>;
using test::Pointer;

TEST(ViewerCanvas, OnlyTheWaitingSpinnerKeepsTheWindowDrawing) {
    // The picture is drawn again when the session asks for a repaint (one
    // per applied frame), not at the display rate.
    test::ViewerScreen s;
    s.h.frame(s.draw);
    EXPECT_TRUE(s.h.has("Waiting for remote screen frame..."));
    EXPECT_TRUE(s.h.ctx().animate);
    s.show_frame(320, 180);
    EXPECT_FALSE(s.h.has("Waiting for remote screen frame..."));
    EXPECT_FALSE(s.h.ctx().animate);
}

TEST(ViewerCanvas, PictureRectangleInFitAndOneToOne) {
    test::ViewerScreen s;
    s.show_frame(320, 180);
    // The toolbar holds its row; the canvas fills the window under it.
    const WidgetRecord toolbar = test::panel_rect("viewer_toolbar"), canvas = test::panel_rect("viewer_canvas");
    EXPECT_EQ(toolbar.min.y, 0);
    EXPECT_LE(s.h.find("Disconnect").max.y, toolbar.max.y);
    EXPECT_EQ(canvas.min.x, 0);
    EXPECT_EQ(canvas.min.y, toolbar.max.y);
    EXPECT_EQ(canvas.max.x, VIEWER_INNER_WIDTH);
    EXPECT_EQ(canvas.max.y, VIEWER_INNER_HEIGHT);
    // Fit: the canvas is wider than the frame's aspect; width decides.
    const float canvas_h = canvas.max.y - canvas.min.y;
    WidgetRecord r = s.h.find("remote frame");
    EXPECT_NEAR(r.min.x, 0, 1e-3);
    EXPECT_NEAR(r.max.x, 1180, 1e-3);
    EXPECT_NEAR(r.max.y - r.min.y, 1180 * 180 / 320.0, 1e-2);
    EXPECT_NEAR(r.min.y - canvas.min.y, (canvas_h - 1180 * 180 / 320.0) / 2, 1e-2);
    // 1:1: one pixel per point inside the scroll area.
    s.app.scale_to_fit = false;
    s.h.frames(2, s.draw);
    r = s.h.find("remote frame");
    EXPECT_EQ(r.max.x - r.min.x, 320);
    EXPECT_EQ(r.max.y - r.min.y, 180);
    EXPECT_GE(r.min.y, canvas.min.y);
}

TEST(ViewerCanvas, ClicksOnThePictureGoToTheHostButNotThoseOnAListOverIt) {
    test::ViewerScreen s;
    s.show_frame(320, 180);
    const WidgetRecord r = s.h.find("remote frame");
    Pointer p{s.h, s.draw};
    p.click(r.centre());
    EXPECT_EQ(s.viewer.sent(), (Sent{"move 0.5,0.5", "press Left 0.5,0.5", "release Left 0.5,0.5"}));

    // The quality list drops down over the picture; its item keeps the click.
    s.open("##quality_combo");
    (void)s.viewer.sent();
    const WidgetRecord item = s.h.find("Sharp (Lossless)");
    ASSERT_GT(item.min.y, r.min.y) << "the item lies over the picture";
    p.click(item.centre());
    const Sent sent = s.viewer.sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "quality 2"), 1);
    for (const auto& c : sent) EXPECT_NE(c.rfind("press", 0), 0u) << c;
    EXPECT_EQ(s.app.quality, QualityPreset::Sharp);
}

TEST(ViewerCanvas, AViewOnlySessionSendsNothingFromTheCanvas) {
    test::ViewerScreen s(AccessMode::ViewOnly);
    s.show_frame(320, 180);
    Pointer p{s.h, s.draw};
    p.click(s.h.find("remote frame").centre());
    EXPECT_TRUE(s.viewer.sent().empty());
}

}  // namespace
}  // namespace norva
