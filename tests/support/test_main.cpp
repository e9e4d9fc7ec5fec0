#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/crash_report.hpp"
#include "support/pipe_dir.hpp"
#include "support/watched_tests.hpp"

namespace {

// Writes the name of each test as it starts to a file, so that whoever stops
// a program that hangs can tell in which test (scripts/wine-test.sh).
class ProgressFile : public ::testing::EmptyTestEventListener {
public:
    explicit ProgressFile(std::string path) : path_(std::move(path)) {}

    void OnTestStart(const ::testing::TestInfo& info) override {
        if (std::FILE* f = std::fopen(path_.c_str(), "w")) {
            std::fprintf(f, "%s.%s\n", info.test_suite_name(), info.name());
            std::fclose(f);
        }
    }

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    norva::test::PipeDir::make_for_program();
    norva::test::install_crash_report();
    ::testing::InitGoogleTest(&argc, argv);
    if (const char* progress = std::getenv("NORVA_TEST_PROGRESS"); progress != nullptr && *progress != '\0')
        ::testing::UnitTest::GetInstance()->listeners().Append(new ProgressFile(progress));
    ::testing::UnitTest::GetInstance()->listeners().Append(new norva::test::WatchedTests(norva::test::start_watchdog()));
    return RUN_ALL_TESTS();
}
