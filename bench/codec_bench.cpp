// Tile codec benchmarks: encode and decode time and encoded size per quality
// preset, for a full-screen change, 5 % of tiles changed and nothing changed,
// at 1920x1080 and 3840x2160, next to the physical references (memcpy of the
// frame, Zstandard and WebP on the whole frame at the same settings).
//
// The screen content is generated deterministically: flat desktop and window
// areas, text-like glyph rows, and a photo-like gradient with noise.

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <webp/encode.h>
#include <zstd.h>

#include "session/codec.hpp"

namespace norva {
namespace {

// A screen size: `name` tags the benchmark names and keys the frame cache, `w` and `h` are in
// pixels.
struct Size {
    const char* name;
    uint32_t w, h;
};
constexpr Size SIZES[] = {{"1080p", 1920, 1080}, {"4k", 3840, 2160}};

struct Preset {
    const char* name;
    QualityPreset q;
};
// The names go into the benchmark names, and the reporter picks the reference encoder by finding
// "/Sharp/" or "/Fast/" in a case name, so renaming a preset changes which reference it is set
// against.
constexpr Preset PRESETS[] = {{"Fast", QualityPreset::Fast}, {"Balanced", QualityPreset::Balanced},
                              {"Sharp", QualityPreset::Sharp}};

enum class Change { Full, FivePercent, None };
// These strings are the change segment of the encode and decode names, such as
// "encode/Fast/5pct/4k".
constexpr const char* change_name(Change c) {
    return c == Change::Full ? "full" : c == Change::FivePercent ? "5pct" : "none";
}

// Fixed-seed generator, so every run draws the same screen.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : s_(seed) {}
    uint32_t next() { return s_ = s_ * 1664525u + 1013904223u; }
    // Drops the low 8 bits before the modulo; `n` must be nonzero.
    uint32_t below(uint32_t n) { return (next() >> 8) % n; }

private:
    uint32_t s_;
};

class Canvas {
public:
    // Pixels are 4 bytes each, in the B, G, R, A order that `set` writes, and start out zero.
    Canvas(uint32_t w, uint32_t h) : w_(w), h_(h), px_(size_t{w} * h * 4) {}

    // Half-open rectangle clipped to the right and bottom edges only; a start past the edge draws
    // nothing.
    void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t rgb) {
        for (uint32_t y = y0; y < std::min(y1, h_); ++y)
            for (uint32_t x = x0; x < std::min(x1, w_); ++x) set(x, y, rgb);
    }
    // No bounds check: callers keep x below the width and y below the height. The low byte of
    // `rgb` goes to byte 0 (blue), and alpha is always 255.
    void set(uint32_t x, uint32_t y, uint32_t rgb) {
        uint8_t* p = &px_[(size_t{y} * w_ + x) * 4];
        p[0] = static_cast<uint8_t>(rgb);
        p[1] = static_cast<uint8_t>(rgb >> 8);
        p[2] = static_cast<uint8_t>(rgb >> 16);
        p[3] = 255;
    }
    // Rows of 6x12 glyph cells; each glyph is a 5x8 pattern taken from a
    // small fixed alphabet, with a grey fringe like anti-aliased text.
    void text(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t seed) {
        // Built once on the first call, from seed 42, so all text on every canvas draws from the
        // same 64 glyphs.
        static const auto alphabet = [] {
            std::vector<uint64_t> a;
            Lcg g(42);
            // Two draws make a 64-bit value; the mask keeps its low 40 bits, one bit per cell of
            // the 5x8 glyph.
            for (int i = 0; i < 64; ++i) a.push_back((uint64_t{g.next()} << 32 | g.next()) & 0xFFFFFFFFFFull);
            return a;
        }();
        Lcg g(seed);
        // Cells are 12 pixels tall and lines advance by 14, leaving a 2-pixel gap; a line is drawn
        // only if its whole cell fits above `y1`.
        for (uint32_t cy = y0; cy + 12 <= y1; cy += 14) {
            uint32_t line_end = x0 + (x1 - x0) * (60 + g.below(40)) / 100;
            for (uint32_t cx = x0; cx + 6 <= line_end; cx += 6) {
                // About one cell in seven stays blank.
                if (g.below(7) == 0) continue;  // a space
                uint64_t bits = alphabet[g.below(64)];
                // Bit gy*5+gx picks a pixel; glyph rows start 2 pixels into the cell, and every
                // third diagonal is light grey instead of dark.
                for (uint32_t gy = 0; gy < 8; ++gy)
                    for (uint32_t gx = 0; gx < 5; ++gx)
                        if (bits >> (gy * 5 + gx) & 1)
                            set(cx + gx, cy + 2 + gy, (gx + gy) % 3 == 0 ? 0x808080 : 0x202020);
            }
        }
    }
    // No clipping and no guard: the rectangle must lie inside the canvas and have nonzero width
    // and height, or the divisions below fail. Red ramps left to right, green top to bottom, blue
    // along the diagonal, each plus a per-pixel noise of 0 to 23, clamped to 255.
    void photo(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t seed) {
        Lcg g(seed);
        for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = x0; x < x1; ++x) {
                const uint32_t n = g.below(24);
                const uint32_t r = (x - x0) * 200 / (x1 - x0) + n;
                const uint32_t gg = (y - y0) * 180 / (y1 - y0) + 30 + n;
                const uint32_t b = ((x - x0) + (y - y0)) * 120 / ((x1 - x0) + (y1 - y0)) + 60 + n / 2;
                set(x, y, std::min(r, 255u) << 16 | std::min(gg, 255u) << 8 | std::min(b, 255u));
            }
        }
    }
    // Moves the pixels out, leaving the canvas empty.
    Bytes take() { return std::move(px_); }
    Bytes& bytes() { return px_; }

