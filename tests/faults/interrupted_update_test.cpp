// An update interrupted anywhere, and the next start. The whole update of
// examples/ (old-style package) runs in the device sandbox under power_cut,
// which cuts the power at one kill point: every process in the sandbox gets
// SIGKILL at once while the one that met the point is held there. Then the
// service starts again on the same device root, in a fresh sandbox with a
// fresh property service and panel, as the next boot would, and finishes.
// The device root it leaves is compared with that of an uninterrupted run:
// every installed file and directory with its mode and content, the version
// record and its copy, /etc/fstab, the swap file; and the reboot request.
//
// Process death is not all of a power cut: the page cache survives a
// SIGKILL. What these runs show is what the next start makes of every state
// the device's files can be left in between two system calls.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fault_camera.h"
#include "mkupdate.h"

namespace faults {
namespace {

using namespace zvk::test;

const char kReport[] = "/run/sim/records/power-cut.txt";
constexpr int kCutExit = 86;  // power_cut's status after a cut
// Interrupted and restarted runs going on at once: they mostly sleep (the
// battery samples, the screens' pauses, the countdown).
constexpr size_t kParallelPoints = 8;

struct KillPoint {
    const char* name;
    const char* interrupts;  // what the cut lands in, for the table
    const char* spec;        // power_cut's SPEC
    long nth;                // which match; negative: counted from the last one
    // Where the final root may differ, and why; empty: nowhere.
    const char* differs_at;
};

const char kSwapFile[] = "swap/sfile";

// Spread over the whole run, in its order.
const KillPoint kPoints[] = {
    // Extraction.
    {"PackageOpen", "the service opens the package",
     "calls=openat prog=update_app under=/data/update/Zorvik_Halvo_Update.bin", 1, ""},
    {"StagingDirectoryMade", "the staging directory /mnt/update is made",
     "calls=mkdir,mkdirat prog=update_app under=/mnt/update", 1, ""},
    {"ArchiveCopyCreated", "the archive copy halvo_update.zip is created",
     "calls=openat prog=update_app under=/mnt/update/halvo_update.zip", 1, ""},
    {"ArchiveCopyEmpty", "the archive copy exists, nothing written yet",
     "calls=write prog=update_app under=/mnt/update/halvo_update.zip", 1, ""},
    {"ArchiveCopySync", "the archive copy written, before its sync", "calls=sync prog=update_app",
     1, ""},
    {"UnzipStarts", "unzip starts", "exec=unzip", 1, ""},
    {"UnzipFirstFile", "unzip opens its first file in the tree",
     "calls=openat prog=unzip under=/mnt/update/halvo_update/", 1, ""},
    {"UnzipMidTree", "unzip writes its fifth file",
     "calls=write prog=unzip under=/mnt/update/halvo_update/", 5, ""},
    {"UnzipLastFile", "unzip writes its last file",
     "calls=write prog=unzip under=/mnt/update/halvo_update/", -1, ""},
    // Sections: firmware, then the upgrade tool.
    {"FirmwareSectionStarts", "cp of the firmware ROM starts (no section installed)",
     "exec=cp path=/firmware/sys_dsp_rom.devfw", 1, ""},
    {"FirmwareRomEmpty", "the ROM created, not written",
     "calls=write,copy_file_range prog=cp under=/home/nvidia/zorvik/firmware/sys_dsp_rom.devfw", 1,
     ""},
    {"FirmwareBetweenEntries", "chmod +x after the ROM, before version.txt", "exec=chmod", 1, ""},
    {"FirmwareVersionTruncated", "the device's old version.txt truncated, not rewritten",
     "calls=write,copy_file_range prog=cp under=/home/nvidia/zorvik/firmware/version.txt", 1, ""},
    {"FirmwareVersionNotPreserved", "version.txt written, its times and mode not yet copied",
     "calls=utimensat,fchmod,fchown,fsetxattr prog=cp "
     "under=/home/nvidia/zorvik/firmware/version.txt",
     1, ""},
    {"UpgradeToolStarts", "the upgrade tool starts", "exec=upgrade", 1, ""},
    {"UpgradeToolMidRun", "the upgrade tool's progress output",
     "calls=write prog=upgrade under=/dev/pts", 3, ""},
    {"UpgradeToolLastWrite", "the upgrade tool's last write", "calls=write prog=upgrade", -1, ""},
    // The other sections, between and inside them.
    {"BinSectionStarts", "between firmware and bin", "exec=cp path=/bin/zvk_capture", 1, ""},
    {"BinFileEmpty", "zvk_capture created, not written",
     "calls=write,copy_file_range prog=cp under=/usr/local/bin/zvk_capture", 1, ""},
    {"BinBetweenEntries", "between bin's two entries", "exec=cp path=/bin/zvk_stream", 1, ""},
    {"LibSectionStarts", "between bin and lib", "exec=cp path=/lib/libzvk_isp.so.1", 1, ""},
    {"LibFileEmpty", "libzvk_isp.so.1 created, not written",
     "calls=write,copy_file_range prog=cp under=/usr/local/lib/libzvk_isp.so.1", 1, ""},
    {"CfgSectionStarts", "between lib and cfg", "exec=cp path=/cfg/sensor.json", 1, ""},
    {"CfgBetweenEntries", "between cfg's two entries", "exec=cp path=/cfg/network.conf", 1, ""},
    {"CfgFileEmpty", "network.conf created, not written",
     "calls=write,copy_file_range prog=cp under=/home/nvidia/zorvik/etc/network.conf", 1, ""},
    {"DataSectionStarts", "between cfg and data", "exec=cp path=/data/lut", 1, ""},
    {"DataDirectoryMade", "data's lut directory is made",
     "calls=mkdir,mkdirat prog=cp under=/data/lut", 1, ""},
    {"DataSecondFile", "data's second file is created", "calls=openat prog=cp under=/data/lut/", 2,
     ""},
    // Post-update actions.
    {"SwapFileOpened", "dd's output file is opened (the swap file does not exist yet)",
     "calls=openat prog=dd under=/swap/sfile", 1, ""},
    {"SwapFileEmpty", "the swap file exists, nothing written",
     "calls=write prog=head under=/swap/sfile", 1, kSwapFile},
    {"SwapFileHalfWritten", "the swap file half written", "calls=write prog=head under=/swap/sfile",
     4, kSwapFile},
    {"MkswapStarts", "mkswap starts", "exec=mkswap", 1, ""},
    {"SwaponStarts", "swapon starts", "exec=swapon", 1, ""},
    {"FstabTruncated", "/etc/fstab truncated by cp, not rewritten",
     "calls=write,copy_file_range prog=cp under=/etc/fstab", 1, ""},
    // The outcome: staging tree, version record and its copy, reboot.
    {"StagingRemovalStarts", "rm -rf /mnt/update starts", "exec=rm path=/mnt/update", 1, ""},
    {"StagingHalfRemoved", "rm has removed part of the staging tree",
     "calls=unlinkat,unlink,rmdir prog=rm under=/mnt/update", 6, ""},
    {"RecordTemporaryCreated", "the temporary version record is created",
     "calls=openat prog=update_app under=/home/nvidia/zorvik/etc/.sys_tmp_ver", 1, ""},
    {"RecordTemporaryUnsynced", "the temporary record written, before its fsync",
     "calls=fsync prog=update_app under=/home/nvidia/zorvik/etc/.sys_tmp_ver", 1, ""},
    {"RecordRename", "the rename onto the record",
     "calls=rename,renameat,renameat2 prog=update_app under=/home/nvidia/zorvik/etc/.sys_tmp_ver",
     1, ""},
    {"RecordDirectorySync", "the record in place, its directory not synced",
     "calls=fsync prog=update_app under=/home/nvidia/zorvik/etc", -1, ""},
    {"RecordCopyEmpty", "/data/vesk_version created by cp, not written",
     "calls=write,copy_file_range prog=cp under=/data/vesk_version", 1, ""},
    {"RecordCopyMode", "chmod 766 of the copy starts", "exec=chmod path=/data/vesk_version", 1, ""},
    {"DisplayOff", "the countdown over, the display being switched off",
     "calls=write prog=update_app under=/dev/i2c-2", -1, ""},
    {"RebootStarts", "reboot starts", "exec=reboot", 1, ""},
};

std::string PowerCut() { return BuildDir() + "/tests/faults/power_cut"; }

std::unique_ptr<Device> ExamplesUpdate(const std::string& package) {
    auto d = std::make_unique<Device>();
    d->package = package;
    // The device's own copy of the firmware version, as on examples/device,
    // so that the firmware section rewrites an existing file.
    d->StageFile(
        "home/nvidia/zorvik/firmware/version.txt",
        ReadFileOr(SourceDir() + "/examples/device/home/nvidia/zorvik/firmware/version.txt"));
    return d;
}

int Reboots(const Outcome& o) { return o.Calls("reboot"); }

struct PointRun {
    const KillPoint* point = nullptr;
    long nth = 0;            // resolved
    std::string cut_report;  // power_cut's report of the interrupted run
    int cut_exit = -1;
    int restart_exit = -1;
    int reboots = -1;  // in both runs together
    std::vector<std::string> differences;
    Outcome restart;
    std::string run_dir;
};

// The number of matches of every point's SPEC in a complete run.
std::vector<long> Counts(const std::string& report) {
    std::vector<long> counts;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("count ", 0) != 0) continue;
        counts.push_back(atol(line.c_str() + 6));
    }
    return counts;
}

