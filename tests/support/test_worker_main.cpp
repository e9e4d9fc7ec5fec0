// A session worker for the worker-bridge tests. With NORVA_FAKE_WORKER_DIR
// set it runs on a scripted desktop: two fixed monitors, still synthetic
// pictures, an in-memory clipboard, every injected event and every key
// release appended to "input.log" in that folder, ElevatedTarget while a file
// "elevated" exists there, captures that wait while a file "hang" exists
// (each wait noted in "held.log" with its process id as it begins), and
// every monitor listing, capture, injection and clipboard use noted in
// "served.log" with its process id (key releases, which a worker also does
// by itself at its end, are not).
// Without it, it runs on this machine's desktop. The desktop names are the
// system's (on Linux the steerable stand-in).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "control/session_worker.hpp"
#include "platform/desktop_session.hpp"
#include "platform/storage.hpp"
#include "support/fake_desktop.hpp"

namespace norva::test {
namespace {

class Scripted {
public:
    explicit Scripted(std::filesystem::path dir) : dir_(std::move(dir)) {}
    bool has(const char* file) const { return std::filesystem::exists(dir_ / file); }
    void log(const std::string& line) const { std::ofstream(dir_ / "input.log", std::ios::app) << line << "\n"; }
    void served(const char* request) const { note("served.log", request); }
    void held(const char* request) const { note("held.log", request); }

private:
    void note(const char* file, const char* request) const {
#ifdef _WIN32
        const long pid = ::_getpid();
#else
        const long pid = ::getpid();
#endif
        std::ofstream(dir_ / file, std::ios::app) << pid << " " << request << "\n";
    }

    std::filesystem::path dir_;
};

class ScriptedCapture final : public DesktopCapture {
public:
    ScriptedCapture(std::unique_ptr<DesktopCapture> inner, Scripted script)
        : inner_(std::move(inner)), script_(std::move(script)) {}
    Result<std::vector<MonitorInfo>, PlatformError> list_monitors() override {
        script_.served("list monitors");
        return inner_->list_monitors();
    }
    Result<void, PlatformError> capture_frame(size_t index, CapturedFrame& out) override {
        if (script_.has("hang")) script_.held("capture");
        while (script_.has("hang")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        script_.served("capture");
        return inner_->capture_frame(index, out);
    }

private:
    std::unique_ptr<DesktopCapture> inner_;
    Scripted script_;
};

class ScriptedInput final : public DesktopInput {
public:
    ScriptedInput(std::unique_ptr<DesktopInput> inner, Scripted script)
        : inner_(std::move(inner)), script_(std::move(script)) {}
    Result<void, PlatformError> inject_input(const InputEvent& event, const MonitorInfo& monitor) override {
        script_.served("input");
        if (script_.has("elevated")) return Err{PlatformError::elevated_target()};
        script_.log(wire::debug_string(event) + " on " + monitor.name);
        return inner_->inject_input(event, monitor);
    }
    Result<std::optional<std::string>, PlatformError> get_clipboard() override {
        script_.served("get clipboard");
        return inner_->get_clipboard();
    }
    Result<void, PlatformError> set_clipboard(std::string_view text) override {
        script_.served("set clipboard");
        return inner_->set_clipboard(text);
    }
    Result<void, PlatformError> release_all() override {
        script_.log("release all");
        return inner_->release_all();
    }

private:
    std::unique_ptr<DesktopInput> inner_;
    Scripted script_;
};

class ScriptedPlatform final : public WorkerPlatform {
public:
    explicit ScriptedPlatform(std::filesystem::path dir) : dir_(std::move(dir)) {}
    DesktopBackend open_desktop() override {
        auto state = std::make_shared<FakeDesktopState>();
        state->monitors = {fake_monitor(0, 64, 48, true), fake_monitor(1, 32, 16, false, 64)};
        state->moving = false;
        auto fake = make_fake_desktop(state);
        return DesktopBackend{std::make_unique<ScriptedCapture>(std::move(fake.capture), Scripted(dir_)),
                              std::make_unique<ScriptedInput>(std::move(fake.input), Scripted(dir_))};
    }
    std::optional<std::string> input_desktop_name() override { return norva::input_desktop_name(); }
    std::optional<std::string> own_desktop_name() override { return thread_desktop_name(); }

private:
    std::filesystem::path dir_;
};

}  // namespace
}  // namespace norva::test

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "--session-worker") != 0 || std::strcmp(argv[2], "--worker-pipe") != 0) {
        return 2;
    }
    const auto dir = norva::env_var("NORVA_FAKE_WORKER_DIR");
    if (dir && !dir->empty()) {
        norva::test::ScriptedPlatform platform{std::filesystem::path(*dir)};
        return norva::session_worker_main(argv[3], platform) ? 0 : 1;
    }
    return norva::session_worker_main(argv[3]) ? 0 : 1;
}
