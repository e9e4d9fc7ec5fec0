// File transfer throughput: send_file into a 256-place channel, drained by
// the receiving engine of another hub, for a 1 GiB file of random bytes;
// next to copying the same file and hashing it with SHA-256 alone. A last
// row slows the receiver down (every file step waits 1 ms) and reports the
// peak memory of the process meanwhile.
//
//   build/bench/bench/norva_transfer_bench [--benchmark_filter=...]
//
// NORVA_BENCH_DIR picks the folder for the files (default: the system's
// temporary folder); it needs about 3 GiB free. Counters: MBps = megabytes
// (10^6 bytes) of the file per second; peak_MiB (Linux) = the process's peak
// resident memory during the row, after it was reset at the row's start.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_sys.hpp"
#include "runtime/runtime.hpp"
#include "session/file_receive.hpp"
#include "session/file_send.hpp"
#include "session/sha256.hpp"

namespace norva {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t FILE_SIZE = uint64_t{1} << 30;
constexpr std::size_t CHANNEL_PLACES = 256;

fs::path bench_dir() {
    const char* env = std::getenv("NORVA_BENCH_DIR");
    fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) / "norva-transfer-bench";
    fs::create_directories(dir);
    return dir;
}

// The 1 GiB source file, made once per run.
const fs::path& source_file() {
    static const fs::path path = [] {
        fs::path p = bench_dir() / "source.bin";
        if (!fs::exists(p) || fs::file_size(p) != FILE_SIZE) {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            std::mt19937_64 gen(42);
            std::vector<uint64_t> block(1 << 16);
            for (uint64_t done = 0; done < FILE_SIZE; done += block.size() * 8) {
                for (auto& w : block) w = gen();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
        }
        return p;
    }();
    return path;
}

// Peak resident memory in MiB since the last reset, or -1 where unknown.
double peak_mib() {
#ifdef __linux__
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        std::getline(status, key);
    }
#endif
    return -1;
}

void reset_peak() {
#ifdef __linux__
    std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

void set_rate(benchmark::State& state, uint64_t bytes_per_iteration) {
    state.counters["MBps"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CopyFile(benchmark::State& state) {
    const fs::path& src = source_file();
    const fs::path dst = bench_dir() / "copy.bin";
    for (auto _ : state) {
        fs::remove(dst);
        fs::copy_file(src, dst);
    }
    fs::remove(dst);
    set_rate(state, FILE_SIZE);
}

void BM_Sha256(benchmark::State& state) {
    const fs::path& src = source_file();
    std::vector<uint8_t> buf(MAX_CHUNK_LEN);
    for (auto _ : state) {
        auto file = sys::FileHandle::open_read(src);
        Sha256 h;
        for (;;) {
            const std::size_t n = *file->read(buf);
            if (n == 0) break;
            h.update({buf.data(), n});
        }
        benchmark::DoNotOptimize(h.finish());
    }
    set_rate(state, FILE_SIZE);
}

// One send over the channel into another hub's engine; `hook` runs each of
// the receiver's file steps.
void send_once(rt::Runtime& runtime, const fs::path& into, FileStepHook hook) {
    auto [tx, rx] = rt::make_channel<SessionMessage>(CHANNEL_PLACES);
    auto [ack_tx, ack_rx] = rt::make_channel<SessionMessage>(CHANNEL_PLACES);
    auto sender_hub = new_transfer_hub(into);
    auto receiver_hub = new_transfer_hub(into);
    auto receiving = runtime.spawn(service_file_transfer_task(std::move(rx), receiver_hub, ack_tx, std::move(hook)));
    { auto gone = std::move(ack_tx); }
    auto sent = runtime.block_on(send_file(sender_hub, tx, source_file()));
    { auto gone = std::move(tx); }
    (void)runtime.block_on(receiving.join_for(std::chrono::hours(1)));
    auto ack = ack_rx.try_recv();
    if (!sent || !ack || !std::get<msg::FileAck>(*ack).accepted) std::abort();
}

void BM_SendReceive(benchmark::State& state) {
    rt::Runtime runtime(4);
    const fs::path into = bench_dir() / "received";
    source_file();
    reset_peak();
    for (auto _ : state) {
        fs::remove_all(into);
        send_once(runtime, into, {});
    }
    fs::remove_all(into);
    set_rate(state, FILE_SIZE);
    state.counters["peak_MiB"] = peak_mib();
}

void BM_SendReceiveSlowReceiver(benchmark::State& state) {
    rt::Runtime runtime(4);
    const fs::path into = bench_dir() / "received";
    source_file();
    FileStepHook slow = [](const std::function<void()>& step) -> Result<void, IoError> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        step();
        return Ok{};
    };
    reset_peak();
    for (auto _ : state) {
        fs::remove_all(into);
        send_once(runtime, into, slow);
    }
    fs::remove_all(into);
    set_rate(state, FILE_SIZE);
    state.counters["peak_MiB"] = peak_mib();
}

BENCHMARK(BM_CopyFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendReceive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendReceiveSlowReceiver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norva