void RunPoint(PointRun* r, const std::string& package, const RootState& expected) {
    auto device = ExamplesUpdate(package);
    device->wrapper = {
        PowerCut(), "--report", kReport, "--at", r->point->spec, "--nth", std::to_string(r->nth),
        "--"};
    Outcome cut = device->Run();
    r->run_dir = cut.run.run_dir;
    r->cut_exit = cut.run.exit_code;
    r->cut_report = ReadFileOr(cut.run.Run("records/power-cut.txt"));
    if (r->cut_exit != kCutExit) return;

    // The next boot: the panel starts dark again, so the interrupted run's
    // frames go aside.
    std::error_code ec;
    std::filesystem::rename(cut.run.Run("devsim"), cut.run.Run("devsim-cut"), ec);
    device->wrapper.clear();
    r->restart = device->RunAgain(cut.run.run_dir);
    r->restart_exit = r->restart.run.exit_code;
    r->reboots = Reboots(r->restart);
    r->differences = Differences(expected, InstalledState(r->restart.Root()));
}

TEST(InterruptedUpdate, NextStartEndsAsAnUninterruptedRunAtEveryKillPoint) {
    ASSERT_FALSE(InsideSandbox()) << "this test starts its own sandboxes from the host";
    ASSERT_TRUE(FileExists(PowerCut())) << PowerCut() << " not built";
    const size_t n = sizeof(kPoints) / sizeof(kPoints[0]);
    ASSERT_GE(n, 30u);

    // 1. The uninterrupted run, whose device root every restart must end
    //    with; beside it the same run under power_cut counting every
    //    point's matches. (The traced run's own exit status is not used:
    //    under AddressSanitizer the leak check at exit cannot work in a
    //    traced process and turns it into 1.) One package for every run:
    //    the same bytes in place at every start.
    TempDir packages("interrupted-pkg");
    const std::string package = packages.Path("Zorvik_Halvo_Update.bin");
    std::string err;
    ASSERT_TRUE(mkupdate::write_package(SourceDir() + "/examples", package, {}, &err)) << err;
    auto counting = ExamplesUpdate(package);
    counting->wrapper = {PowerCut(), "--report", kReport};
    for (const KillPoint& p : kPoints)
        counting->wrapper.insert(counting->wrapper.end(), {"--count", p.spec});
    counting->wrapper.push_back("--");
    auto counted = std::async(std::launch::async, [&] { return counting->Run(); });
    const Outcome full = ExamplesUpdate(package)->Run();
    const Outcome count_run = counted.get();
    ASSERT_EQ(full.run.exit_code, 0) << full.run.err << "\nrun " << full.run.run_dir;
    ASSERT_EQ(ReadFileOr(full.Root(kVersionRecord)), kNewVersion) << "run " << full.run.run_dir;
    ASSERT_EQ(Reboots(full), 1);
    const RootState expected = InstalledState(full.Root());
    const std::string count_report = ReadFileOr(count_run.run.Run("records/power-cut.txt"));
    const std::vector<long> counts = Counts(count_report);
    ASSERT_EQ(counts.size(), n) << count_report << "\nrun " << count_run.run.run_dir;
    EXPECT_EQ(Differences(expected, InstalledState(count_run.Root())), std::vector<std::string>{})
        << "the traced run ended differently; run " << count_run.run.run_dir;

    std::vector<PointRun> runs(n);
    for (size_t i = 0; i < n; ++i) {
        runs[i].point = &kPoints[i];
        const long nth = kPoints[i].nth;
        runs[i].nth = nth > 0 ? nth : counts[i] + 1 + nth;
        ASSERT_GE(runs[i].nth, 1) << kPoints[i].name << ": " << counts[i] << " matches of "
                                  << kPoints[i].spec << "\nrun " << count_run.run.run_dir;
        ASSERT_LE(runs[i].nth, counts[i])
            << kPoints[i].name << ": only " << counts[i] << " matches of " << kPoints[i].spec
            << "\nrun " << count_run.run.run_dir;
    }

    // 2. Each point: cut, restart, compare. Several at once.
    for (size_t start = 0; start < n; start += kParallelPoints) {
        std::vector<std::future<void>> going;
        for (size_t i = start; i < n && i < start + kParallelPoints; ++i)
            going.push_back(std::async(std::launch::async, RunPoint, &runs[i], std::cref(package),
                                       std::cref(expected)));
        for (auto& g : going) g.get();
    }

    // 3. The verdict per point.
    int identical = 0;
    std::ostringstream table;
    for (const PointRun& r : runs) {
        SCOPED_TRACE(std::string(r.point->name) + " (" + r.point->spec + ", match " +
                     std::to_string(r.nth) + "); run " + r.run_dir);
        if (r.cut_exit != kCutExit) {
            ADD_FAILURE() << "the power was not cut there (exit " << r.cut_exit << "):\n"
                          << r.cut_report;
            table << r.point->name << " | " << r.point->interrupts << " | not cut\n";
            continue;
        }
        EXPECT_EQ(r.restart_exit, 0) << "the next start did not finish the update";
        EXPECT_EQ(r.reboots, 1) << "reboot requests over both starts";
        ExpectPanel(r.restart, Screen::kSuccess, 0);
        std::string where;
        for (const std::string& d : r.differences) where += (where.empty() ? "" : "; ") + d;
        if (r.differences.empty()) ++identical;
        // A difference is allowed only where the design leaves one, and
        // there it must show.
        const std::string allowed = r.point->differs_at;
        if (allowed.empty()) {
            EXPECT_TRUE(r.differences.empty()) << "the final root differs: " << where;
        } else {
            EXPECT_TRUE(r.differences.size() == 1 && r.differences[0].rfind(allowed + ":", 0) == 0)
                << "expected a difference at " << allowed << " only: " << where;
        }
        table << r.point->name << " | " << r.point->interrupts << " | "
              << (r.differences.empty() ? "identical" : where) << "\n";
    }
    std::cout << table.str() << identical << " of " << n << " kill points end identical"
              << std::endl;
    RecordProperty("kill_points", static_cast<int>(n));
    RecordProperty("identical", identical);
}

