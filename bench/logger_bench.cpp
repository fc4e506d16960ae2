// The logger: cost of one line to the log file (with its flush and its size
// check) against spdlog's file sinks flushing every line, same message, same
// run, same file system ($ZVK_BENCH_DIR, default /tmp).
//
// Ours is measured file-only (what spdlog does too) and as the service runs
// it, with the system log copy through liblog (no log daemon on this
// machine: liblog's write fails fast and is ignored, as on a camera whose
// daemon is down).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_util.h"
#include "log/log_wrapper.h"

using namespace zvk_bench;

namespace {

// A typical line of the service: the archive step's success message.
constexpr const char* kFile = "update_app/package.cpp";
constexpr int kLine = 171;
constexpr const char* kTag = "update_app";
constexpr const char* kStage = "/mnt/update/";

BenchDir& dir() {
    static BenchDir d;
    return d;
}

void report(benchmark::State& state, const char* name, uint64_t t0) {
    double per_line_ns =
        static_cast<double>(now_ns() - t0) / static_cast<double>(state.iterations());
    record(name, per_line_ns);
}

void BM_LogWrapperFileOnly(benchmark::State& state) {
    // Rotation far away: every line pays the size check but never rotates.
    LogWrapper logger(dir().path("ours"), "ua_log", true, false);
    uint64_t t0 = now_ns();
    for (auto _ : state) {
        logger.log(3, kTag, kFile, kLine, "[%s: %d] unzip vesk2_update.zip to [%s] success...",
                   kFile, kLine, kStage);
    }
    report(state, "ours_file", t0);
}
BENCHMARK(BM_LogWrapperFileOnly)->Iterations(20000)->Repetitions(7);

void BM_LogWrapperWithSystemLog(benchmark::State& state) {
    LogWrapper logger(dir().path("ours_logd"), "ua_log", true, true);
    uint64_t t0 = now_ns();
    for (auto _ : state) {
        logger.log(3, kTag, kFile, kLine, "[%s: %d] unzip vesk2_update.zip to [%s] success...",
                   kFile, kLine, kStage);
    }
    report(state, "ours_logd", t0);
}
BENCHMARK(BM_LogWrapperWithSystemLog)->Iterations(20000)->Repetitions(7);

// The floor under the logger's contract: per line exactly the two system
// calls the contract asks for, one write(2) of the whole line (the flush)
// and one stat(2) of the file's path (the size query), and nothing else: no
// clock, no formatting, no lock. The line has the length of the logger's.
void BM_FloorWriteAndStatPerLine(benchmark::State& state) {
    const std::string floor_dir = dir().path("floor");
    const std::string path = floor_dir + "/ua_log";
    (void)mkdir(floor_dir.c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot create the floor's file");
        return;
    }
    // The logger's line for the same call, with a fixed time of the same width.
    char line[512];
    int len = snprintf(line, sizeof(line),
                       "2026-12-16 09:47:27:123456 INFO  %s [%s:%d][%s: %d] unzip vesk2_update.zip "
                       "to [%s] success...\n",
                       kTag, kFile, kLine, kFile, kLine, kStage);
    state.counters["line_bytes"] = len;
    struct stat st;
    uint64_t t0 = now_ns();
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(len)));
        benchmark::DoNotOptimize(stat(path.c_str(), &st));
    }
    report(state, "floor", t0);
    (void)close(fd);
}
BENCHMARK(BM_FloorWriteAndStatPerLine)->Iterations(20000)->Repetitions(7);

// The same line layout as ours: time to the microsecond, level, tag, position.
void use_our_layout(spdlog::logger& l) {
    l.set_pattern("%Y-%m-%d %H:%M:%S:%f %l %n [%s:%#]%v");
    l.flush_on(spdlog::level::trace);
    l.set_level(spdlog::level::trace);
}

void BM_SpdlogBasicFileFlushEveryLine(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(dir().path("spd/basic.log"));
    spdlog::logger l("update_app", sink);
    use_our_layout(l);
    const spdlog::source_loc loc{kFile, kLine, ""};
    uint64_t t0 = now_ns();
    for (auto _ : state) {
        l.log(loc, spdlog::level::info, "[{}: {}] unzip vesk2_update.zip to [{}] success...", kFile,
              kLine, kStage);
    }
    report(state, "spdlog_basic", t0);
}
BENCHMARK(BM_SpdlogBasicFileFlushEveryLine)->Iterations(20000)->Repetitions(7);

// spdlog's closest match to our size rotation (it counts bytes itself
// instead of asking the file system).
void BM_SpdlogRotatingFileFlushEveryLine(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
        dir().path("spd/rotating.log"), 31457280, 1);
    spdlog::logger l("update_app", sink);
    use_our_layout(l);
    const spdlog::source_loc loc{kFile, kLine, ""};
    uint64_t t0 = now_ns();
    for (auto _ : state) {
        l.log(loc, spdlog::level::info, "[{}: {}] unzip vesk2_update.zip to [{}] success...", kFile,
              kLine, kStage);
    }
    report(state, "spdlog_rotating", t0);
}
BENCHMARK(BM_SpdlogRotatingFileFlushEveryLine)->Iterations(20000)->Repetitions(7);

// What the size check after every line costs by itself: the path query the
// logger makes, and the descriptor query it could make instead.
void BM_SizeQueryByPath(benchmark::State& state) {
    const std::string path = dir().path("ours/ua_log");
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(stat(path.c_str(), &st));
}
BENCHMARK(BM_SizeQueryByPath)->Repetitions(5);

void BM_SizeQueryByDescriptor(benchmark::State& state) {
    FILE* f = fopen(dir().path("ours/ua_log").c_str(), "re");
    if (f == nullptr) {
        state.SkipWithError("no log file");
        return;
    }
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(fstat(fileno(f), &st));
    (void)fclose(f);
}
BENCHMARK(BM_SizeQueryByDescriptor)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    double ours = median_of("ours_file");
    double ours_logd = median_of("ours_logd");
    double basic = median_of("spdlog_basic");
    double rotating = median_of("spdlog_rotating");
    double floor = median_of("floor");
    printf(
        "\nper line (medians of the repetitions): ours %.0f ns (with system log %.0f ns), "
        "spdlog basic %.0f ns, spdlog rotating %.0f ns, floor (one write, one stat) %.0f ns\n",
        ours, ours_logd, basic, rotating, floor);
    summary("log_line_ours_ns", ours, "ns");
    summary("log_line_ours_with_syslog_ns", ours_logd, "ns");
    summary("log_line_spdlog_basic_ns", basic, "ns");
    summary("log_line_spdlog_rotating_ns", rotating, "ns");
    summary("log_line_floor_ns", floor, "ns");
    if (basic > 0) summary("log_line_ratio_vs_spdlog_basic", ours / basic, "x");
    if (floor > 0) summary("log_line_ratio_vs_floor", ours / floor, "x");
    return 0;
}
