// Shared by the worker-bridge tests: the test worker program, a recording
// worker launcher, and the folders and settings its workers run with.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/process_signals.hpp"
#include "control/worker_bridge.hpp"
#include "platform/desktop_session.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace norva::test {

using namespace std::chrono_literals;

inline std::filesystem::path test_worker_path() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n)).parent_path() / "norva_test_worker.exe";
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva_test_worker";
#endif
}

// The system's worker launch, recorded, with the desktop names under the
// test's control where it asks for that.
class RecordingSystem final : public WorkerSystem {
public:
    std::optional<uint32_t> active_console_session() override { return inner_->active_console_session(); }
    std::optional<std::string> input_desktop_name() override {
        std::lock_guard lk(mu_);
        if (fixed_input_desktop) return fixed_input_desktop;
        return inner_->input_desktop_name();
    }
    Result<StartedWorker, PlatformError> spawn_worker(const std::filesystem::path& exe,
                                                      const std::array<std::string, 3>& args,
                                                      const std::string& desktop) override {
        std::unique_lock lk(mu_);
        desktops_.push_back(desktop);
        if (before_spawn) {
            auto hook = before_spawn;
            const size_t launch = desktops_.size();
            lk.unlock();
            hook(launch);
            lk.lock();
        }
        auto started = inner_->spawn_worker(exe, args, forced_desktop.value_or(desktop));
        if (started) pids_.push_back(started->pid);
        auto hook = on_spawn;
        const size_t count = pids_.size();
        lk.unlock();
        if (hook) hook(count);
        return started;
    }

    std::vector<uint32_t> pids() {
        std::lock_guard lk(mu_);
        return pids_;
    }
    std::vector<std::string> desktops() {
        std::lock_guard lk(mu_);
        return desktops_;
    }
    // What the bridge reads as the input desktop from now on, while it runs.
    void set_input_desktop(std::string name) {
        std::lock_guard lk(mu_);
        fixed_input_desktop = std::move(name);
    }

    // Set before the bridge starts.
    std::optional<std::string> fixed_input_desktop;  // what the bridge reads as the input desktop
    std::optional<std::string> forced_desktop;       // where every worker starts, whatever was asked
    std::function<void(size_t)> on_spawn;            // after each launch, with the number of workers so far
    std::function<void(size_t)> before_spawn;        // before each launch, with its number (the first is 1)

private:
    std::shared_ptr<WorkerSystem> inner_ = make_system_worker_system();
    std::mutex mu_;
    std::vector<uint32_t> pids_;
    std::vector<std::string> desktops_;
};

#ifndef _WIN32

// Workers of the test worker program on the scripted desktop, with the pipe
// folder, the console stand-in and the script folder of the test.
class WorkerEnv {
public:
    WorkerEnv() {
        write_console("session", "1");
        write_console("input-desktop", "WinSta0\\Default");
    }

    Result<WorkerBridge, PlatformError> start_bridge(WorkerBridgeLimits limits = {}, WorkerLaunchGate gate = {}) {
        return start_worker_bridge(test_worker_path(), counter_, session_changes_.subscribe(), system_, limits,
                                   std::move(gate));
    }

    void write_console(const char* file, std::string_view text) { std::ofstream(console_ / file) << text; }
    void script(const char* file, bool present) {
        if (present) {
            std::ofstream(fake_ / file) << "";
        } else {
            std::filesystem::remove(fake_ / file);
        }
    }
    std::vector<std::string> input_log() { return lines_of(fake_ / "input.log"); }
    // The process ids of the workers that have served desktop requests, in
    // the order in which each first did.
    std::vector<uint32_t> servers() {
        std::vector<uint32_t> pids;
        for (const auto& line : lines_of(fake_ / "served.log")) {
            uint32_t pid = 0;
            const char* end = line.data() + line.size();
            const auto [at, ec] = std::from_chars(line.data(), end, pid);
            if (ec != std::errc() || at == end || *at != ' ') continue;
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        }
        return pids;
    }
    // Whether the worker with this process id has served a desktop request.
    bool served(uint32_t pid) {
        const auto pids = servers();
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    }
    // Waits until a worker holds up a capture (while "hang" is scripted), at
    // most 30 s; whether one does.
    bool capture_held() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (lines_of(fake_ / "held.log").empty()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static int exit_code(uint32_t pid) { return wait_session_worker_exit(pid, 30s).value_or(-999); }
    static std::vector<std::string> lines_of(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::shared_ptr<RecordingSystem> system_ = std::make_shared<RecordingSystem>();
    WorkerPipeCounter counter_ = std::make_shared<std::atomic<uint64_t>>(1);
    SessionChangeCounter session_changes_;
    // The pipes go into the test program's pipe folder.
    test::TempDir console_, fake_;
    test::ScopedEnv console_env_{"NORVA_CONSOLE_DIR", console_.path().string()};
    test::ScopedEnv fake_env_{"NORVA_FAKE_WORKER_DIR", fake_.path().string()};
};

#endif

}  // namespace norva::test
