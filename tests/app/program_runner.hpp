// Runs the real executable and collects its exit code and output: started
// the way a shell would (natively) or through CreateProcessW with a command
// line of our own (on Windows, and so under Wine).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include "platform/service_files.hpp"
#include "platform/storage.hpp"
#include "proto/utf.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace norva::test {

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline std::filesystem::path program_path() {
    const auto dir = executable_dir();
#ifdef _WIN32
    return *dir / ".." / "src" / "app" / "norva.exe";
#else
    return *dir / ".." / "src" / "app" / "norva";
#endif
}

#ifdef _WIN32

inline std::string drain(HANDLE h) {
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
}

// One start of the program with `tail` after its quoted path, exactly as
// written: its outcome, or CreateProcessW's error (and what the child wrote
// to its error output before it died, if anything).
struct Start {
    bool started = false;
    DWORD error = 0;
    Outcome outcome;
};

inline Start start_line(const std::string& tail) {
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
    Start s;
    s.started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (!s.started) s.error = GetLastError();
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (s.started) {
        s.outcome.out = drain(out_r);
        s.outcome.err = drain(err_r);
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        s.outcome.exit_code = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else if (s.error == ERROR_INTERNAL_ERROR) {
        // A child that died before it ran: whatever it wrote is all there is.
        s.outcome.err = drain(err_r);
    }
    CloseHandle(out_r);
    CloseHandle(err_r);
    return s;
}

// Starts the program with `tail` after its quoted path, exactly as written.
// Wine reports a new process that died while Wine itself was still setting
// it up, before any of the program ran, as ERROR_INTERNAL_ERROR; such a start
// is tried again, twice at most, with a note of what the child wrote.
inline Outcome run_line(const std::string& tail) {
    for (int attempt = 1;; ++attempt) {
        Start s = start_line(tail);
        if (s.started) return std::move(s.outcome);
        if (s.error != ERROR_INTERNAL_ERROR || attempt == 3) {
            ADD_FAILURE() << "CreateProcessW failed: " << s.error << " " << s.outcome.err;
            return Outcome{};
        }
        std::cout << "[ NOTE ] the program's process died while Wine set it up (ERROR_INTERNAL_ERROR), started "
                     "again; it wrote: \"" << s.outcome.err << "\"\n";
    }
}

inline Outcome run(const std::vector<std::string>& args) {
    std::string tail;
    for (const auto& a : args) {
        if (!tail.empty()) tail += ' ';
        tail += quote_windows_arg(a);
    }
    return run_line(tail);
}

#else

inline std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    ::close(fd);
    return out;
}

inline Outcome run(const std::vector<std::string>& args) {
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


// Starts the program with `args` in the background: its process id, or -1.
inline pid_t spawn_program(const std::vector<std::string>& args) {
    const std::string exe = program_path().string();
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The exit code of a program started so, or -1 when it did not end in time
// (it is then killed).
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace norva::test
