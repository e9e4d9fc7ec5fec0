// The real executable: exit codes and what it prints, started the way a
// shell would (natively) or through CreateProcessW with a command line of
// our own (on Windows, and so under Wine).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.hpp"
#include "platform/elevated_run.hpp"
#include "platform/service_files.hpp"
#include "platform/storage.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "proto/display.hpp"
#include "proto/utf.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace norva {
namespace {

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::filesystem::path program_path() {
    const auto dir = executable_dir();
#ifdef _WIN32
    return *dir / ".." / "src" / "app" / "norva.exe";
#else
    return *dir / ".." / "src" / "app" / "norva";
#endif
}

#ifdef _WIN32

std::string drain(HANDLE h) {
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
}

// Starts the program with `tail` after its quoted path, exactly as written.
Outcome run_line(const std::string& tail) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    EXPECT_TRUE(CreatePipe(&out_r, &out_w, &inherit, 0));
    EXPECT_TRUE(CreatePipe(&err_r, &err_w, &inherit, 0));
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    const std::wstring exe = program_path().wstring();
    std::string text = quote_windows_arg(from_wide(exe));
    if (!tail.empty()) text += ' ';
    text += tail;
    std::wstring line = to_wide(text);
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out_w);
    CloseHandle(err_w);
    Outcome o;
    if (started) {
        o.out = drain(out_r);
        o.err = drain(err_r);
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        o.exit_code = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    }
    CloseHandle(out_r);
    CloseHandle(err_r);
    return o;
}

Outcome run(const std::vector<std::string>& args) {
    std::string tail;
    for (const auto& a : args) {
        if (!tail.empty()) tail += ' ';
        tail += quote_windows_arg(a);
    }
    return run_line(tail);
}

#else

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    ::close(fd);
    return out;
}

Outcome run(const std::vector<std::string>& args) {
    const std::string exe = program_path().string();
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    o.out = drain(out[0]);
    o.err = drain(err[0]);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << spawned;
        return o;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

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
        EXPECT_EQ(test::read_file(data_dir / "norva.exe"), test::read_file(program_path()));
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
