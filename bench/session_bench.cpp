// The two ends of a session together on loopback, through the test relay or
// the direct link: connect -> AuthOk, frames applied per second and
// capture -> applied latency at 1080p, the same with the relay's way to the
// viewer capped at 10 and 50 Mbit/s (its buffer bounded, so back-pressure
// reaches the host as on a real link), and file throughput each way next to
// SHA-256 and copying on this machine. Prints a table; run by hand.
//
// The host captures a synthetic desktop whose every picture carries its
// sequence number in a marker of large black and white blocks (readable
// after lossy coding), so the viewer side can tell which capture it shows.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file_sys.hpp"
#include "proto/password.hpp"
#include "runtime/runtime.hpp"
#include "session/direct_link.hpp"
#include "session/file_receive.hpp"
#include "session/file_send.hpp"
#include "session/host_session.hpp"
#include "session/sha256.hpp"
#include "session/transfer_hub.hpp"
#include "session/viewer_session.hpp"
#include "support/fake_desktop.hpp"
#include "support/host_loop.hpp"
#include "support/test_relay.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the host and viewer ends of a session in one process over a loopback test relay and times
// what the viewer gets. Rig owns the runtime, relay, scratch directory and both session tasks:
// connect registers the host, spawns both tasks and polls the shared UI state until the viewer
// appears, and disconnect sends a command and joins both. MarkedCapture stamps each capture's time
// in Captures under its sequence, and bench_frames reads that sequence back from the viewer's
// frame buffer to look the time up. File rows send one 64 MiB payload each way through the
// transfer hubs and set it beside local SHA-256 and copy speeds.
constexpr uint32_t W = 1920, H = 1080;
constexpr uint32_t MARK_BITS = 16, MARK_BLOCK = 16;  // marker: 16 blocks of 16x16 in the top-left row

// Shared by the capture task, which writes, and bench_frames, which reads; mu guards both fields.
// next starts at 1, so 0, which bench_frames treats as no reading, never names a capture.
struct Captures {
    std::mutex mu;
    std::map<uint32_t, Clock::time_point> at;  // sequence -> capture time
    uint32_t next = 1;
};

