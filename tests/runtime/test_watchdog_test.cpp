// The test programs' own watchdog (support/watched_tests.hpp): a test stuck
// where no bounded wait covers it ends its program at once, naming the test
// and the step it was in. Each case runs in a child of this program started
// afresh with a short limit, where it goes through a test as gtest does
// (whose events do not reach listeners in such a child).
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/watched_tests.hpp"

namespace norva {
namespace {

// Waits for ever.
void hang() {
    std::promise<void> never;
    never.get_future().wait();
}

// Hangs in its destructor, as a fixture's end that waits for ever.
struct HangsAtItsEnd {
    ~HangsAtItsEnd() {
        test::note_step("the fixture's end");
        hang();
    }
};

// The test's start and end as gtest reports them, around `body`.
template <class Body>
void as_a_test(Body body) {
    test::WatchedTests watched(test::start_watchdog());
    const auto& info = *::testing::UnitTest::GetInstance()->current_test_info();
    watched.OnTestStart(info);
    body();
    watched.OnTestEnd(info);
}

TEST(TestWatchdog, EndsAStuckTestNamingWhereItWas) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::ScopedEnv limit("NORVA_TEST_STEP_LIMIT_MS", "300");
    const std::string stuck = "STUCK.*TestWatchdog.EndsAStuckTestNamingWhereItWas: still in ";
    // A fixture's destructor that never returns.
    EXPECT_EXIT(as_a_test([] { HangsAtItsEnd fixture; }), ::testing::ExitedWithCode(1),
                stuck + "the fixture's end after 300 ms");
    // A body past a step that ended (a bounded wait, say).
    EXPECT_EXIT(as_a_test([] {
                    { const test::Step waited("the wait at here"); }
                    hang();
                }),
                ::testing::ExitedWithCode(1), stuck + "the test, after the wait at here after 300 ms");
    // Nothing but the test's start: its own step runs out.
    EXPECT_EXIT(as_a_test(hang), ::testing::ExitedWithCode(1), stuck + "the test after 300 ms");
}

// A step's own limit never reaches past the program's: whatever wraps the
// program (ctest, the Windows test script) would end it first, without a word.
TEST(TestWatchdog, NoStepOutlastsTheProgramsLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::ScopedEnv limit("NORVA_TEST_PROGRAM_LIMIT_MS", "300");
    EXPECT_EXIT(as_a_test([] {
                    const test::Step long_step("a long step", std::chrono::minutes(10));
                    hang();
                }),
                ::testing::ExitedWithCode(1),
                "STUCK.*TestWatchdog.NoStepOutlastsTheProgramsLimit: still in a long step at the program's limit "
                "of 300 ms");
}

}  // namespace
}  // namespace norva
