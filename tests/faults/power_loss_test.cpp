// The version record under sudden death: the service runs under strace in
// the device sandbox and is killed (SIGKILL, injected at the entry of one
// system call) at every call it makes on the record's paths, one run per
// kill point. After each, "/home/nvidia/zorvik/etc/.sys_ver" must hold the
// old text or the new one, never anything else.
//
// Process death is not a power cut: the page cache survives a SIGKILL. So
// this proves that no moment of the write sequence exposes a partial or
// empty record through the file system's namespace; that the data would
// also survive a cut rests on the order of the calls (data synced before
// the rename, the directory synced after it), which the traced sequence is
// checked for as well.

#include <gtest/gtest.h>

#include <future>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fault_camera.h"

namespace faults {
namespace {

using namespace zvk::test;

const char kTrace[] = "/run/sim/records/record.trace";
const char kTracerStatus[] = "/run/sim/records/tracer.status";
const char kTmpRecord[] = "/home/nvidia/zorvik/etc/.sys_tmp_ver";
const char kRecordPath[] = "/home/nvidia/zorvik/etc/.sys_ver";
const char kRecordDir[] = "/home/nvidia/zorvik/etc";

// Runs in parallel: the service mostly sleeps (battery samples, screens).
constexpr size_t kParallelRuns = 3;

struct Syscall {
    std::string name;  // "openat"
    // The call as strace shows it, without its result: "openat(AT_FDCWD,
    // \"...\", ...)". A call killed on entry shows only its input arguments.
    std::string call;

    bool Same(const Syscall& killed) const {
        return name == killed.name && call.compare(0, killed.call.size(), killed.call) == 0;
    }
};

// strace -y shows a descriptor as "9</path>"; which number the service got
// depends on what else it has open, the path is what matters.
std::string WithoutFdNumbers(const std::string& call) {
    std::string out;
    size_t digits_from = std::string::npos;
    for (size_t i = 0; i < call.size(); ++i) {
        const char c = call[i];
        if (c >= '0' && c <= '9') {
            if (digits_from == std::string::npos) digits_from = out.size();
        } else if (c == '<' && digits_from != std::string::npos) {
            out.erase(digits_from);
            digits_from = std::string::npos;
        } else {
            digits_from = std::string::npos;
        }
        out += c;
    }
    return out;
}

// The system calls of a trace, in order; signal and exit lines skipped.
std::vector<Syscall> ParseTrace(const std::string& text) {
    std::vector<Syscall> calls;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t paren = line.find('(');
        if (line.empty() || line[0] == '-' || line[0] == '+' || paren == std::string::npos)
            continue;
        std::string call = line.substr(0, line.rfind(" = "));
        size_t unfinished = call.find(" <unfinished ...>");
        if (unfinished != std::string::npos) call.erase(unfinished);
        while (!call.empty() && call.back() == ' ') call.pop_back();
        calls.push_back({line.substr(0, paren), WithoutFdNumbers(call)});
    }
    return calls;
}

// Traces the service's calls on the record's paths; `inject` adds a strace
// tampering expression.
std::vector<std::string> Tracer(const std::string& inject) {
    std::string cmd = std::string("strace -y -o ") + kTrace + " -P " + kTmpRecord + " -P " +
                      kRecordPath + " -P " + kRecordDir;
    if (!inject.empty()) cmd += " -e inject=" + inject;
    cmd += std::string(" \"$@\"; echo $? > ") + kTracerStatus;
    return {"/bin/sh", "-c", cmd, "tracer"};
}

std::unique_ptr<Device> RecordWritingDevice(const std::string& inject) {
    auto d = std::make_unique<Device>();
    // The smallest update that succeeds, from a tree in place; a stale
    // temporary record from an earlier death makes the sequence complete.
    d->style = Device::kNewStyle;
    d->BillList("[data@/data]\nlut\n");
    d->StageFile("home/nvidia/zorvik/etc/.sys_tmp_ver", "STALE");
    d->wrapper = Tracer(inject);
    return d;
}

struct KillPoint {
    Syscall at;
    int nth;  // invocation of that system call among the traced ones
    std::string record;
    std::vector<Syscall> trace;
    std::string run_dir;
    int exit_code = -1;
};

TEST(PowerLoss, VersionRecordIsOldOrNewAtEveryKillPoint) {
    ASSERT_FALSE(InsideSandbox()) << "this test starts its own sandboxes from the host";

    // 1. The sequence itself, from a run that completes.
    Outcome full = RecordWritingDevice("")->Run();
    ASSERT_EQ(full.run.exit_code, 0) << full.run.err << "\nrun " << full.run.run_dir;
    ASSERT_EQ(ReadFileOr(full.Root(kVersionRecord)), kNewVersion) << "run " << full.run.run_dir;
    const std::vector<Syscall> sequence =
        ParseTrace(ReadFileOr(full.run.Run("records/record.trace")));
    ASSERT_GE(sequence.size(), 4u)
        << "too few calls on the record traced; run " << full.run.run_dir;

    // Durability across a real power cut rests on this order. (Which
    // rename and sync calls libc uses depends on the architecture.)
    auto first = [&](std::initializer_list<const char*> names, size_t from) {
        for (size_t i = from; i < sequence.size(); ++i)
            for (const char* name : names)
                if (sequence[i].name == name) return static_cast<int>(i);
        return -1;
    };
    const auto kRenames = {"rename", "renameat", "renameat2"};
    const auto kSyncs = {"fsync", "fdatasync"};
    const int rename_at = first(kRenames, 0);
    EXPECT_GE(rename_at, 0) << "the record is not put in place by a rename";
    if (rename_at >= 0) {
        const int data_sync = first(kSyncs, 0);
        EXPECT_GE(data_sync, 0) << "the new record's data is never synced";
        EXPECT_LT(data_sync, rename_at) << "the data is synced only after the rename";
        EXPECT_GT(first(kSyncs, static_cast<size_t>(rename_at)), rename_at)
            << "the directory is not synced after the rename";
    }

    // 2. One run per call of the sequence, killed on entering it.
    std::vector<KillPoint> points;
    std::map<std::string, int> seen;
    for (const Syscall& s : sequence) points.push_back({s, ++seen[s.name], "", {}, "", -1});

    for (size_t start = 0; start < points.size(); start += kParallelRuns) {
        std::vector<std::future<void>> runs;
        std::vector<std::unique_ptr<Device>> devices;
        for (size_t i = start; i < points.size() && i < start + kParallelRuns; ++i) {
            KillPoint* p = &points[i];
            devices.push_back(
                RecordWritingDevice(p->at.name + ":signal=KILL:when=" + std::to_string(p->nth)));
            Device* d = devices.back().get();
            runs.push_back(std::async(std::launch::async, [p, d] {
                Outcome o = d->Run();
                p->run_dir = o.run.run_dir;
                p->exit_code = o.run.exit_code;
                p->record = ReadFileOr(o.Root(kVersionRecord), "<no record>");
                p->trace = ParseTrace(ReadFileOr(o.run.Run("records/record.trace")));
            }));
        }
        for (auto& r : runs) r.get();
    }

    int intact = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const KillPoint& p = points[i];
        SCOPED_TRACE("kill point " + std::to_string(i + 1) + ": before " + p.at.call + "; run " +
                     p.run_dir);
        // The run was killed where intended: the last call it entered is
        // the chosen one.
        ASSERT_FALSE(p.trace.empty()) << "nothing traced";
        EXPECT_TRUE(p.at.Same(p.trace.back())) << "killed elsewhere: " << p.trace.back().call;
        EXPECT_EQ(p.trace.size(), i + 1);
        const bool ok = p.record == kOldVersion || p.record == kNewVersion;
        EXPECT_TRUE(ok) << "record holds \"" << p.record << "\"";
        intact += ok;
        std::cout << "kill point " << i + 1 << " before " << p.at.call << ": record \"" << p.record
                  << "\"\n";
    }
    std::cout << "kill points tried: " << points.size() << ", records intact: " << intact
              << std::endl;
    RecordProperty("kill_points", static_cast<int>(points.size()));
    RecordProperty("records_intact", intact);
    // The first kill points leave the old record, the last ones the new.
    EXPECT_EQ(points.front().record, kOldVersion);
    EXPECT_EQ(points.back().record, kNewVersion) << "the last call is after the rename";
}

