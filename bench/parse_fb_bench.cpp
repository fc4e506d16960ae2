// Bill-list parsing (10,000 entries) and the frame-buffer work of one text
// line, on the host: neither needs the camera's paths.
//
// The parser logs every section and entry. It is measured without a logger
// (the parsing alone) and with the file logger as the service runs it
// (file only; the line cost itself is logger_bench's subject).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench_util.h"
#include "bill_list.h"
#include "hw/oled_module.h"
#include "log/log_wrapper.h"
#include "util/font_ascii.h"

using namespace zvk_bench;

namespace {

constexpr int kEntries = 10000;
constexpr int kSections = 5;

BenchDir& dir() {
    static BenchDir d;
    return d;
}

// Five sections of 2,000 entries each, with the comments, blank lines and
// CR-LF endings that real lists carry.
const std::string& bill_list_path() {
    static std::string path;
    if (!path.empty()) return path;
    path = dir().path("bill.list");
    FILE* f = fopen(path.c_str(), "we");
    if (!f) exit(2);
    const char* names[kSections] = {"firmware", "bin", "lib", "cfg", "data"};
    const char* dests[kSections] = {"/home/nvidia/zorvik/firmware", "/usr/local/bin",
                                    "/usr/local/lib", "/home/nvidia/zorvik/etc", "/data"};
    fprintf(f, "# generated: %d entries in %d sections\n", kEntries, kSections);
    for (int s = 0; s < kSections; ++s) {
        fprintf(f, "\n[%s@%s]\r\n", names[s], dests[s]);
        for (int i = 0; i < kEntries / kSections; ++i)
            fprintf(f, "%s_entry_%05d.bin%s\n", names[s], i, i % 2 ? "\r" : "");
    }
    (void)fclose(f);
    return path;
}

size_t parse_once(benchmark::State& state) {
    section_list sections;
    if (parse_sections(sections, bill_list_path().c_str()) != 0) state.SkipWithError("parse");
    size_t n = 0;
    for (const auto& s : sections) n += s->mContents.size();
    if (n != static_cast<size_t>(kEntries)) state.SkipWithError("wrong entry count");
    return n;
}

void BM_BillList10000Entries(benchmark::State& state) {
    LogWrapper::mLogger.reset();
    for (auto _ : state) benchmark::DoNotOptimize(parse_once(state));
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_BillList10000Entries)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_BillList10000EntriesLogged(benchmark::State& state) {
    LogWrapper::mLogger = std::make_shared<LogWrapper>(dir().path("log"), "ua_log", true, false);
    for (auto _ : state) benchmark::DoNotOptimize(parse_once(state));
    LogWrapper::mLogger.reset();
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_BillList10000EntriesLogged)->Unit(benchmark::kMillisecond)->Repetitions(5);

// One full-width line of the 16-row font, the way the driver merges it into
// the frame buffer: aligned to a page (two whole bands per column) and
// unaligned (each column merged across three pages).
void draw_line(u8* buf, u8 y) {
    static const char kText[] = "Updatingfirmware";  // 16 letters, about 128 columns
    const _page_info_ info = oled_fb::page_info_convert(y, char_h);
    unsigned col = 0;
    for (const char* p = kText; *p; ++p) {
        const CHAR_INFO& g = *p >= 'a' ? gArrySmallAlpha[*p - 'a'] : gArryBigAlpha[*p - 'A'];
        if (col + g.char_w > OLED_W) break;
        for (u8 j = 0; j < g.char_w; ++j) {
            const uint64_t mid = g.pucChar[j] | (uint64_t{g.pucChar[g.char_w + j]} << 8);
            oled_fb::set_buf_by_page_info(buf, static_cast<u8>(col + j), mid, info);
        }
        col += g.char_w;
    }
}

void BM_TextLineFrameBuffer(benchmark::State& state) {
    u8 buf[OLED_BUF_SIZE] = {0};
    const u8 y = static_cast<u8>(state.range(0));
    for (auto _ : state) {
        draw_line(buf, y);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TextLineFrameBuffer)->Arg(16)->Arg(20)->ArgName("y")->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