// A new-style directory holds the update only in /mnt/update, which the
// outcome handling removes before it writes the version record. Cut between
// the two, the next start finds no bill list: failure 22 and a reboot, with
// the new files installed under the old version record.
TEST(InterruptedUpdate, NewStyleTreeGoneBeforeTheRecordLeavesTheOldRecord) {
    ASSERT_FALSE(InsideSandbox()) << "this test starts its own sandboxes from the host";
    Device device;
    device.style = Device::kNewStyle;
    device.wrapper = {PowerCut(),
                      "--report",
                      kReport,
                      "--at",
                      "calls=openat prog=update_app under=/home/nvidia/zorvik/etc/.sys_tmp_ver",
                      "--nth",
                      "1",
                      "--"};
    const Outcome cut = device.Run();
    SCOPED_TRACE("run " + cut.run.run_dir);
    ASSERT_EQ(cut.run.exit_code, kCutExit) << ReadFileOr(cut.run.Run("records/power-cut.txt"));
    EXPECT_FALSE(FileExists(cut.Root("mnt/update")));

    std::error_code ec;
    std::filesystem::rename(cut.run.Run("devsim"), cut.run.Run("devsim-cut"), ec);
    device.wrapper.clear();
    const Outcome restart = device.RunAgain(cut.run.run_dir);
    EXPECT_EQ(restart.run.exit_code, 22) << restart.run.err;
    EXPECT_TRUE(restart.log.Has("bill.list not exist, check failed..."));
    ExpectPanel(restart, Screen::kError, 22);
    EXPECT_EQ(Reboots(restart), 1);
    EXPECT_EQ(ReadFileOr(restart.Root(kVersionRecord)), kOldVersion);
    EXPECT_FALSE(FileExists(restart.Root("data/vesk_version")));
    EXPECT_EQ(ReadFileOr(restart.Root("usr/local/bin/zvk_capture")),
              ReadFileOr(SourceDir() + "/examples/halvo_update/bin/zvk_capture"));
}

}  // namespace
}  // namespace faults
