// Benchmarks that need the camera's paths, run inside the device sandbox
// (scripts/bench.sh starts it: sim/sandbox --no-propertyd -- sandbox_bench):
//
// - Property lookup in an area of 200 properties. The client maps only
//   "/run/.__properties__", so this binary writes that file itself with the
//   property service's area writer (no propertyd in this sandbox).
// - The status panel on devsim: transfers and time of a full-screen flush
//   and of one text line, counted from devsim's transfer record.
//
// Refuses to run anywhere but inside the sandbox: it writes /run and
// drives /dev/i2c-2 and GPIO 259.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench_util.h"
#include "hw/oled_module.h"
#include "prop_area_writer.h"
#include "system_properties.h"
#include "util/icon_ascii.h"

using namespace zvk_bench;

namespace {

constexpr int kProps = 200;

// 196 fillers of one length, then the service's own keys: a lookup of those
// walks the whole toc, and every filler of the same length costs a compare.
zvk::PropList area_props() {
    zvk::PropList props;
    for (int i = 0; i < kProps - 4; ++i) {
        char name[32];
        (void)snprintf(name, sizeof(name), "persist.zvk.cam.p%03d", i);  // 20 characters
        props.emplace_back(name, "value");
    }
    props.emplace_back("sys.log_max_size", "30");
    props.emplace_back("sys.skip_bat_check", "false");
    props.emplace_back("update_image_path", "/data/update");
    props.emplace_back("sys.update_dir0000xx", "/mnt/update");  // 20 characters, last entry
    return props;
}

void BM_PropertyFind(benchmark::State& state, const char* name, bool expect_found) {
    for (auto _ : state) {
        const prop_info* pi = __system_property_find(name);
        benchmark::DoNotOptimize(pi);
        if ((pi != nullptr) != expect_found) state.SkipWithError("unexpected lookup result");
    }
}
BENCHMARK_CAPTURE(BM_PropertyFind, first_entry, "persist.zvk.cam.p000", true)->Repetitions(5);
BENCHMARK_CAPTURE(BM_PropertyFind, last_entry_same_length_as_196, "sys.update_dir0000xx", true)
    ->Repetitions(5);
BENCHMARK_CAPTURE(BM_PropertyFind, service_key_sys_log_max_size, "sys.log_max_size", true)
    ->Repetitions(5);
BENCHMARK_CAPTURE(BM_PropertyFind, missing_same_length_as_196, "persist.zvk.cam.x999", false)
    ->Repetitions(5);

// property_get adds its "prop: ... exist" line on standard output; that
// goes to /dev/null while timing (the benchmark's own report is on stdout).
void BM_PropertyGet(benchmark::State& state) {
    (void)fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE* devnull = fopen("/dev/null", "we");
    if (saved < 0 || devnull == nullptr) {
        state.SkipWithError("cannot redirect stdout");
        return;
    }
    (void)dup2(fileno(devnull), STDOUT_FILENO);
    for (auto _ : state) benchmark::DoNotOptimize(property_get("sys.log_max_size"));
    (void)fflush(stdout);
    (void)dup2(saved, STDOUT_FILENO);
    (void)close(saved);
    (void)fclose(devnull);
}
BENCHMARK(BM_PropertyGet)->Repetitions(5);

// ---- The panel on devsim ----------------------------------------------------

size_t panel_transfers() {
    std::ifstream in("/run/devsim/transfers.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(" i2c-2 0x3c ") != std::string::npos) ++n;
    return n;
}

oled_module& panel() {
    static std::unique_ptr<oled_module> p;
    if (!p) {
        size_t before = panel_transfers();
        p = std::make_unique<oled_module>();
        record("transfers_init", static_cast<double>(panel_transfers() - before));
    }
    return *p;
}

template <typename Draw>
void measure_panel(benchmark::State& state, const char* key, Draw draw) {
    oled_module& p = panel();
    size_t before = panel_transfers();
    int64_t calls = 0;
    for (auto _ : state) {
        draw(p);
        ++calls;
    }
    size_t n = panel_transfers() - before;
    double per_call = calls ? static_cast<double>(n) / static_cast<double>(calls) : 0;
    state.counters["transfers"] = per_call;
    record(key, per_call);
}

void BM_PanelFullScreenPicture(benchmark::State& state) {
    measure_panel(state, "transfers_full_screen",
                  [](oled_module& p) { p.disp_icon(ICON_UPDATE_SUC128_64); });
}
BENCHMARK(BM_PanelFullScreenPicture)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void BM_PanelClearWholeScreen(benchmark::State& state) {
    measure_panel(state, "transfers_clear", [](oled_module& p) { p.clear_area(0, 0); });
}
BENCHMARK(BM_PanelClearWholeScreen)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void BM_PanelTextLine(benchmark::State& state) {
    const u8 y = static_cast<u8>(state.range(0));
    measure_panel(
        state, y % 8 ? "transfers_text_line_unaligned" : "transfers_text_line_aligned",
        [y](oled_module& p) { p.ssd1306_disp_16_str_fill("Updatingfirmware", 0, y, false); });
}
BENCHMARK(BM_PanelTextLine)
    ->Arg(16)
    ->Arg(20)
    ->ArgName("y")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    if (!inside_sandbox()) {
        fprintf(stderr, "sandbox_bench: runs only inside the device sandbox (sim/sandbox)\n");
        return 99;
    }
    std::string err;
    if (!zvk::prop_area_write_file(PROP_FILENAME, area_props(), &err)) {
        fprintf(stderr, "sandbox_bench: %s\n", err.c_str());
        return 2;
    }
    if (__system_properties_init() != 0) {
        fprintf(stderr, "sandbox_bench: cannot map %s\n", PROP_FILENAME);
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    summary("panel_transfers_init", median_of("transfers_init"), "transfers");
    summary("panel_transfers_full_screen_picture", median_of("transfers_full_screen"), "transfers");
    summary("panel_transfers_clear_screen", median_of("transfers_clear"), "transfers");
    summary("panel_transfers_text_line_aligned", median_of("transfers_text_line_aligned"),
            "transfers");
    summary("panel_transfers_text_line_unaligned", median_of("transfers_text_line_unaligned"),
            "transfers");
    return 0;
}
