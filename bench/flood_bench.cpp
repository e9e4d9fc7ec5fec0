// What a hostile viewer or local user can make the service hold: the
// service's host state, receiving engine and pipe server run in this process
// as in `norva --service`, one flood at a time is thrown at them, and the
// console user asks for the status every 50 ms meanwhile.
//
//   build/bench/bench/norva_flood_bench names|offers|half-frames|idle [count]
//
//   names        offers with 15 MiB names that are refused, one after the
//                other (default 60)
//   offers       offers that are never continued, as fast as the engine
//                takes them (default 1200)
//   half-frames  connections of another user that each send only a length
//                announcing 1 MiB (default 900); needs root
//   idle         idle connections of another user with this process limited
//                to 1024 descriptors (default 1124); needs root
//
// The other user is uid 65534 (NORVA_FLOOD_UID picks another). Printed:
// resident memory at the start, its peak and its end (and once the allocator
// has given back what it kept for reuse), open descriptors, the
// console user's status requests (how many, failed ones, slowest, mean) and
// the transfer rows of the last status.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "control/ipc_client.hpp"
#include "control/ipc_server.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "session/file_receive.hpp"
#include "support/test_pipes.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
size_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct Polls {
    std::atomic<bool> stop{false};
    size_t done = 0;
    size_t failed = 0;
    double slowest_ms = 0;
    double total_ms = 0;
    size_t rows = 0;
    size_t peak_rss_kib = 0;
};

// The console user's window: one connection, a status every 50 ms, a new
// connection after a failure.
asio::awaitable<void> poll_status(std::string name, Polls& polls) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<PipeStream> pipe;
    while (!polls.stop) {
        const auto start = Clock::now();
        bool ok = false;
        if (!pipe) {
            auto opened = co_await connect_pipe_client(name);
            if (opened) pipe.emplace(std::move(*opened));
        }
        if (pipe) {
            auto status = co_await request_status(*pipe);
            if (status) {
                ok = true;
                polls.rows = status->host_transfers.size();
            } else {
                pipe.reset();
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++polls.done;
        if (!ok) ++polls.failed;
        polls.slowest_ms = std::max(polls.slowest_ms, ms);
        polls.total_ms += ms;
        polls.peak_rss_kib = std::max(polls.peak_rss_kib, status_kib("VmRSS"));
        asio::steady_timer pause(ex, 50ms);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// A child of another user that opens `count` connections to `path`, sends
// `bytes` on each and holds them for `hold`.
pid_t flood_as_other_user(const std::string& path, size_t count, std::vector<uint8_t> bytes,
                          std::chrono::seconds hold) {
    unsigned uid = 65534;
    if (const char* u = std::getenv("NORVA_FLOOD_UID")) uid = static_cast<unsigned>(std::stoul(u));
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::vector<int> held;
    for (size_t i = 0; i < count; ++i) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0) break;
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            continue;
        }
        if (!bytes.empty()) (void)!::write(s, bytes.data(), bytes.size());
        held.push_back(s);
    }
    ::sleep(static_cast<unsigned>(hold.count()));
    ::_exit(0);
}

