// Faults of the camera around an update, each an end-to-end run of the real
// service in the device sandbox: a full staging area, a read-only
// destination, no unzip, a dead property service, a read-only log
// directory, a gauge that fails part-way, no panel, an upgrade tool that
// hangs until it is killed. Each scenario checks the result, what the panel
// shows, and what must survive: the version record, the installed files,
// the log's lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "fault_camera.h"
#include "mkupdate.h"

namespace faults {
namespace {

using namespace zvk::test;

const std::string kExamples = SourceDir() + "/examples/halvo_update/";

// Deterministic bytes that no compressor can shrink much.
std::string Incompressible(size_t size) {
    std::string s(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return s;
}

struct FaultCase {
    const char* name;
    std::function<void(Device&)> setup;
    int exit_code;  // as the shell sees it: -1 is 255
    Screen screen;
    int code;                                  // shown by the failure screen
    std::vector<std::string> logged;           // in ua_log, in this order
    std::function<void(const Outcome&)> kept;  // what must have survived
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

bool SameFile(const Outcome& o, const std::string& installed, const std::string& example) {
    std::string want;
    return ReadFile(kExamples + example, &want) &&
           ReadFileOr(o.Root(installed), "<missing>") == want;
}

// Nothing of the update reached the camera: extraction failed before any
// section, and neither the device script nor the swap set-up ran.
void NothingInstalled(const Outcome& o) {
    EXPECT_FALSE(FileExists(o.Root("usr/local/bin/zvk_capture")));
    EXPECT_FALSE(FileExists(o.Root("data/lut")));
    EXPECT_EQ(o.run.calls, std::vector<std::string>{"reboot"});
}

// The whole update is in place, every file whole.
void EverythingInstalled(const Outcome& o) {
    EXPECT_TRUE(
        SameFile(o, "home/nvidia/zorvik/firmware/sys_dsp_rom.devfw", "firmware/sys_dsp_rom.devfw"));
    EXPECT_TRUE(SameFile(o, "usr/local/bin/zvk_capture", "bin/zvk_capture"));
    EXPECT_TRUE(SameFile(o, "usr/local/lib/libzvk_isp.so.1", "lib/libzvk_isp.so.1"));
    EXPECT_TRUE(SameFile(o, "home/nvidia/zorvik/etc/sensor.json", "cfg/sensor.json"));
    EXPECT_TRUE(SameFile(o, "data/lut/gamma.lut", "data/lut/gamma.lut"));
}

// A data section that the staging area cannot hold in one form or another.
std::function<void(Device&)> StagingAreaOf(size_t mnt_bytes, std::string blob) {
    return [=](Device& d) {
        d.TreeFile("data/blob.bin", blob);
        d.BillList("[data@/data]\nlut\nblob.bin\n");
        d.sandbox_args = {"--mnt-size", std::to_string(mnt_bytes)};
    };
}

// The service runs the upgrade tool, which never ends; once it runs, a
// watcher in the sandbox sends it SIGTERM, as a supervisor would. $$ is the
// service (the guard execs it), the tool's `sleep` its direct child.
const char kKillHangingTool[] =
    "( svc=$$\n"
    "  until grep -q '^upgrade -p' /run/sim/records/calls.log 2>/dev/null; do sleep 0.2; done\n"
    "  tool=\n"
    "  until [ -n \"$tool\" ]; do sleep 0.2; tool=$(pgrep -P \"$svc\" -x sleep); done\n"
    "  echo \"$tool\" > /run/sim/records/killed.pid\n"
    "  kill -TERM \"$tool\" ) &\n";

// Standard input stays open and never says anything, as a console would.
const char kSilentConsole[] =
    "mkfifo /tmp/console\n"
    "sleep 1000 > /tmp/console &\n"
    "exec < /tmp/console\n";

// A PATH that holds every program of the camera's image but unzip.
const char kPathWithoutUnzip[] =
    "mkdir -p /tmp/image-bin\n"
    "for d in /usr/local/sbin /usr/sbin /usr/bin; do ln -s \"$d\"/* /tmp/image-bin/ 2>/dev/null; "
    "done\n"
    "rm -f /tmp/image-bin/unzip\n"
    "PATH=/run/sim/bin:/usr/local/bin:/tmp/image-bin:/run/sim/tools\n"
    "export PATH\n"
    "if command -v unzip >/dev/null; then echo 'unzip still on the PATH' >&2; exit 98; fi\n";

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, EndsWithTheRightResultAndKeepsWhatMustSurvive) {
    const FaultCase& fc = GetParam();
    ASSERT_FALSE(InsideSandbox()) << "these tests start their own sandboxes from the host";
    Device device;
    fc.setup(device);
    if (HasFatalFailure()) return;
    Outcome o = device.Run();
    SCOPED_TRACE("run directory " + o.run.run_dir);
    ASSERT_TRUE(RanToTheEnd(o));
    EXPECT_EQ(o.run.exit_code, fc.exit_code) << o.run.err;
    ExpectLoggedInOrder(o.log, fc.logged);

    // Only the results with a screen end in a reboot.
    const bool reboots = fc.exit_code == 0 || (fc.exit_code >= 20 && fc.exit_code <= 28);
    EXPECT_EQ(o.Calls("reboot"), reboots ? 1 : 0);
    if (fc.exit_code == 0) {
        EXPECT_EQ(ReadFileOr(o.Root(kVersionRecord)), kNewVersion);
        EXPECT_EQ(ReadFileOr(o.Root("data/vesk_version")), kNewVersion);
    } else {
        EXPECT_EQ(ReadFileOr(o.Root(kVersionRecord)), kOldVersion) << "the version record changed";
        EXPECT_FALSE(FileExists(o.Root("home/nvidia/zorvik/etc/.sys_tmp_ver")));
    }
    ExpectPanel(o, fc.screen, fc.code);
    if (fc.kept) fc.kept(o);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Fault,
    ::testing::Values(
        FaultCase{"StagingAreaTooSmallForTheArchiveCopy",
                  StagingAreaOf(64 * 1024, Incompressible(256 * 1024)),
                  21,
                  Screen::kError,
                  21,
                  {"get vesk2_update.zip dest path: /mnt/update/halvo_update.zip",
                   "get update_app.zip /mnt/update/halvo_update.zip fail",
                   "start_update_app: get vesk2_update form Zorvik_Vesk_Update.bin failed...",
                   "handleUpdateResult, ret = 21", "handleComUpdateError ..."},
                  NothingInstalled},
        FaultCase{"StagingAreaTooSmallToUnpackWithAConsoleOnStdin",
                  [](Device& d) {
                      StagingAreaOf(256 * 1024, std::string(1024 * 1024, '\0'))(d);
                      // unzip asks "Continue? (y/n/^C)" on a full disk; a
                      // console that never answers must not hold the update.
                      d.prelude = kSilentConsole;
                      d.timeout_sec = 90;
                  },
                  21,
                  Screen::kError,
                  21,
                  {"get vesk2_update.zip dest path: /mnt/update/halvo_update.zip",
                   "unzip vesk_update.zip to [/mnt/update/halvo_update.zip] failed...",
                   "handleUpdateResult, ret = 21"},
                  NothingInstalled},
        FaultCase{"UnzipMissingFromThePath",
                  [](Device& d) { d.prelude = kPathWithoutUnzip; },
                  21,
                  Screen::kError,
                  21,
                  {"unzip vesk_update.zip to [/mnt/update/halvo_update.zip] failed...",
                   "handleUpdateResult, ret = 21"},
                  [](const Outcome& o) {
                      NothingInstalled(o);
                      EXPECT_NE(o.run.err.find("unzip: not found"), std::string::npos) << o.run.err;
                  }},
        FaultCase{"ReadOnlyDestinationFailsItsSection",
                  [](Device& d) {
                      d.sandbox_args = {"--read-only", "/usr/local/lib"};
                  },
                  25,
                  Screen::kError,
                  25,
                  {"update section [bin] success ...",
                   "section_cp cmd cp -p -f -R -- /mnt/update/halvo_update/lib/libzvk_isp.so.1 "
                   "/usr/local/lib error",
                   "update section [lib] failed...", "handleUpdateResult, ret = 25"},
                  [](const Outcome& o) {
                      // The sections before it are in place and whole; the
                      // ones after it were never touched.
                      EXPECT_TRUE(SameFile(o, "home/nvidia/zorvik/firmware/sys_dsp_rom.devfw",
                                           "firmware/sys_dsp_rom.devfw"));
                      EXPECT_TRUE(SameFile(o, "usr/local/bin/zvk_capture", "bin/zvk_capture"));
                      EXPECT_TRUE(SameFile(o, "usr/local/bin/zvk_stream", "bin/zvk_stream"));
                      EXPECT_FALSE(FileExists(o.Root("usr/local/lib/libzvk_isp.so.1")));
                      EXPECT_FALSE(FileExists(o.Root("home/nvidia/zorvik/etc/sensor.json")));
                      EXPECT_FALSE(FileExists(o.Root("data/lut")));
                      EXPECT_EQ(o.Calls("mkswap /swap/sfile"), 1) << "post-update actions skipped";
                  }},
        FaultCase{"PropertyServiceDeadAfterCreatingTheArea",
                  [](Device& d) { d.dead_property_service = true; },
                  0,
                  Screen::kSuccess,
                  0,
                  // The published version never took: the area still lacks it.
                  {">>> Service: update_app starting(Version: unknown) ^_^ !! <<",
                   "Used Old update image path [/data/update]", "handleUpdateResult, ret = 0",
                   ">>> new image ver: [V1.2.3]", "update_ver2file: rename result = 0"},
                  EverythingInstalled},
        FaultCase{"LogDirectoryReadOnly",
                  [](Device& d) {
                      d.sandbox_args = {"--read-only", "/home/nvidia/zorvik/log"};
                  },
                  0,
                  Screen::kSuccess,
                  0,
                  {},
                  [](const Outcome& o) {
                      EverythingInstalled(o);
                      EXPECT_FALSE(FileExists(o.Root("home/nvidia/zorvik/log/ua_log")));
                      // Standard error carries the logger's complaint and, on
                      // this host's liblog, the system log's copy of the lines
                      // at level 4 and up.
                      EXPECT_NE(o.run.err.find("open log file fail"), std::string::npos);
                      EXPECT_NE(o.run.err.find("battery average level"), std::string::npos)
                          << o.run.err;
                  }},
        FaultCase{"GaugeFailingOnTheSecondSample",
                  [](Device& d) {
                      d.profile = SourceDir() + "/tests/faults/profiles/gauge-fails-sample-2.json";
                  },
                  0,
                  Screen::kSuccess,
                  0,
                  // 40 + 25 + 30: the failed sample is taken again, not
                  // counted as 0 (which would refuse the update with 70).
                  {"---> Battery Remain Capacity: 40%",
                   "---> Read Battery Remaining Capacity Percent failed.",
                   "---> Battery Remain Capacity: 25%", "---> Battery Remain Capacity: 30%",
                   "battery average level: 31.666", "handleUpdateResult, ret = 0"},
                  [](const Outcome& o) {
                      EverythingInstalled(o);
                      std::string transfers = ReadFileOr(o.run.Run("devsim/transfers.log"));
                      EXPECT_NE(transfers.find("i2c-7 0x0b r 2 - nack"), std::string::npos);
                  }},
        FaultCase{"PanelAbsentUpdateStillSucceeds",
                  [](Device& d) {
                      // Every byte for the panel is tried five times before
                      // it counts as failed: about 14 s per full picture
                      // here, so the update is kept to one section.
                      d.profile = SourceDir() + "/sim/profiles/no-panel.json";
                      d.BillList("[data@/data]\nlut\n");
                      d.timeout_sec = 240;
                  },
                  0,
                  Screen::kAbsent,
                  0,
                  {"update section [data] success ...", "handleUpdateResult, ret = 0",
                   "update_ver2file: rename result = 0"},
                  [](const Outcome& o) {
                      EXPECT_TRUE(SameFile(o, "data/lut/gamma.lut", "data/lut/gamma.lut"));
                      EXPECT_TRUE(o.log.Has("really i2c write addr 0x3c"))
                          << "the panel's failures were not logged";
                  }},
        FaultCase{"UpgradeToolHangingUntilKilled",
                  [](Device& d) {
                      d.StageFile("run/sim/upgrade-plan", "hang\n");
                      d.prelude = kKillHangingTool;
                  },
                  255,
                  Screen::kNone,
                  0,
                  {"upgrade: attempt 1", "child terminated by signal 15",
                   "upgrade sub process did not exit properly",
                   "update section [firmware] failed...", "handleUpdateResult, ret = -1"},
                  [](const Outcome& o) {
                      EXPECT_TRUE(FileExists(o.run.Run("records/killed.pid")));
                      EXPECT_EQ(o.Calls("upgrade -p"), 1) << "killed tools are not run again";
                      EXPECT_EQ(o.Calls("mkswap /swap/sfile"), 1) << "post-update actions skipped";
                      EXPECT_FALSE(FileExists(o.Root("mnt/update")));
                      EXPECT_FALSE(FileExists(o.Root("usr/local/bin/zvk_capture")));
                  }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The transfers to the panel's address as devsim recorded them, in order,
// without their times: "DIR LEN HEX RESULT".
std::vector<std::string> PanelTransfers(const Outcome& o) {
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(o.run.Run("devsim/transfers.log"))) {
        std::istringstream in(line);
        std::string time, bus, where, rest;
        in >> time >> bus >> where;
        std::getline(in, rest);
        if (bus == "i2c-2" && where == "0x3c") out.push_back(rest);
    }
    return out;
}

// Started by a platform that left standard input, output and error closed,
// the service must give the same update: nothing but the driver may talk to
// the panel (an open() taking descriptor 2 would make the panel's bus the
// destination of every report meant for standard error).
TEST(StandardDescriptors, ClosedAtStartChangeNeitherThePanelNorTheInstalledFiles) {
    ASSERT_FALSE(InsideSandbox()) << "this test starts its own sandboxes from the host";
    // One package for both: built twice, its archive's time stamps could
    // differ by a second and the staged package with them.
    TempDir packages("closed-fds-pkg");
    const std::string package = packages.Path("Zorvik_Halvo_Update.bin");
    std::string err;
    ASSERT_TRUE(mkupdate::write_package(SourceDir() + "/examples", package, {}, &err)) << err;
    Device with_open;
    Device with_closed;
    with_open.package = package;
    with_closed.package = package;
    // After the guard (which needs standard error for its refusal), in
    // the shell that then becomes the service.
    with_closed.prelude = "exec 0<&- 1>&- 2>&-\n";
    auto closed_run = std::async(std::launch::async, [&] { return with_closed.Run(); });
    const Outcome open = with_open.Run();
    const Outcome closed = closed_run.get();
    SCOPED_TRACE("run directories " + open.run.run_dir + " (open), " + closed.run.run_dir +
                 " (closed)");
    ASSERT_EQ(open.run.exit_code, 0) << open.run.err;
    ASSERT_EQ(closed.run.exit_code, 0) << closed.run.err;

    // The same bytes to the panel in the same order: the same pictures, and
    // nothing written to it but the driver's commands and frame data.
    const std::vector<std::string> open_transfers = PanelTransfers(open);
    const std::vector<std::string> closed_transfers = PanelTransfers(closed);
    ASSERT_FALSE(open_transfers.empty());
    EXPECT_EQ(closed_transfers.size(), open_transfers.size());
    for (size_t i = 0; i < open_transfers.size() && i < closed_transfers.size(); ++i) {
        if (closed_transfers[i] != open_transfers[i]) {
            ADD_FAILURE() << "panel transfer " << i + 1 << " differs: " << closed_transfers[i]
                          << "\n                      with descriptors open: " << open_transfers[i];
            break;
        }
    }
    ExpectPanel(open, Screen::kSuccess, 0);
    ExpectPanel(closed, Screen::kSuccess, 0);

    EXPECT_EQ(Differences(InstalledState(open.Root()), InstalledState(closed.Root())),
              std::vector<std::string>{});
    EXPECT_EQ(closed.run.calls, open.run.calls);
    EXPECT_EQ(ReadFileOr(closed.Root(kVersionRecord)), kNewVersion);
}

}  // namespace
}  // namespace faults
