// Archive extraction: the service's 1 MiB streaming copy (gen_file) against
// cp of a file of the same size, on the same file system, in the same run.
//
// Each repetition copies the same warm source twice, cp first, then
// gen_file, each to a fresh destination after a sync, so neither inherits
// the other's dirty pages. gen_file ends with sync() and a 200 ms pause
// that the service imposes; this binary interposes nanosleep() and sync()
// to measure the time spent in them (both still happen in full), so the
// figures can be split:
//
//   copy      gen_file's reading and writing alone   vs  cp
//   flushed   gen_file without the imposed pause      vs  cp followed by sync
//
// Files go under $ZVK_BENCH_DIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "bench_util.h"
#include "package.h"

using namespace zvk_bench;

namespace {
uint64_t g_slept_ns = 0;
uint64_t g_synced_ns = 0;
}  // namespace

// The service's sleep helper and gen_file's sync() reach these instead of
// libc's (this executable defines them); they do the real thing and time it.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    uint64_t t0 = now_ns();
    long r = syscall(SYS_nanosleep, req, rem);
    g_slept_ns += now_ns() - t0;
    return static_cast<int>(r);
}

extern "C" void sync() noexcept {
    uint64_t t0 = now_ns();
    (void)syscall(SYS_sync);
    g_synced_ns += now_ns() - t0;
}

namespace {

struct Source {
    BenchDir dir;
    std::string src;
    uint64_t size = 0;
};

// Kept for the whole run; their directories (a few GiB) go at exit.
Source& source_of(uint64_t size) {
    static std::map<uint64_t, std::unique_ptr<Source>> sources;
    std::unique_ptr<Source>& s = sources[size];
    if (s == nullptr) {
        s = std::make_unique<Source>();
        s->size = size;
        s->src = s->dir.path("archive.src");
        if (!write_noise_file(s->src, size)) {
            fprintf(stderr, "cannot write %s\n", s->src.c_str());
            exit(2);
        }
    }
    return *s;
}

void clean_slate(const std::string& dst) {
    (void)unlink(dst.c_str());
    (void)syscall(SYS_sync);
}

void BM_ArchiveCopy(benchmark::State& state) {
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    const uint64_t size = mib << 20;
    Source& s = source_of(size);
    const std::string dst_cp = s.dir.path("by_cp.zip");
    const std::string dst_gen = s.dir.path("by_gen_file.zip");
    const std::string key = std::to_string(mib) + "MiB";

    for (auto _ : state) {
        warm(s.src);

        clean_slate(dst_cp);
        const char* argv[] = {"cp", s.src.c_str(), dst_cp.c_str(), nullptr};
        uint64_t t0 = now_ns();
        int st = BenchDir::run(argv);
        uint64_t t_cp = now_ns() - t0;
        t0 = now_ns();
        (void)syscall(SYS_sync);
        uint64_t t_cp_sync = t_cp + (now_ns() - t0);
        if (st != 0) state.SkipWithError("cp failed");

        clean_slate(dst_gen);
        g_slept_ns = g_synced_ns = 0;
        t0 = now_ns();
        FILE* in = fopen(s.src.c_str(), "rbe");
        bool ok = in && gen_file(dst_gen.c_str(), static_cast<uint32_t>(size), in);
        if (in) (void)fclose(in);
        uint64_t t_gen = now_ns() - t0;
        if (!ok) state.SkipWithError("gen_file failed");

        const double gen_flushed = static_cast<double>(t_gen - g_slept_ns) / 1e9;
        const double gen_copy = static_cast<double>(t_gen - g_slept_ns - g_synced_ns) / 1e9;
        state.SetIterationTime(gen_flushed);
        state.counters["gen_copy_ms"] = gen_copy * 1e3;
        state.counters["gen_sync_ms"] = static_cast<double>(g_synced_ns) / 1e6;
        state.counters["gen_pause_ms"] = static_cast<double>(g_slept_ns) / 1e6;
        state.counters["cp_ms"] = static_cast<double>(t_cp) / 1e6;
        state.counters["cp_sync_ms"] = static_cast<double>(t_cp_sync) / 1e6;
        record("gen_copy_" + key, gen_copy);
        record("gen_flushed_" + key, gen_flushed);
        record("cp_" + key, static_cast<double>(t_cp) / 1e9);
        record("cp_sync_" + key, static_cast<double>(t_cp_sync) / 1e9);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// 64 MiB and 1 GiB; the large one takes a few seconds per repetition.
BENCHMARK(BM_ArchiveCopy)
    ->Arg(64)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveCopy)
    ->Arg(1024)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Throughput ratio = cp's time / gen_file's time for the same bytes.
    for (const char* key : {"64MiB", "1024MiB"}) {
        double cp = median_of(std::string("cp_") + key);
        double gen = median_of(std::string("gen_copy_") + key);
        double cps = median_of(std::string("cp_sync_") + key);
        double genf = median_of(std::string("gen_flushed_") + key);
        if (cp <= 0 || gen <= 0) continue;
        printf(
            "\n%s (warm, medians): cp %.1f ms, gen_file copy %.1f ms; cp+sync %.1f ms, "
            "gen_file without its 200 ms pause %.1f ms\n",
            key, cp * 1e3, gen * 1e3, cps * 1e3, genf * 1e3);
        summary((std::string("copy_ratio_") + key).c_str(), cp / gen, "x_cp");
        summary((std::string("flushed_ratio_") + key).c_str(), cps / genf, "x_cp+sync");
    }
    return 0;
}