// A synthetic 1080p desktop: `full` changes every pixel on each capture,
// otherwise 5 % of the tiles (a rotating band) change.
class MarkedCapture final : public DesktopCapture {
public:
    MarkedCapture(std::shared_ptr<Captures> c, bool full) : c_(std::move(c)), full_(full) {}
    Result<std::vector<MonitorInfo>, PlatformError> list_monitors() override {
        return std::vector<MonitorInfo>{test::fake_monitor(0, W, H, true)};
    }
    // The sequence is taken and stamped under the lock after the 2 ms sleep but before any pixel
    // is drawn, so the measured latency includes drawing the picture.
    Result<void, PlatformError> capture_frame(size_t, CapturedFrame& out) override {
        std::this_thread::sleep_for(2ms);  // a capture is never free
        uint32_t seq;
        {
            std::lock_guard lk(c_->mu);
            seq = c_->next++;
            c_->at[seq] = Clock::now();
        }
        out.width = W;
        out.height = H;
        out.bgra.resize(size_t{W} * H * 4);
        // In full mode the shade moves by 37 per capture, an odd step mod 256, so consecutive
        // captures never share a shade. In 5 % mode the base picture is drawn only for sequence 1;
        // later captures draw the band and the marker onto whatever out.bgra already holds.
        const uint8_t shade = full_ ? static_cast<uint8_t>(seq * 37) : 0x60;
        if (full_ || seq == 1) {
            for (size_t i = 0; i < out.bgra.size(); i += 4) {
                // Blue rises with x / 8 plus the shade and red with y / 4; for example pixel (800,
                // 400) gets blue 100 + shade and red 100.
                out.bgra[i] = static_cast<uint8_t>((i / 4) % W / 8 + shade);
                out.bgra[i + 1] = shade;
                out.bgra[i + 2] = static_cast<uint8_t>((i / 4) / W / 4);
                out.bgra[i + 3] = 255;
            }
        }
        if (!full_) {
            // About 5 % of the 510 tiles: a band of 26 tiles that moves on.
            const uint32_t cols = W / TILE_SIZE;
            for (uint32_t k = 0; k < 26; ++k) {
                // The band advances 26 tiles per capture and wraps over the whole rows of tiles.
                const uint32_t tile = (seq * 26 + k) % (cols * (H / TILE_SIZE));
                // ty is pushed down one tile row so the band never touches the top row, where the
                // marker lives; tiles whose shifted row would pass the bottom edge are skipped, so
                // some captures change fewer than 26 tiles.
                const uint32_t tx = (tile % cols) * TILE_SIZE, ty = (tile / cols) * TILE_SIZE + TILE_SIZE;
                if (ty + TILE_SIZE > H) continue;
                for (uint32_t y = ty; y < ty + TILE_SIZE; ++y) {
                    for (uint32_t x = tx; x < tx + TILE_SIZE; ++x) {
                        // Only the green channel is written, varying with x and the sequence, so
                        // each capture gives the band new content.
                        out.bgra[(size_t{y} * W + x) * 4 + 1] = static_cast<uint8_t>(seq * 13 + x);
                    }
                }
            }
        }
        // Bit b of the sequence paints block b white or black in all three colour channels over
        // the first MARK_BLOCK rows; for example sequence 5 (binary 101) makes blocks 0 and 2
        // white and the rest black. Only the low 16 bits fit.
        for (uint32_t b = 0; b < MARK_BITS; ++b) {
            const uint8_t v = (seq >> b) & 1 ? 255 : 0;
            for (uint32_t y = 0; y < MARK_BLOCK; ++y) {
                for (uint32_t x = b * MARK_BLOCK; x < (b + 1) * MARK_BLOCK; ++x) {
                    uint8_t* p = &out.bgra[(size_t{y} * W + x) * 4];
                    p[0] = p[1] = p[2] = v;
                }
            }
        }
        return Ok{};
    }

private:
    std::shared_ptr<Captures> c_;
    bool full_;
};

// Reads the centre pixel of each marker block, row 8 and column b * 16 + 8, the point farthest
// from the block edges that lossy coding blurs, and takes green above 127 as a set bit. Expects 4
// bytes per pixel.
uint32_t read_mark(const FrameBuffer& fb) {
    uint32_t seq = 0;
    for (uint32_t b = 0; b < MARK_BITS; ++b) {
        const size_t i = (size_t{MARK_BLOCK / 2} * fb.width + b * MARK_BLOCK + MARK_BLOCK / 2) * 4;
        if (fb.pixels[i + 1] > 127) seq |= 1u << b;
    }
    return seq;
}

// Repaint requests are dropped; bench_frames polls the frame buffer itself.
class NoRepaint : public RepaintHandle {
    void request_repaint() override {}
};

// The relay of a capped link: small socket buffers (about what a real link
// of that speed holds in flight), so that what it does not forward yet holds
// back the host instead of piling up in the system, and a queue at the
// narrow point of 64 KiB (50 ms at 10 Mbit/s).
test::TestRelayOptions relay_options(uint64_t cap_bytes_per_s) {
    test::TestRelayOptions o;
    o.log_payload_data = false;  // a real relay keeps nothing
    // Uncapped runs keep the relay's default buffers.
    if (cap_bytes_per_s) {
        o.socket_buffer = 16 * 1024;
        o.forward_buffer = 64 * 1024;
    }
    return o;
}

// The runtime is declared first so it is destroyed last, after the relay and the task handles. The
// directory name carries the process id so that runs at the same time use separate folders.
struct Rig {
    rt::Runtime runtime{4};
    test::TestRelay relay;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("norva-bench-{}", ::getpid());
    Identity host_identity = generate_identity().value();
    std::shared_ptr<SharedUiState> ui = std::make_shared<SharedUiState>();
    std::shared_ptr<TransferHub> host_hub;
    rt::Sender<SessionMessage> host_outbound;
    rt::AbortOnDrop<void> host_files;
    rt::TaskHandle<Result<void, SessionError>> host;
    rt::TaskHandle<void> viewer;

