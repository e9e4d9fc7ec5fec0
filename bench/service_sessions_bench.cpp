// The program as a service, session after session, as a user runs it:
// `norva --service` (this build's program) on the X display registers with
// the test relay, and a viewer of our own connects to it with its temporary
// password, stays for the session's length and disconnects; then the next.
// Prints, per session, the CPU of the service and of its session worker in %
// of one core while the viewer is connected, and the minor page faults per
// second of each in steady state (after the first 3 s of the session).
// Goal: every session within 10 % of the first, and no page faults in
// steady state.
//
// Series: `still` (nothing on the screen changes) and `change` (a 64x64
// square on the root window changes colour every 100 ms); both by default.
// Run under Xvfb at 1280x800. Options: --seconds N (per session, default 15),
// --sessions N (default 4).

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/program_runner.hpp"
#include "app/service_support.hpp"
#include "control/ipc_client.hpp"
#include "platform/pipe.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pipes.hpp"

// Last: its macros would reach the headers above.
#include <X11/Xlib.h>

namespace norva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto STEADY_AFTER = 3s;

// CPU time (user + system) and minor faults of a process, and its parent.
struct Usage {
    double cpu_s = 0;
    long minor_faults = 0;
    long parent = 0;
};

// From /proc/<pid>/stat: fields 4 (ppid), 10 (minflt), 14 (utime), 15 (stime).
std::optional<Usage> process_usage(long pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() < 13) return std::nullopt;  // f[0] is field 3
    const double tick = double(sysconf(_SC_CLK_TCK));
    return Usage{(std::stod(f[11]) + std::stod(f[12])) / tick, std::stol(f[7]), std::stol(f[1])};
}