int run(const std::string& flood, size_t count) {
    test::PipeDir pipes;
    ::chmod(pipes.path().c_str(), 0755);
    test::TempDir data;
    rt::Runtime runtime(4);
    auto made = host_state_new(PeerId{123456789}, std::nullopt, std::make_shared<Storage>(data.path()));
    if (!made) return 1;
    auto state = *made;
    auto hub = new_transfer_hub(data / "received");
    auto [inbound_tx, inbound_rx] = rt::make_channel<SessionMessage>(SESSION_CHANNEL_CAPACITY);
    auto [outbound_tx, outbound_rx] = rt::make_channel<SessionMessage>(SESSION_CHANNEL_CAPACITY);
    host_state_attach_session(*state, hub, outbound_tx);
    auto engine = runtime.spawn(service_file_transfer_task(std::move(inbound_rx), hub, outbound_tx));
    std::atomic<size_t> replies{0};
    auto drain = runtime.spawn([](rt::Receiver<SessionMessage> rx, std::atomic<size_t>& n) -> asio::awaitable<void> {
        while (co_await rx.recv()) ++n;
    }(std::move(outbound_rx), replies));

    if (flood == "idle") {
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string name = test::unique_pipe_name("norva-flood");
    const std::string path = (pipes / name.substr(name.find_last_of('\\') + 1)).string();
    auto [stop, stop_rx] = shutdown_signal_new();
    IpcServerOptions options;
    options.pipe_name = name;
    auto server = runtime.spawn(ipc_pipe_server(state, stop_rx, options));
    std::this_thread::sleep_for(100ms);

    Polls polls;
    auto poller = runtime.spawn(poll_status(name, polls));
    std::this_thread::sleep_for(500ms);  // the quiet baseline
    const size_t rss_start = status_kib("VmRSS");
    const size_t fds_start = open_descriptors();
    polls.peak_rss_kib = rss_start;
    const auto flood_start = Clock::now();
    size_t fds_peak = fds_start;

    if (flood == "names" || flood == "offers") {
        const bool names = flood == "names";
        if (count == 0) count = names ? 60 : 1200;
        for (uint64_t id = 1; id <= count; ++id) {
            SessionMessage offer = names ? msg::FileOffer{id, "a:" + std::string(15u << 20, 'n'), 5, {}}
                                         : msg::FileOffer{id, fmt::format("f{}.bin", id), 1000, {}};
            runtime.block_on(inbound_tx.send(std::move(offer)));
            // A refused name is answered; one at a time, as a link would bring them.
            while (names && replies < id) std::this_thread::sleep_for(1ms);
            fds_peak = std::max(fds_peak, open_descriptors());
        }
        const size_t answered = names ? count : count - MAX_INCOMING_TRANSFERS;
        while (replies < answered && Clock::now() - flood_start < 60s) {
            std::this_thread::sleep_for(10ms);
            fds_peak = std::max(fds_peak, open_descriptors());
        }
        std::this_thread::sleep_for(1s);
    } else {
        const bool half = flood == "half-frames";
        if (count == 0) count = half ? 900 : 1124;
        std::vector<uint8_t> bytes;
        if (half) bytes = {0x00, 0x00, 0x10, 0x00};
        const pid_t child = flood_as_other_user(path, count, bytes, 8s);
        for (auto until = Clock::now() + 9s; Clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
            fds_peak = std::max(fds_peak, open_descriptors());
        }
        int st = 0;
        ::waitpid(child, &st, 0);
        std::this_thread::sleep_for(1s);
    }
    const double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
    polls.stop = true;
    (void)runtime.block_on(poller.join_for(5s));
    const size_t rss_end = status_kib("VmRSS");
    fmt::print("flood {} x{} over {:.1f} s\n", flood, count, flood_s);
    fmt::print("  resident: start {:.1f} MiB, peak {:.1f} MiB (+{:.1f}), end {:.1f} MiB (+{:.1f})\n",
               rss_start / 1024.0, polls.peak_rss_kib / 1024.0, (polls.peak_rss_kib - rss_start) / 1024.0,
               rss_end / 1024.0, (static_cast<double>(rss_end) - static_cast<double>(rss_start)) / 1024.0);
    fmt::print("  process high-water mark {:.1f} MiB\n", status_kib("VmHWM") / 1024.0);
    ::malloc_trim(0);  // what the allocator kept for reuse goes back
    fmt::print("  resident after returning free memory {:.1f} MiB\n", status_kib("VmRSS") / 1024.0);
    fmt::print("  descriptors: start {}, peak {}, end {}\n", fds_start, fds_peak, open_descriptors());
    fmt::print("  console status requests: {} ({} failed), slowest {:.2f} ms, mean {:.2f} ms, rows {}\n",
               polls.done, polls.failed, polls.slowest_ms, polls.done ? polls.total_ms / polls.done : 0.0,
               polls.rows);
    fmt::print("  engine replies {}, files in the download folder {}\n", replies.load(),
               std::filesystem::exists(data / "received") ? test::TempDir::entries_of(data / "received").size() : 0);
    signal_shutdown(stop);
    (void)runtime.block_on(server.join_for(5s));
    inbound_tx = {};
    (void)runtime.block_on(engine.join_for(5s));
    return 0;
}

}  // namespace
}  // namespace norva

int main(int argc, char** argv) {
    norva::test::PipeDir::make_for_program();
    if (argc < 2) {
        fmt::print(stderr, "usage: norva_flood_bench names|offers|half-frames|idle [count]\n");
        return 2;
    }
    return norva::run(argv[1], argc > 2 ? std::stoul(argv[2]) : 0);
}
