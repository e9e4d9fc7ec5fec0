// The real executable: exit codes and what it prints, started the way a
// shell would (natively) or through CreateProcessW with a command line of
// our own (on Windows, and so under Wine).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.hpp"
#include "program_runner.hpp"
#include "platform/elevated_run.hpp"
#include "platform/service_files.hpp"
#include "platform/storage.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "proto/display.hpp"
#include "proto/utf.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace norva {
namespace {

using test::Outcome;
using test::program_path;
using test::run;
#ifdef _WIN32
using test::run_line;
#endif

TEST(Program, ExitCodesAndOutput) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out, err;
    };
    const std::string usage(USAGE_TEXT);
    const std::vector<Case> cases = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--help", "--service"}, 0, usage, ""},
        {{"--bogus"}, 2, "", "norva error: unknown argument: --bogus\n"},
        {{"-h", "--bogus"}, 2, "", "norva error: unknown argument: --bogus\n"},
        {{"--server=relay"}, 2, "", "norva error: unknown argument: --server=relay\n"},
        {{"--server"}, 2, "", "norva error: --server requires <host:port>\n"},
        {{"a b\"c\\"}, 2, "", "norva error: unknown argument: a b\"c\\\n"},
        {{"--session-worker"}, 1, "", ""},
        // Nobody serves the pipe: the worker fails quietly.
        {{"--session-worker", "--worker-pipe", "\\\\.\\pipe\\norva-worker-1-0"}, 1, "", ""},
    };
    for (const auto& c : cases) {
        const Outcome o = run(c.args);
        const std::string shown = c.args.front();
        EXPECT_EQ(o.exit_code, c.exit_code) << shown;
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
    }
}

#ifdef _WIN32
// Outside the service manager the service dispatcher cannot start: the
// service ends at once with exit code 1 and prints nothing.
TEST(Program, ServiceStartedFromAConsoleFails) {
    const Outcome o = run({"--service"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

// The program splits what GetCommandLineW gives it; an unknown first
// argument shows how it was read.
TEST(Program, ReadsItsOwnCommandLine) {
    struct Case {
        std::string tail;
        int exit_code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"\"--help\"", 0, ""},
        {"--he\"lp\"", 0, ""},
        {"\\\"--help\\\"", 2, "norva error: unknown argument: \"--help\"\n"},
        {"\"a b\" --help", 2, "norva error: unknown argument: a b\n"},
        {"\"a\"\"b c\"", 2, "norva error: unknown argument: a\"b c\n"},
        {"a\\\\\\\"b", 2, "norva error: unknown argument: a\\\"b\n"},
        {"\"\"", 2, "norva error: unknown argument: \n"},
        {"   --server", 2, "norva error: --server requires <host:port>\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_line(c.tail);
        EXPECT_EQ(o.exit_code, c.exit_code) << c.tail;
        EXPECT_EQ(o.err, c.err) << c.tail;
    }
}
#endif

// The elevated copy runs and its exit code comes back.
TEST(Program, ElevatedCopyExitCode) {
    const std::vector<std::string> args{"--session-worker"};
    auto code = run_elevated(program_path(), args);
    ASSERT_TRUE(code) << display(code.error());
    EXPECT_EQ(*code, 1u);
}

#ifndef _WIN32
// The installation mode end to end, on the in-memory service manager of the
// Linux build (the Windows build would install a real service here).
TEST(Program, InstallationMode) {
    test::TempDir tmp;
    std::filesystem::create_directories(tmp / "appdata" / "norva");
    test::write_file(tmp / "appdata" / "norva" / "identity.json", "{\"version\": 1}");
    test::ScopedEnv appdata("APPDATA", (tmp / "appdata").string());
    {
        test::ScopedEnv program_data("ProgramData", (tmp / "ProgramData").string());
        const Outcome o = run({"--install-service"});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        const auto data_dir = tmp / "ProgramData" / "norva";
        EXPECT_TRUE(test::read_file(data_dir / "norva.exe") == test::read_file(program_path()))
            << "the installed copy differs from the program";
        EXPECT_EQ(test::read_file(data_dir / "service.installed"), "installed\n");
        EXPECT_EQ(test::read_file(data_dir / "identity.json"), "{\"version\": 1}");
    }
    test::ScopedEnv no_program_data("ProgramData", std::nullopt);
    const Outcome o = run({"--install-service", "--service"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, fmt::format("Service installation failed: {}\n",
                                 PlatformError::storage("ProgramData environment variable is unset")));
}
#endif

}  // namespace
}  // namespace norva