// The running children of `parent` (the service's session workers).
std::vector<long> children_of(long parent) {
    std::vector<long> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (auto u = process_usage(pid); u && u->parent == parent) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

// A square on the root window that changes colour every 100 ms.
class Changer {
public:
    Changer() {
        thread_ = std::thread([this] {
            Display* d = XOpenDisplay(nullptr);
            if (!d) return;
            const Window root = DefaultRootWindow(d);
            GC gc = XCreateGC(d, root, 0, nullptr);
            unsigned long colour = 0x204060;
            while (!stop_) {
                colour = (colour * 1103515245 + 12345) & 0xFFFFFF;
                XSetForeground(d, gc, colour);
                XFillRectangle(d, root, gc, 200, 200, 64, 64);
                XFlush(d);
                std::this_thread::sleep_for(100ms);
            }
            XFreeGC(d, gc);
            XCloseDisplay(d);
        });
    }
    ~Changer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct SessionFigures {
    double service_pct = 0, worker_pct = 0;
    double service_faults_s = 0, worker_faults_s = 0;
};

// Samples of the service and its worker at one instant.
struct Sample {
    Clock::time_point at;
    Usage service;
    Usage worker;  // all its children together
};

Sample sample(long service) {
    Sample s{Clock::now(), process_usage(service).value_or(Usage{}), {}};
    for (long child : children_of(service)) {
        if (auto u = process_usage(child)) {
            s.worker.cpu_s += u->cpu_s;
            s.worker.minor_faults += u->minor_faults;
        }
    }
    return s;
}

class Service {
public:
    Service() {
        std::ofstream(console_ / "session") << "1";
        std::ofstream(console_ / "input-desktop") << "WinSta0\\Default";
        pid_ = test::spawn_program({"--service", "--server", relay_config_.server, "--server-cert",
                                    *relay_config_.cert_sha256, "--network-key", relay_config_.network_key});
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            (void)test::wait_exit(pid_, 20s);
        }
    }

    // Waits until the service is registered; its peer ID and password.
    std::optional<IpcHostStatus> registered() {
        std::optional<IpcHostStatus> status;
        (void)test::eventually([&] {
            auto connected = runtime_.block_on(connect_ipc_pipe());
            if (!connected) return false;
            auto answer = runtime_.block_on(request_status(*connected));
            if (answer && std::holds_alternative<relay_status::Connected>(answer->relay_status)) status = *answer;
            return status.has_value();
        }, 30s);
        return status;
    }

    // One session of `length` with a viewer connected.
    std::optional<SessionFigures> session(const IpcHostStatus& status, std::chrono::seconds length, int number) {
        // The host may not be registered anew yet when the last session has
        // just ended: a few tries.
        std::optional<test::ViewerProbe> viewer;
        for (int attempt = 0; attempt < 5; ++attempt) {
            viewer.emplace(runtime_);
            if (viewer->connect(relay_config_, status.peer_id, status.temp_password)) break;
            viewer.reset();
            std::this_thread::sleep_for(1s);
        }
        if (!viewer) return std::nullopt;
        const Sample start = sample(pid_);
        std::this_thread::sleep_until(start.at + STEADY_AFTER);
        const Sample steady = sample(pid_);
        std::this_thread::sleep_until(start.at + length);
        const Sample end = sample(pid_);
        viewer->disconnect();
        // The host registers anew once the pairing is over.
        const bool again = test::eventually([&] {
            size_t live = 0;
            for (const auto& c : relay_.connections()) live += c.peer == status.peer_id && !c.ended ? 1 : 0;
            return live == 1 && relay_.connections().size() >= size_t(1 + 2 * number);
        }, 20s);
        if (!again) return std::nullopt;

        const double wall = std::chrono::duration<double>(end.at - start.at).count();
        const double steady_s = std::chrono::duration<double>(end.at - steady.at).count();
        SessionFigures f;
        f.service_pct = 100.0 * (end.service.cpu_s - start.service.cpu_s) / wall;
        f.worker_pct = 100.0 * (end.worker.cpu_s - start.worker.cpu_s) / wall;
        f.service_faults_s = double(end.service.minor_faults - steady.service.minor_faults) / steady_s;
        f.worker_faults_s = double(end.worker.minor_faults - steady.worker.minor_faults) / steady_s;
        return f;
    }

private:
    test::TestRelay relay_;
    test::TempDir program_data_, console_;
    test::ScopedEnv program_data_env_{"ProgramData", program_data_.path().string()};
    test::ScopedEnv console_env_{"NORVA_CONSOLE_DIR", console_.path().string()};
    RelayConfig relay_config_ = test::config_for(relay_);
    rt::Runtime runtime_{4};
    pid_t pid_ = -1;
};

bool run_series(const char* name, int sessions, std::chrono::seconds length) {
    fmt::print("\n{} screen: {} sessions of {} s with one service process\n", name, sessions, length.count());
    fmt::print("{:>7} {:>10} {:>10} {:>10} {:>9} {:>14} {:>14}\n", "session", "service %", "worker %", "total %",
               "vs first", "service flt/s", "worker flt/s");
    Service service;
    const auto status = service.registered();
    if (!status) {
        fmt::print(stderr, "the service did not register with the relay\n");
        return false;
    }
    double first = 0;
    bool within = true, no_faults = true;
    for (int i = 1; i <= sessions; ++i) {
        const auto f = service.session(*status, length, i);
        if (!f) {
            fmt::print(stderr, "session {} did not run\n", i);
            return false;
        }
        const double total = f->service_pct + f->worker_pct;
        if (i == 1) first = total;
        const double ratio = first > 0 ? total / first : 1.0;
        if (ratio > 1.10 || ratio < 0.90) within = false;
        if (f->service_faults_s >= 1.0 || f->worker_faults_s >= 1.0) no_faults = false;
        fmt::print("{:>7} {:>10.1f} {:>10.1f} {:>10.1f} {:>8.2f}x {:>14.1f} {:>14.1f}\n", i, f->service_pct,
                   f->worker_pct, total, ratio, f->service_faults_s, f->worker_faults_s);
        std::fflush(stdout);
    }
    fmt::print("every session within 10 % of the first: {}; no page faults in steady state: {}\n",
               within ? "yes" : "NO", no_faults ? "yes" : "NO");
    return true;
}

}  // namespace
}  // namespace norva

int main(int argc, char** argv) {
    using namespace norva;
    test::PipeDir::make_for_program();
    int seconds = 15, sessions = 4;
    std::vector<std::string> series;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--sessions" && i + 1 < argc) {
            sessions = std::atoi(argv[++i]);
        } else if (a == "still" || a == "change") {
            series.push_back(a);
        } else {
            fmt::print(stderr, "usage: {} [still] [change] [--seconds N] [--sessions N]\n", argv[0]);
            return 2;
        }
    }
    if (series.empty()) series = {"still", "change"};
    if (seconds <= int(STEADY_AFTER.count())) seconds = int(STEADY_AFTER.count()) + 1;
    if (!std::getenv("DISPLAY")) {
        fmt::print(stderr, "needs an X display (run under Xvfb at 1280x800)\n");
        return 2;
    }
    for (const auto& s : series) {
        std::unique_ptr<Changer> changer;
        if (s == "change") changer = std::make_unique<Changer>();
        if (!run_series(s.c_str(), sessions, std::chrono::seconds(seconds))) return 1;
    }
    return 0;
}