// The sections are copied by cp, which does not sync; the record's own
// fsync orders only its own data. Everything installed must be on the
// medium before the record naming the new version is created.
TEST(PowerLoss, InstalledFilesAreSyncedBeforeTheRecordIsWritten) {
    ASSERT_FALSE(InsideSandbox()) << "this test starts its own sandboxes from the host";
    auto d = RecordWritingDevice("");
    // The service's own calls only (no -f): the copies run in children.
    // This run ends normally, and in a sanitizer build LeakSanitizer's exit
    // check cannot work under ptrace: it is switched off for this run.
    d->wrapper = {"/bin/sh", "-c",
                  std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                              "strace -o ") +
                      kTrace + " -e trace=sync,open,openat \"$@\"",
                  "tracer"};
    Outcome o = d->Run();
    ASSERT_EQ(o.run.exit_code, 0) << o.run.err << "\nrun " << o.run.run_dir;
    const std::vector<Syscall> calls = ParseTrace(ReadFileOr(o.run.Run("records/record.trace")));
    int create_at = -1;
    int last_sync_before = -1;
    for (size_t i = 0; i < calls.size() && create_at < 0; ++i) {
        if (calls[i].name == "sync") last_sync_before = static_cast<int>(i);
        if (calls[i].call.find(kTmpRecord) != std::string::npos &&
            calls[i].call.find("O_CREAT") != std::string::npos)
            create_at = static_cast<int>(i);
    }
    ASSERT_GE(create_at, 0) << "the temporary record is never created; run " << o.run.run_dir;
    EXPECT_GE(last_sync_before, 0)
        << "nothing is synced before the record is created; run " << o.run.run_dir;
}

}  // namespace
}  // namespace faults
