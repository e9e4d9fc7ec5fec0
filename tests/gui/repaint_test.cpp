// The window's repaint requests on a clock the test moves.
#include <gtest/gtest.h>

#include "gui/repaint.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using Clock = WindowRepaint::Clock;

TEST(WindowRepaint, EveryDelayedRequestGetsItsRepaintWhateverElseIsPending) {
    // A caption that changes back after 2 s while a shorter delay is asked
    // for too, before or after it.
    for (const bool short_first : {false, true}) {
        SCOPED_TRACE(short_first ? "0.5 s asked first" : "2 s asked first");
        const Clock::time_point t0{};
        Clock::time_point now = t0;
        WindowRepaint r([&] { return now; });
        int wakes = 0;
        r.set_waker([&] { ++wakes; });
        if (short_first) r.request_repaint_after(500ms);
        r.request_repaint_after(2s);
        if (!short_first) r.request_repaint_after(500ms);
        EXPECT_EQ(wakes, 2);

        EXPECT_EQ(r.next_deadline(), t0 + 500ms);
        EXPECT_FALSE(r.take_due(t0 + 499ms));
        now = t0 + 500ms;
        EXPECT_TRUE(r.take_due(now));
        EXPECT_EQ(r.next_deadline(), t0 + 2s);
        // An immediate request is served at once and leaves the delayed one.
        r.request_repaint();
        EXPECT_TRUE(r.take_due(now));
        EXPECT_FALSE(r.take_due(now));
        EXPECT_EQ(r.next_deadline(), t0 + 2s);
        EXPECT_FALSE(r.take_due(t0 + 1999ms));
        EXPECT_TRUE(r.take_due(t0 + 2s));
        EXPECT_EQ(r.next_deadline(), std::nullopt);
        EXPECT_FALSE(r.take_due(t0 + 10s));
    }
}

TEST(WindowRepaint, OneFrameServesEveryRequestDueByThen) {
    Clock::time_point now{};
    WindowRepaint r([&] { return now; });
    r.request_repaint_after(1s);
    r.request_repaint_after(1s);  // the same moment twice
    r.request_repaint_after(300ms);
    now += 100ms;
    r.request_repaint_after(3s);
    // A late frame (the loop slept through both) takes both at once.
    EXPECT_TRUE(r.take_due(Clock::time_point{} + 1500ms));
    EXPECT_FALSE(r.take_due(Clock::time_point{} + 1500ms));
    EXPECT_EQ(r.next_deadline(), Clock::time_point{} + 3100ms);
}

TEST(WindowRepaint, TheCaretHasOneRepaintThatEachFrameSetsAgainBesideTheDelayedOnes) {
    const Clock::time_point t0{};
    Clock::time_point now = t0;
    WindowRepaint r([&] { return now; });
    r.request_repaint_after(2s);
    // Every frame sets the caret's next blink anew: the last one set counts.
    r.set_caret_blink(400ms);
    r.set_caret_blink(800ms);
    EXPECT_EQ(r.next_deadline(), t0 + 800ms);
    EXPECT_FALSE(r.take_due(t0 + 400ms));
    now = t0 + 800ms;
    EXPECT_TRUE(r.take_due(now));
    EXPECT_EQ(r.next_deadline(), t0 + 2s);
    r.set_caret_blink(1600ms);
    EXPECT_EQ(r.next_deadline(), t0 + 2s);
    EXPECT_TRUE(r.take_due(t0 + 2s));
    EXPECT_EQ(r.next_deadline(), t0 + 2400ms);
    // No caret, no repaint for it.
    r.set_caret_blink(std::nullopt);
    EXPECT_EQ(r.next_deadline(), std::nullopt);
    EXPECT_FALSE(r.take_due(t0 + 10s));
}

}  // namespace
}  // namespace norva