    // The cap applies only to the relay's direction towards the viewer; 0 leaves the link
    // uncapped.
    explicit Rig(uint64_t cap_bytes_per_s = 0) : relay(relay_options(cap_bytes_per_s)) {
        if (cap_bytes_per_s) relay.set_bandwidth(test::TestRelay::Direction::to_viewer, cap_bytes_per_s);
        std::filesystem::create_directories(dir / "host");
        std::filesystem::create_directories(dir / "viewer");
    }
    // Tasks still running are aborted before their directory is removed.
    ~Rig() {
        if (viewer) viewer.abort();
        if (host) host.abort();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Connects a viewer; the time from the start of the connection task to
    // the session showing in the window state.
    Clock::duration connect(bool direct, std::optional<std::string> unattended_hash, std::string password,
                            DesktopBackend desktop) {
        relay.set_hint_policy(test::HintPolicy{!direct, {}});
        RelayConfig c;
        c.server = relay.address();
        c.network_key = relay.options().network_key;
        c.cert_sha256 = relay.pin_hex();
        // The host registers first to learn its peer id, which the viewer then targets; value()
        // throws if registration failed.
        auto conn = runtime.block_on(connect_and_register(c, host_identity.clone())).value();
        const PeerId host_id = conn.peer_id;
        auto [session_half, engine_half] = new_session_channels();
        host_hub = new_transfer_hub(dir / "host");
        host_outbound = engine_half.outbound;
        host_files = runtime.spawn(service_file_transfer_task(std::move(engine_half.inbound), host_hub,
                                                              std::move(engine_half.outbound)));
        // The host gets either the temporary password or the unattended hash, never both; with a
        // hash the viewer sends the unattended password instead.
        HostAuthSettings auth{unattended_hash ? std::nullopt : std::optional<std::string>(password), unattended_hash,
                              false};
        host = runtime.spawn(test::host_side(std::move(conn), auth, HostSessionConfig{}, std::move(desktop),
                                             std::make_shared<AuthRateLimiter>(), host_identity.clone(), nullptr,
                                             std::move(session_half)));
        ViewerConnectRequest request;
        request.relay = c;
        request.password = password;
        request.ui_state = ui;
        request.repaint = std::make_shared<NoRepaint>();
        request.storage = std::make_shared<Storage>(std::nullopt);
        request.target = host_id;
        request.options.download_dir = dir / "viewer";
        // The clock starts only when the viewer task is spawned, so host registration is not
        // counted.
        const auto start = Clock::now();
        viewer = runtime.spawn(run_viewer_connection(std::move(request)));
        // Polls every 100 µs under ui->mu until the viewer handle appears, and throws with the
        // status text if the connection is reported failed.
        for (;;) {
            {
                std::lock_guard lk(ui->mu);
                if (ui->viewer) break;
                if (ui->connect_status.kind == ConnectStatus::Kind::ConnectFailed) {
                    throw std::runtime_error(ui->connect_status.text);
                }
            }
            std::this_thread::sleep_for(100us);
        }
        return Clock::now() - start;
    }

    // Dereferences the optional, so it must follow a successful connect.
    ViewerHandle handle() {
        std::lock_guard lk(ui->mu);
        return *ui->viewer;
    }

    // Join results are ignored; a task that does not finish within 10 s is left to the
    // destructor's abort.
    void disconnect() {
        (void)handle().commands.try_send(viewer_cmd::Disconnect{"user disconnected"});
        (void)runtime.block_on(host.join_for(10s));
        (void)runtime.block_on(viewer.join_for(10s));
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank by index floor(p * n), clamped to the last element: with 5 samples p = 0.5 picks
// index 2, the middle; with 20 samples p = 0.95 picks index 19, the largest.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Each of the four combinations of link and password connects five times with a fresh Rig on a
// 640x480 fake desktop and prints the median.
void bench_connect() {
    const std::string temp = "tmpPass9";
    const std::string unattended = "a long unattended password";
    const std::string hash = hash_new_password(unattended).value();
    for (bool direct : {false, true}) {
        for (bool use_unattended : {false, true}) {
            std::vector<double> samples;
            for (int i = 0; i < 5; ++i) {
                Rig rig;
                auto fake = std::make_shared<test::FakeDesktopState>();
                fake->monitors = {test::fake_monitor(0, 640, 480, true)};
                samples.push_back(ms(rig.connect(direct, use_unattended ? std::optional(hash) : std::nullopt,
                                                 use_unattended ? unattended : temp, test::make_fake_desktop(fake))));
                rig.disconnect();
            }
            fmt::print("connect -> AuthOk  {:6} {:10} password: median {:7.1f} ms\n", direct ? "direct" : "relay",
                       use_unattended ? "unattended" : "temporary", percentile(samples, 0.5));
        }
    }
}

void bench_frames(bool full, uint64_t cap_mbit) {
    // Megabits to bytes per second: 10 gives 1,250,000 B/s.
    const uint64_t cap_bytes_per_s = cap_mbit * 1'000'000 / 8;
    Rig rig(cap_bytes_per_s);
    auto captures = std::make_shared<Captures>();
    auto fake = std::make_shared<test::FakeDesktopState>();
    // Only capture is replaced by MarkedCapture; input still comes from the fake desktop.
    DesktopBackend desktop{std::make_unique<MarkedCapture>(captures, full), test::make_fake_desktop(fake).input};
    rig.connect(false, std::nullopt, "tmpPass9", std::move(desktop));
    auto screen = rig.handle().screen;
    std::vector<double> latency;
    uint32_t last = 0;
    uint64_t first_count = 0;
    // One second of warm-up, then five measured seconds; the frame rate below divides by 5.
    const auto warm = Clock::now() + 1s, end = warm + 5s;
    while (Clock::now() < end) {
        uint32_t seq = 0;
        uint64_t count = 0;
        {
            std::shared_lock lk(screen->mu);
            // The marker is read only once the viewer's buffer is 1920 wide; before that seq stays
            // 0 and the poll is skipped.
            if (screen->width == W) seq = read_mark(*screen);
            count = screen->frame_counter;
        }
        const auto now = Clock::now();
        // The counter is taken at the first poll after warm-up; a counter still at 0 is stored as
        // 1 so that the check does not fire again.
        if (now >= warm && first_count == 0) first_count = count ? count : 1;
        // A latency is recorded only when the shown sequence changes, so captures coalesced before
        // display contribute just the one shown; the 200 µs poll adds up to that much to each
        // sample.
        if (seq != last && seq != 0) {
            last = seq;
            std::lock_guard lk(captures->mu);
            auto it = captures->at.find(seq);
            if (it != captures->at.end() && now >= warm) latency.push_back(ms(now - it->second));
        }
        std::this_thread::sleep_for(200us);
    }
    uint64_t final_count;
    {
        std::shared_lock lk(screen->mu);
        final_count = screen->frame_counter;
    }
    fmt::print("frames 1080p {:4} change, relay {:>12}: {:5.1f} frames/s applied, latency p50 {:6.1f} ms, p95 {:6.1f} ms\n",
               full ? "full" : "5 %", cap_mbit ? fmt::format("{} Mbit/s", cap_mbit) : "uncapped",
               static_cast<double>(final_count - first_count) / 5.0, percentile(latency, 0.5),
               percentile(latency, 0.95));
    rig.disconnect();
}

constexpr size_t FILE_BENCH_SIZE = 64u << 20;

void write_payload(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // A 1 MiB block written 64 times.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 11));
    for (size_t i = 0; i < FILE_BENCH_SIZE / block.size(); ++i) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// What the file rows compare with on this machine, in the same run: hashing
// the file with SHA-256 as the transfer does (64 KiB reads), and copying it.
void bench_file_references() {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("norva-bench-ref-{}", ::getpid());
    std::filesystem::create_directories(dir);
    write_payload(dir / "payload.bin");
    // Takes the fastest of three runs and turns it into decimal MB/s: 0.5 s for 64 MiB gives about
    // 134.2 MB/s.
    auto best_of = [](auto run) {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            run();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        }
        return FILE_BENCH_SIZE / best / 1e6;
    };
    const double sha = best_of([&] {
        auto file = sys::FileHandle::open_read(dir / "payload.bin");
        std::vector<uint8_t> buf(MAX_CHUNK_LEN);
        Sha256 h;
        while (const size_t n = file->read(buf).value_or(0)) h.update({buf.data(), n});
        (void)h.finish();
    });
    const double copy = best_of([&] {
        // copy_file with default options fails when the destination exists, so the previous copy
        // is removed first.
        std::filesystem::remove(dir / "copy.bin");
        std::filesystem::copy_file(dir / "payload.bin", dir / "copy.bin");
    });
    fmt::print("file 64 MiB reference         : SHA-256 {:7.1f} MB/s, copy {:7.1f} MB/s\n", sha, copy);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void bench_files(bool direct) {
    Rig rig;
    auto fake = std::make_shared<test::FakeDesktopState>();
    fake->monitors = {test::fake_monitor(0, 640, 480, true)};
    // Moving is switched off on the fake desktop while the file rows run.
    fake->moving = false;
    rig.connect(direct, std::nullopt, "tmpPass9", test::make_fake_desktop(fake));
    const size_t size = FILE_BENCH_SIZE;
    write_payload(rig.dir / "payload.bin");
    // Looks in the sending side's hub, the viewer's for uploads and the host's for downloads; any
    // outgoing entry that is no longer in progress counts, whether it succeeded or not.
    auto done = [](TransferHub& hub) {
        for (const auto& e : transfer_list_snapshot(hub)) {
            if (e.direction == TransferDirection::Outgoing && e.status.kind != TransferStatus::Kind::InProgress) return true;
        }
        return false;
    };
    const ViewerHandle h = rig.handle();
    for (bool upload : {true, false}) {
        auto hub = upload ? h.hub : rig.host_hub;
        const auto start = Clock::now();
        // The time covers the send_file call and the wait for completion; if send_file fails the
        // row prints 0.
        auto sent = rig.runtime.block_on(send_file(hub, upload ? h.file_sender : rig.host_outbound, rig.dir / "payload.bin"));
        while (sent && !done(*hub)) std::this_thread::sleep_for(1ms);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        fmt::print("file 64 MiB {:6} {:17}: {:7.1f} MB/s\n", direct ? "direct" : "relay",
                   upload ? "viewer -> host" : "host -> viewer", sent ? size / secs / 1e6 : 0.0);
    }
    rig.disconnect();
}

}  // namespace
}  // namespace norva

// Arguments pick parts of the table: "connect", "frames", "files" (all
// when none is given).
int main(int argc, char** argv) {
    using namespace norva;
    // Any argument other than the three part names is ignored, so a list of only unknown names
    // runs nothing.
    const std::vector<std::string> parts(argv + 1, argv + argc);
    auto wanted = [&](const char* part) { return parts.empty() || std::count(parts.begin(), parts.end(), part); };
    if (wanted("connect")) bench_connect();
    if (wanted("frames")) {
        for (bool full : {true, false}) {
            // Caps run in the order uncapped, 50, then 10 Mbit/s.
            for (uint64_t cap_mbit : {0, 50, 10}) bench_frames(full, cap_mbit);
        }
    }
    if (wanted("files")) {
        bench_file_references();
        bench_files(false);
        bench_files(true);
    }
    return 0;
}
