// The Linux stand-in for the console session and its desktops, and session
// workers started with posix_spawn. A reaper thread per worker collects its
// exit code, so that no worker is left a zombie.
#include "platform/desktop_session.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/spawn.hpp"
#include "platform/storage.hpp"
#include "proto/utf.hpp"

extern char** environ;

namespace norva {

namespace {

// Where the worker learns the desktop it was started on.
constexpr const char* WORKER_DESKTOP_ENV = "NORVA_WORKER_DESKTOP";
constexpr uint32_t DEFAULT_SESSION = 1;

std::optional<std::filesystem::path> console_dir() {
    auto dir = env_var("NORVA_CONSOLE_DIR");
    if (!dir || dir->empty()) return std::nullopt;
    return std::filesystem::path(*dir);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Exit codes of reaped workers, by process id.
struct Reaper {
    std::mutex mu;
    std::condition_variable cv;
    std::map<pid_t, int> exited;
};

Reaper& reaper() {
    static Reaper* r = new Reaper;  // outlives the detached reaper threads
    return *r;
}

void reap(pid_t pid) {
    const int code = wait_exit_code(pid);
    auto& rp = reaper();
    std::lock_guard lk(rp.mu);
    rp.exited[pid] = code;
    rp.cv.notify_all();
}

}  // namespace

std::optional<std::string> input_desktop_name() {
    const auto dir = console_dir();
    if (!dir) return std::string(DEFAULT_DESKTOP);
    const auto text = read_text(*dir / "input-desktop");
    if (!text || trim_unicode_white_space(*text).empty()) return std::nullopt;
    return normalize_desktop_name(*text);
}

std::optional<std::string> thread_desktop_name() {
    const auto name = env_var(WORKER_DESKTOP_ENV);
    if (!name || trim_unicode_white_space(*name).empty()) return std::nullopt;
    return normalize_desktop_name(*name);
}

std::optional<uint32_t> active_console_session() {
    const auto dir = console_dir();
    if (!dir) return DEFAULT_SESSION;
    const auto text = read_text(*dir / "session");
    if (!text) return DEFAULT_SESSION;
    const std::string_view t = trim_unicode_white_space(*text);
    uint32_t id = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), id);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || id == 0xFFFFFFFF) return std::nullopt;
    return id;
}

Result<StartedWorker, PlatformError> spawn_session_worker(const std::filesystem::path& exe,
                                                          const std::array<std::string, 3>& args,
                                                          const std::string& desktop) {
    const auto session = active_console_session();
    if (!session) return Err{PlatformError::unsupported("no active console session available")};

    // The worker learns its desktop from the environment.
    auto pid = spawn_with_env(exe, args, WORKER_DESKTOP_ENV, desktop);
    if (!pid) {
        return Err{PlatformError::io(
            fmt::format("posix_spawn failed for session {}: {}", *session, IoError::from_os(pid.error()).message))};
    }
    std::thread(reap, *pid).detach();
    return StartedWorker{static_cast<uint32_t>(*pid), *session};
}

std::optional<int> wait_session_worker_exit(uint32_t pid, std::chrono::milliseconds timeout) {
    auto& rp = reaper();
    std::unique_lock lk(rp.mu);
    const auto key = static_cast<pid_t>(pid);
    if (!rp.cv.wait_for(lk, timeout, [&] { return rp.exited.contains(key); })) return std::nullopt;
    return rp.exited.at(key);
}

}  // namespace norva