private:
    uint32_t w_, h_;
    Bytes px_;
};

// Layers are painted back to front, each later fill covering the earlier ones. At 1920x1080 the
// editor ends at x 1152 (three fifths) and the viewer window at y 594 (eleven twentieths).
Bytes make_screen(uint32_t w, uint32_t h) {
    Canvas c(w, h);
    c.fill(0, 0, w, h, 0x2D5A8C);                   // desktop
    c.fill(0, h - 40, w, h, 0x1E1E1E);              // task bar
    const uint32_t ex = w * 3 / 5, py = h * 11 / 20;
    c.fill(20, 20, ex, h - 60, 0xFFFFFF);           // editor window
    c.fill(20, 20, ex, 52, 0xDDDDDD);               // its title bar
    c.text(30, 60, ex - 10, h - 70, 7);
    c.fill(ex + 20, 20, w - 20, py, 0xF0F0F0);      // viewer window
    c.photo(ex + 30, 50, w - 30, py - 10, 11);
    c.fill(ex + 20, py + 20, w - 20, h - 60, 0xFAFAFA);  // side panel with text
    c.text(ex + 30, py + 30, w - 30, h - 70, 13);
    return c.take();
}

// Every 20th tile gets a small edit: 5 % of the tiles change.
Bytes change_tiles(const Bytes& frame, uint32_t w, uint32_t h) {
    // Works on a copy; the base frame stays as it was.
    Bytes out = frame;
    // Tiles are 64 pixels and partial edge tiles count: 1920x1080 gives 30 by 17, 510 tiles, of
    // which 26 (indices 0, 20, …, 500) are edited, about 5 %.
    const uint32_t cols = (w + 63) / 64, rows = (h + 63) / 64;
    for (uint32_t i = 0; i < cols * rows; i += 20) {
        // Tile index to pixel origin, row-major.
        const uint32_t tx = i % cols * 64, ty = i / cols * 64;
        // The edit is a 32x16 block at offset 8,8 inside the tile, clipped to the frame; XOR with
        // 0x5A changes every blue, green and red byte it touches and leaves alpha alone.
        for (uint32_t y = ty + 8; y < std::min(ty + 24, h); ++y)
            for (uint32_t x = tx + 8; x < std::min(tx + 40, w); ++x)
                for (int ch = 0; ch < 3; ++ch) out[(size_t{y} * w + x) * 4 + ch] ^= 0x5A;
    }
    return out;
}

struct Frames {
    Bytes base, changed;
};
// Frames are built lazily on first use and kept for the whole run, so generation happens before
// any timed loop. Map nodes never move, so the returned reference stays valid.
const Frames& frames(const Size& s) {
    static std::map<std::string, Frames> cache;
    auto it = cache.find(s.name);
    if (it == cache.end()) {
        Bytes base = make_screen(s.w, s.h);
        Bytes changed = change_tiles(base, s.w, s.h);
        it = cache.emplace(s.name, Frames{std::move(base), std::move(changed)}).first;
    }
    return it->second;
}

// previous / current of a case: full = no previous; 5 % = base then changed;
// none = changed against itself.
std::optional<std::span<const uint8_t>> previous_of(const Frames& f, Change c) {
    // A full change has no previous frame, so the whole frame is encoded.
    if (c == Change::Full) return std::nullopt;
    if (c == Change::FivePercent) return std::span<const uint8_t>(f.base);
    return std::span<const uint8_t>(f.changed);
}

// Encoded size of a result: the sum of its tile payloads.
uint64_t total_bytes(const std::vector<TileUpdate>& tiles) {
    uint64_t n = 0;
    for (const auto& t : tiles) n += t.data.size();
    return n;
}

