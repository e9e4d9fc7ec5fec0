// Keeps every test of a gtest program under the watchdog (watchdog.hpp):
// from each test's start, through its fixture's destruction, to the start
// of the next one, and the program's end after the last.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/watchdog.hpp"

namespace norva::test {

class WatchedTests : public ::testing::EmptyTestEventListener {
public:
    explicit WatchedTests(Watchdog& dog) : dog_(dog) {}

    void OnTestStart(const ::testing::TestInfo& info) override {
        dog_.step(std::string(info.test_suite_name()) + "." + info.name(), "the test");
    }
    // gtest calls this after the fixture's destruction.
    void OnTestEnd(const ::testing::TestInfo&) override { dog_.step("what follows the test"); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { dog_.step("the program's end after its tests"); }

private:
    Watchdog& dog_;
};

}  // namespace norva::test