// The encoder is built once, outside the timed loop. The counters come from the last iteration,
// and `threads` is the count the encoder reports, not the argument.
void bench_encode(benchmark::State& state, Size s, Preset p, Change c, unsigned threads) {
    const Frames& f = frames(s);
    TileEncoder enc(threads);
    const auto prev = previous_of(f, c);
    uint64_t bytes = 0, tiles = 0;
    for (auto _ : state) {
        auto r = enc.encode(prev, f.changed, s.w, s.h, p.q);
        if (!r) {
            // An error skips the case and returns without setting counters.
            state.SkipWithError(display(r.error()).c_str());
            return;
        }
        bytes = total_bytes(*r);
        tiles = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["tiles"] = static_cast<double>(tiles);
    state.counters["threads"] = enc.threads();
}

// Encodes once, untimed, with a default encoder, then times only the decoding of those same tiles
// into one reused buffer.
void bench_decode(benchmark::State& state, Size s, Preset p, Change c) {
    const Frames& f = frames(s);
    TileEncoder enc;
    auto tiles = enc.encode(previous_of(f, c), f.changed, s.w, s.h, p.q);
    if (!tiles) {
        state.SkipWithError(display(tiles.error()).c_str());
        return;
    }
    // One BGRA frame; only the tiles in the result are written into it.
    Bytes buffer(size_t{s.w} * s.h * 4);
    for (auto _ : state) {
        auto r = decode_tiles(buffer, s.w, s.h, *tiles, FrameBound{});
        if (!r) {
            state.SkipWithError(display(r.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = static_cast<double>(total_bytes(*tiles));
    state.counters["tiles"] = static_cast<double>(tiles->size());
}

// Memory-bandwidth floor for one frame; ClobberMemory keeps the stores from being dropped.
void bench_memcpy(benchmark::State& state, Size s) {
    const Frames& f = frames(s);
    Bytes dst(f.changed.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), f.changed.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(dst.size());
}

// Whole-frame Zstandard at level 1 (the last argument), with one context reused across iterations.
// The bound-sized buffer always leaves room for the output.
void bench_zstd_frame(benchmark::State& state, Size s) {
    const Frames& f = frames(s);
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    Bytes dst(ZSTD_compressBound(f.changed.size()));
    size_t n = 0;
    for (auto _ : state) {
        n = ZSTD_compressCCtx(ctx.get(), dst.data(), dst.size(), f.changed.data(), f.changed.size(), 1);
        benchmark::DoNotOptimize(n);
    }
    state.counters["bytes"] = static_cast<double>(n);
}

// Config and picture are rebuilt every iteration, so setup, BGRX import and freeing are timed
// along with the encode. The import ignores alpha and reads rows of w*4 bytes.
void bench_webp_frame(benchmark::State& state, Size s, int quality) {
    const Frames& f = frames(s);
    size_t n = 0;
    for (auto _ : state) {
        WebPConfig config;
        WebPConfigInit(&config);
        config.quality = static_cast<float>(quality);
        config.method = 0;  // as the tile encoder
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.width = static_cast<int>(s.w);
        pic.height = static_cast<int>(s.h);
        WebPPictureImportBGRX(&pic, f.changed.data(), static_cast<int>(s.w * 4));
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &writer;
        if (!WebPEncode(&config, &pic)) state.SkipWithError("WebP encode failed");
        n = writer.size;
        WebPMemoryWriterClear(&writer);
        WebPPictureFree(&pic);
    }
    state.counters["bytes"] = static_cast<double>(n);
}

// Gives names such as "ref/memcpy/1080p"; Finalize looks the references up by this same pattern.
std::string ref_name(const Size& s, const char* what) { return fmt::format("ref/{}/{}", what, s.name); }
// Thread count 0 adds no suffix: "encode/Fast/full/4k"; 2 gives "encode/Fast/full/4k/threads:2".
std::string enc_name(const Size& s, const Preset& p, Change c, unsigned threads) {
    std::string n = fmt::format("encode/{}/{}/{}", p.name, change_name(c), s.name);
    if (threads) n += fmt::format("/threads:{}", threads);
    return n;
}

// Per size: four references, then per preset three encodes, two thread-limited full encodes and
// two decodes (no decode of the unchanged case), 25 cases per size.
void register_all() {
    for (const Size& s : SIZES) {
        auto reg = [](const std::string& name, auto fn) {
            // Wall time is what counts; the CPU time of all threads shows the
            // work behind it (and what fewer or busier cores would take).
            return benchmark::RegisterBenchmark(name.c_str(), fn)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime()
                ->Repetitions(3)
                ->DisplayAggregatesOnly(true);
        };
        reg(ref_name(s, "memcpy"), [s](benchmark::State& st) { bench_memcpy(st, s); });
        reg(ref_name(s, "zstd1"), [s](benchmark::State& st) { bench_zstd_frame(st, s); });
        reg(ref_name(s, "webp60"), [s](benchmark::State& st) { bench_webp_frame(st, s, 60); });
        reg(ref_name(s, "webp85"), [s](benchmark::State& st) { bench_webp_frame(st, s, 85); });
        for (const Preset& p : PRESETS) {
            for (Change c : {Change::Full, Change::FivePercent, Change::None}) {
                reg(enc_name(s, p, c, 0), [=](benchmark::State& st) { bench_encode(st, s, p, c, 0); });
            }
            // The same full change with fewer cores.
            for (unsigned t : {1u, 2u}) {
                reg(enc_name(s, p, Change::Full, t),
                    [=](benchmark::State& st) { bench_encode(st, s, p, Change::Full, t); });
            }
            for (Change c : {Change::Full, Change::FivePercent}) {
                reg(fmt::format("decode/{}/{}/{}", p.name, change_name(c), s.name),
                    [=](benchmark::State& st) { bench_decode(st, s, p, c); });
            }
        }
    }
}

// Prints the usual console output and, at the end, each case next to the
// references: median wall time over the repetitions, CPU time of all threads,
// encoded size, and wall time relative to memcpy and to the whole-frame
// encoder at the same settings.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // Keeps one row per case name: iteration runs fill it until a median aggregate arrives, which
    // then replaces them and blocks later iteration runs.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!median && r.run_type != Run::RT_Iteration) continue;
            std::string name = r.run_name.function_name;
            Row& row = rows_[name];
            if (!median && row.median) continue;
            // A row still at zero time is new, so its name is queued once, in first-seen order.
            if (row.ms == 0 && row.cpu == 0) order_.push_back(name);
            row.median = median;
            row.ms = r.GetAdjustedRealTime();
            row.cpu = r.GetAdjustedCPUTime();
            // Only cases that set a "bytes" counter get a size.
            if (auto it = r.counters.find("bytes"); it != r.counters.end()) row.bytes = it->second.value;
        }
    }
    // Runs after the console output, so the table ends the report.
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto& out = GetOutputStream();
        out << fmt::format("\n{:<36} {:>9} {:>9} {:>10} {:>9} {:>12}\n", "case (median)", "wall ms", "cpu ms",
                           "bytes", "x memcpy", "x same-codec");
        for (const auto& name : order_) {
            if (name.rfind("ref/", 0) == 0) continue;
            const Row& row = rows_[name];
            // Size and reference codec are read from the case name: Sharp goes with zstd1, Fast
            // with webp60, anything else with webp85.
            const char* size = name.find("/4k") != std::string::npos ? "4k" : "1080p";
            const char* codec = name.find("/Sharp/") != std::string::npos ? "zstd1"
                                : name.find("/Fast/") != std::string::npos ? "webp60"
                                                                            : "webp85";
            // A missing reference yields an empty row with time 0, and its ratio prints as 0 or
            // "-".
            const double mem = rows_[fmt::format("ref/memcpy/{}", size)].ms;
            const double ref = rows_[fmt::format("ref/{}/{}", codec, size)].ms;
            const bool encode = name.rfind("encode/", 0) == 0;
            out << fmt::format("{:<36} {:>9.3f} {:>9.3f} {:>10.0f} {:>9.2f} {:>12}\n", name, row.ms, row.cpu,
                               row.bytes, mem > 0 ? row.ms / mem : 0.0,
                               encode && ref > 0 ? fmt::format("{:.3f}", row.ms / ref) : std::string("-"));
        }
        out << fmt::format("{:<36} {:>9} {:>9} {:>10}\n", "reference (one thread)", "wall ms", "cpu ms", "bytes");
        for (const auto& name : order_) {
            if (name.rfind("ref/", 0) != 0) continue;
            const Row& row = rows_[name];
            out << fmt::format("{:<36} {:>9.3f} {:>9.3f} {:>10.0f}\n", name, row.ms, row.cpu, row.bytes);
        }
        // Shown for reading the CPU times and thread-limited cases.
        out << fmt::format("hardware threads: {}\n", std::thread::hardware_concurrency());
    }

private:
    // `median` marks that the values came from the median aggregate rather than a single run.
    struct Row {
        bool median = false;
        double ms = 0, cpu = 0, bytes = 0;
    };
    std::map<std::string, Row> rows_;
    std::vector<std::string> order_;
};

}  // namespace
}  // namespace norva

// Flags are parsed before registration, and any flag the library does not know exits with 1.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    norva::register_all();
    norva::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
