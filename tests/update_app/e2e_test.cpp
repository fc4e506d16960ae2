// The whole service on the simulated camera: each scenario stages a device
// root (version record, package or extracted tree, device script, upgrade
// plan), runs the real update_app in the device sandbox with devsim and the
// property service, and checks the exit status, the log, the files, the
// stand-ins' records and the panel's frames.
//
// update_app reboots, writes /etc/fstab and makes a 4 GB swap file: it is
// only ever started through sim/sandbox, and the command run there refuses
// to start it unless it finds itself inside a sandbox (GuardedCommand).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device_run.h"

namespace {

using namespace zvk::test;

std::string Examples() { return SourceDir() + "/examples"; }

struct Scenario {
    const char* name;
    std::function<void(Camera&)> setup;
    int exit_code;  // as the shell reports it: -1 is 255
    Screen screen;
    int code;                             // result shown by the failure screen
    std::vector<std::string> logged;      // in this order
    std::vector<std::string> not_logged;  // anywhere
    std::function<void(const Outcome&)> check;
};

// The panel: the outcome screen (ExpectPanel), the progress before it, and
// without an outcome screen the last progress picture left on.
void CheckPanel(const Outcome& o, Screen screen, int code) {
    ExpectPanel(o, screen, code);
    if (o.frames.empty()) return;  // ExpectPanel has said so
    ExpectProgressForward(o);
    if (screen == Screen::kNone) {
        EXPECT_FALSE(o.frames.back().Dark()) << "the panel was switched off at exit";
    }
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Service : public ::testing::TestWithParam<Scenario> {};

TEST_P(Service, BehavesAsTheScenarioSays) {
    const Scenario& sc = GetParam();
    ASSERT_FALSE(InsideSandbox()) << "these tests start their own sandboxes from the host";
    Camera camera;
    sc.setup(camera);
    if (::testing::Test::HasFatalFailure()) return;
    Outcome o = camera.Run();
    ASSERT_TRUE(RanToTheEnd(o));

    SCOPED_TRACE("run directory " + o.run.run_dir);
    EXPECT_EQ(o.run.exit_code, sc.exit_code) << o.run.err;
    ExpectLoggedInOrder(o.log, sc.logged);
    ExpectNotLogged(o.log, sc.not_logged);

    // For every result the staging tree goes; only shown results reboot.
    EXPECT_FALSE(FileExists(o.Root("mnt/update"))) << "/mnt/update was left behind";
    EXPECT_EQ(o.Calls("reboot"), sc.screen == Screen::kNone ? 0 : 1);

    if (sc.screen == Screen::kSuccess && !camera.img_ver.empty()) {
        EXPECT_EQ(ReadFileOr(o.Root(kVersionRecord)), "V1.2.3");
        EXPECT_EQ(ReadFileOr(o.Root("data/vesk_version")), "V1.2.3");
        EXPECT_EQ(ModeOf(o.Root("data/vesk_version")), 0766u);
    } else {
        EXPECT_EQ(ReadFileOr(o.Root(kVersionRecord)), "V1.2.2") << "the version record changed";
    }

    if (sc.name != std::string("NoDirectoryPropertyUpdatesNothing"))
        CheckPanel(o, sc.screen, sc.code);
    if (sc.check) sc.check(o);
}

// ---- scenario helpers ------------------------------------------------------

const std::string kFirmwareDst = "/home/nvidia/zorvik/firmware";
const std::string kUpgradeCall = "upgrade -p " + kFirmwareDst;

std::function<void(Camera&)> WithProfile(const std::string& profile, const std::string& skip) {
    return [=](Camera& s) {
        s.profile = SourceDir() + "/sim/profiles/" + profile;
        if (!skip.empty()) s.Prop("sys.skip_bat_check", skip);
    };
}

std::function<void(Camera&)> NewStyle(const std::string& uc_ver, Camera::Style style) {
    return [=](Camera& s) {
        s.style = style;
        s.Prop("sys.uc_ver", uc_ver);
    };
}

// Replaces the 4 bytes at `offset` of the package with a big-endian value.
std::function<void(Camera&)> PatchPackage(size_t offset, uint32_t value) {
    return [=](Camera& s) {
        s.edit_package = [=](std::string* b) {
            for (int i = 0; i < 4; ++i) (*b)[offset + i] = static_cast<char>(value >> (24 - 8 * i));
        };
    };
}

std::function<void(Camera&)> CutPackage(std::function<size_t(const std::string&)> length) {
    return [=](Camera& s) { s.edit_package = [=](std::string* b) { b->resize(length(*b)); }; };
}

// data first (installed), then the failing section, then one never reached.
std::function<void(Camera&)> FailingSection(const std::string& name) {
    return [=](Camera& s) {
        s.TreeFile(name + "/f", "F");
        s.TreeFile("later/late.txt", "L");
        s.BillList("[data@/data]\nlut\n[" + name +
                   "@/no/such/dir]\nf\n[later@/usr/local/lib]\nlate.txt\n");
        s.DeviceScript("0");
    };
}

void AfterFailingSection(const Outcome& o) {
    EXPECT_TRUE(FileExists(o.Root("data/lut/gamma.lut"))) << "the section before was not installed";
    EXPECT_FALSE(FileExists(o.Root("usr/local/lib/late.txt"))) << "a later section ran";
    EXPECT_EQ(o.Count("script.count"), 1) << "the device script did not run";
    EXPECT_EQ(o.Calls("mkswap /swap/sfile"), 1);
    EXPECT_EQ(o.Calls("swapon /swap/sfile"), 1);
}

Scenario Failing(const char* name, const std::string& section, int code) {
    return Scenario{
        name,
        FailingSection(section),
        code,
        Screen::kError,
        code,
        {"update section [" + section + "] failed...", "Running User-Definded Script now",
         ">>>> install samba OK", "handleUpdateResult, ret = " + std::to_string(code),
         "handleComUpdateError ..."},
        {"update section [later]"},
        AfterFailingSection};
}

Scenario ContainerFault(const char* name, std::function<void(Camera&)> setup,
                        const std::string& message) {
    return Scenario{
        name,
        std::move(setup),
        21,
        Screen::kError,
        21,
        {message, "start_update_app: get vesk2_update form Zorvik_Vesk_Update.bin failed...",
         "handleUpdateResult, ret = 21"},
        {"bill.list abs path"},
        [](const Outcome& o) {
            EXPECT_EQ(o.run.calls, std::vector<std::string>{"reboot"})
                << "post-update actions ran after a failed extraction";
        }};
}

std::function<void(Camera&)> Plan(const std::string& plan) {
    return [=](Camera& s) { s.UpgradePlan(plan); };
}

std::function<void(const Outcome&)> UpgradeRuns(int n) {
    return [=](const Outcome& o) {
        EXPECT_EQ(o.Calls(kUpgradeCall), n);
        EXPECT_EQ(o.Count("upgrade.count"), n);
    };
}

const size_t kL1At = 23;       // block length field
const size_t kHeaderAt = 27;   // header length field, the examples carry no block
const size_t kArchiveAt = 47;  // first archive byte

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Service,
    ::testing::Values(
        Scenario{"OldStyleDirectoryInstallsEverySectionAndReboots",
                 [](Camera& s) {
                     s.StageFile("home/nvidia/zorvik/etc/.sys_tmp_ver", "STALE-FROM-BEFORE");
                 },
                 0,
                 Screen::kSuccess,
                 0,
                 {">>> Service: update_app starting(Version: V3.0) ^_^ !! <<",
                  "Used Old update image path [/data/update]",
                  "get vesk2_update.zip dest path: /mnt/update/halvo_update.zip",
                  "unzip vesk2_update.zip to [/mnt/update/] success...",
                  "bill.list abs path: /mnt/update//halvo_update/bill.list", "sections size: 5",
                  "update_step = 1", ">>>> upgrade module OK",
                  "update section [firmware] success ...", "update section [bin] success ...",
                  "update section [lib] success ...", "update section [cfg] success ...",
                  "update section [data] success ...", "handleUpdateResult, ret = 0",
                  ">>> new image ver: [V1.2.3]", "update_ver2file: rename result = 0"},
                 {"Running User-Definded Script", "Warnning"},
                 [](const Outcome& o) {
                     const std::string ex = Examples() + "/halvo_update/";
                     for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                              {"firmware/sys_dsp_rom.devfw",
                               "home/nvidia/zorvik/firmware/sys_dsp_rom.devfw"},
                              {"firmware/version.txt", "home/nvidia/zorvik/firmware/version.txt"},
                              {"bin/zvk_capture", "usr/local/bin/zvk_capture"},
                              {"lib/libzvk_isp.so.1", "usr/local/lib/libzvk_isp.so.1"},
                              {"cfg/sensor.json", "home/nvidia/zorvik/etc/sensor.json"},
                              {"data/lut/gamma.lut", "data/lut/gamma.lut"}})
                         EXPECT_EQ(ReadFileOr(o.Root(to), "<missing>"), ReadFileOr(ex + from))
                             << to;
                     EXPECT_EQ(ModeOf(o.Root("usr/local/bin/zvk_capture")), 0755u);
                     EXPECT_EQ(ModeOf(o.Root("home/nvidia/zorvik/etc/sensor.json")), 0644u);
                     EXPECT_EQ(
                         o.run.calls,
                         (std::vector<std::string>{
                             kUpgradeCall, "dd if=/dev/zero of=/swap/sfile bs=1024 count=4000000",
                             "mkswap /swap/sfile", "swapon /swap/sfile", "reboot"}));
                     EXPECT_EQ(ReadFileOr(o.Root("etc/fstab")),
                               ReadFileOr(o.Root("usr/local/bin/fstab")));
                     EXPECT_FALSE(FileExists(o.Root("home/nvidia/zorvik/etc/.sys_tmp_ver")));
                 }},
        Scenario{
            "NewStyleDirectoryUsesTheTreeInPlace",
            [](Camera& s) {
                s.style = Camera::kNewStyle;
                s.Prop("sys.uc_ver", "V3.0");
                s.Prop("update_image_path", "/data/elsewhere");
            },
            0,
            Screen::kSuccess,
            0,
            {"Use New update image pat [/mnt/update]", "check bill.list success...",
             "update section [data] success ..."},
            {"Used Old update image path", "get vesk2_update.zip", "Open Update File"},
            [](const Outcome& o) { EXPECT_TRUE(FileExists(o.Root("usr/local/bin/zvk_stream"))); }},
        Scenario{"UcVerWithV3InItsMiddleSelectsNewStyle",
                 NewStyle("xV3y", Camera::kBothStyles),
                 0,
                 Screen::kSuccess,
                 0,
                 {"Use New update image pat [/mnt/update]"},
                 {"Used Old update image path", "get vesk2_update.zip"},
                 nullptr},
        Scenario{"UcVerWithoutV3SelectsOldStyle",
                 NewStyle("V2.9", Camera::kBothStyles),
                 0,
                 Screen::kSuccess,
                 0,
                 {"Used Old update image path [/data/update]", "get vesk2_update.zip dest path"},
                 {"Use New update image pat"},
                 nullptr},
        Scenario{"NoDirectoryPropertyUpdatesNothing",
                 [](Camera& s) { s.style = Camera::kNoDirectory; },
                 255,
                 Screen::kNone,
                 0,
                 {"no update directory set", "handleUpdateResult, ret = -1"},
                 {"start_update_app: init_oled_module"},
                 [](const Outcome& o) {
                     EXPECT_TRUE(o.frames.empty()) << "the display was brought up";
                     EXPECT_TRUE(o.run.calls.empty());
                 }},
        Scenario{
            "LowBatteryRefusesBeforeOpeningThePackage",
            WithProfile("battery-low.json", ""),
            20,
            Screen::kBatteryLow,
            20,
            {"battery low, can't update...", "handleUpdateResult, ret = 20"},
            {"Open Update File", "get vesk2_update.zip", "handleComUpdateError"},
            [](const Outcome& o) { EXPECT_EQ(o.run.calls, std::vector<std::string>{"reboot"}); }},
        Scenario{"SkipExactlyTrueProceedsDespiteLowBattery",
                 WithProfile("battery-low.json", "true"),
                 0,
                 Screen::kSuccess,
                 0,
                 {"battery average level", "update section [data] success ..."},
                 {"battery low, can't update"},
                 nullptr},
        Scenario{"SkipInCapitalsDoesNotSkip",
                 WithProfile("battery-low.json", "TRUE"),
                 20,
                 Screen::kBatteryLow,
                 20,
                 {"battery low, can't update..."},
                 {},
                 nullptr},
        Scenario{"SkipWithTrailingBlankDoesNotSkip",
                 WithProfile("battery-low.json", "true "),
                 20,
                 Screen::kBatteryLow,
                 20,
                 {"battery low, can't update..."},
                 {},
                 nullptr},
        ContainerFault(
            "MissingPackageFailsExtraction", [](Camera& s) { s.build_package = false; },
            "Open Update File[/data/update/Zorvik_Halvo_Update.bin] fail"),
        ContainerFault("HeaderLengthSeventeenFailsExtraction", PatchPackage(kHeaderAt, 17),
                       "get_unzip_update_app: header content len mismatch1(17 16)"),
        ContainerFault("BlockLengthPastFourGiBFailsExtraction", PatchPackage(kL1At, 0xFFFFFFF0u),
                       "puts the header past 4 GiB"),
        ContainerFault("PackageEndingInsideHeaderFailsExtraction",
                       CutPackage([](const std::string&) { return kHeaderAt + 4 + 5; }),
                       "getVesk2UpdatePackage: header read mismatch(5 16)"),
        ContainerFault("TruncatedArchiveFailsExtraction", CutPackage([](const std::string& b) {
                           return kArchiveAt + (b.size() - kArchiveAt) / 2;
                       }),
                       "2read /mnt/update/halvo_update.zip len mismatch("),
        Scenario{"MissingBillListFails",
                 [](Camera& s) { s.RemoveTreeFile("bill.list"); },
                 22,
                 Screen::kError,
                 22,
                 {"bill.list not exist, check failed...", "handleUpdateResult, ret = 22"},
                 {},
                 nullptr},
        Scenario{"BillListWithoutSectionFails",
                 [](Camera& s) { s.BillList("# nothing here\nlut\n"); },
                 22,
                 Screen::kError,
                 22,
                 {"sections size: 0", "parse bill.list failed, please check bill.list..."},
                 {},
                 nullptr},
        Scenario{"OverlongSectionNameRejectsTheWholeList",
                 [](Camera& s) {
                     s.BillList("[data@/data]\nlut\n[" + std::string(64, 'n') + "@/data]\nx\n");
                 },
                 22,
                 Screen::kError,
                 22,
                 {"bill.list line 3: section name of 64 characters exceeds 63",
                  "parse bill.list failed"},
                 {"update section"},
                 [](const Outcome& o) { EXPECT_FALSE(FileExists(o.Root("data/lut"))); }},
        Scenario{"MissingDestinationBecomesADirectoryOnlyForSeveralEntries",
                 [](Camera& s) {
                     s.TreeFile("calib/left.cal", "LEFT");
                     s.TreeFile("calib/right.cal", "RIGHT");
                     s.TreeFile("renamed/sensor.json", "{}");
                     s.BillList(
                         "[calib@/home/nvidia/zorvik/calib]\nleft.cal\nright.cal\n"
                         "[renamed@/home/nvidia/zorvik/etc/sensor-b.json]\nsensor.json\n");
                 },
                 0,
                 Screen::kSuccess,
                 0,
                 {"dst [/home/nvidia/zorvik/calib] not exist, create it as directory for 2 items",
                  "update section [calib] success ...", "update section [renamed] success ..."},
                 {"section_cp cmd", "/home/nvidia/zorvik/etc/sensor-b.json] not exist"},
                 [](const Outcome& o) {
                     EXPECT_EQ(ModeOf(o.Root("home/nvidia/zorvik/calib")), 0755u);
                     EXPECT_EQ(ReadFileOr(o.Root("home/nvidia/zorvik/calib/left.cal")), "LEFT");
                     EXPECT_EQ(ReadFileOr(o.Root("home/nvidia/zorvik/calib/right.cal")), "RIGHT");
                     // One entry: the copy takes the destination's name.
                     EXPECT_EQ(ReadFileOr(o.Root("home/nvidia/zorvik/etc/sensor-b.json")), "{}");
                 }},
        Scenario{"FirmwareNamingTheRomTwiceWithoutVersionFails",
                 [](Camera& s) {
                     s.BillList(
                         "[firmware@/home/nvidia/zorvik/"
                         "firmware]\nsys_dsp_rom.devfw\nsys_dsp_rom.devfw\n");
                 },
                 23,
                 Screen::kError,
                 23,
                 {"update_firmware: iCnt[1], firm_item_cnt[2],some neccesary file loss...",
                  "update section [firmware] failed..."},
                 {},
                 [](const Outcome& o) {
                     EXPECT_EQ(o.Calls("upgrade"), 0);
                     EXPECT_EQ(o.Calls("mkswap /swap/sfile"), 1) << "post-update actions skipped";
                 }},
        Failing("FailingBinSectionGives24", "bin", 24),
        Failing("FailingLibSectionGives25", "lib", 25),
        Failing("FailingCfgSectionGives26", "cfg", 26),
        Failing("FailingDataSectionGives27", "data", 27),
        Failing("FailingOtherSectionGives28", "sensor", 28),
        Failing("CapitalisedFirmwareIsADefaultSection", "Firmware", 28),
        Scenario{"UpgradeExitOneCountsAsSuccess",
                 Plan("exit 1\n"),
                 0,
                 Screen::kSuccess,
                 0,
                 {">>>> upgrade module OK"},
                 {"upgrade module failed"},
                 UpgradeRuns(1)},
        Scenario{"UpgradeFailingThreeTimesGives23",
                 Plan("exit 2\n"),
                 23,
                 Screen::kError,
                 23,
                 {">>> upgrade module failed (unknown exit code 2)",
                  ">>> upgrade module failed (unknown exit code 2)",
                  ">>> upgrade module failed (unknown exit code 2)",
                  "update section [firmware] failed..."},
                 {">>>> upgrade module OK", "update section [bin]"},
                 UpgradeRuns(3)},
        Scenario{"UpgradeSucceedingOnThirdAttemptSucceeds",
                 Plan("exit 2\nexit 7\nexit 0\n"),
                 0,
                 Screen::kSuccess,
                 0,
                 {"unknown exit code 2", "unknown exit code 7", ">>>> upgrade module OK"},
                 {},
                 UpgradeRuns(3)},
        Scenario{"UpgradeKilledBySignalEndsWithoutScreenOrReboot",
                 Plan("signal 9\n"),
                 255,
                 Screen::kNone,
                 0,
                 {"upgrade sub process did not exit properly",
                  "update section [firmware] failed...", "handleUpdateResult, ret = -1"},
                 {"handleComUpdateError"},
                 [](const Outcome& o) {
                     UpgradeRuns(1)(o);
                     EXPECT_EQ(o.Calls("mkswap /swap/sfile"), 1) << "post-update actions skipped";
                 }},
        Scenario{"PackagedUpgradeToolReplacesTheInstalledOne",
                 [](Camera& s) {
                     s.TreeFile(
                         "bin/upgrade",
                         "#!/bin/sh\necho \"packaged-upgrade $*\" >> /run/sim/records/calls.log\n"
                         "echo packaged tool\nexit 0\n",
                         0755);
                 },
                 0,
                 Screen::kSuccess,
                 0,
                 {"--> Used newest upgrade update.",
                  "upgrade_cmd: cp /mnt/update/halvo_update/bin/upgrade /usr/local/bin/upgrade",
                  ">>>> upgrade module OK"},
                 {},
                 [](const Outcome& o) {
                     EXPECT_EQ(o.Calls("packaged-upgrade -p " + kFirmwareDst), 1);
                     EXPECT_EQ(o.Calls(kUpgradeCall), 0) << "the camera's own tool ran";
                     EXPECT_NE(ModeOf(o.Root("usr/local/bin/upgrade")) & 0100, 0u);
                     EXPECT_NE(ReadFileOr(o.Root("usr/local/bin/upgrade")).find("packaged-upgrade"),
                               std::string::npos);
                 }},
        Scenario{"DeviceScriptFailingEveryTimeRunsThreeTimes",
                 [](Camera& s) { s.DeviceScript("1"); },
                 0,
                 Screen::kSuccess,
                 0,
                 {"Running User-Definded Script now ...........",
                  ">>> install samba failed (unknown exit code 1)",
                  ">>> install samba failed (unknown exit code 1)",
                  ">>> install samba failed (unknown exit code 1)", "handleUpdateResult, ret = 0"},
                 {">>>> install samba OK"},
                 [](const Outcome& o) {
                     EXPECT_EQ(o.Count("script.count"), 3);
                     EXPECT_EQ(ModeOf(o.Root("usr/local/bin/extra_action.sh")), 0755u);
                 }},
        Scenario{"DeviceScriptSucceedingSecondTimeRunsTwice",
                 [](Camera& s) { s.DeviceScript("1 0"); },
                 0,
                 Screen::kSuccess,
                 0,
                 {">>> install samba failed (unknown exit code 1)", "device script run 2",
                  ">>>> install samba OK"},
                 {},
                 [](const Outcome& o) { EXPECT_EQ(o.Count("script.count"), 2); }},
        Scenario{"ExistingSwapFileIsNotRecreated",
                 [](Camera& s) { s.StageFile("swap/sfile", std::string(4096, '\0')); },
                 0,
                 Screen::kSuccess,
                 0,
                 {"handleUpdateResult, ret = 0"},
                 {},
                 [](const Outcome& o) {
                     EXPECT_EQ(o.Calls("dd "), 0);
                     EXPECT_EQ(o.Calls("mkswap /swap/sfile"), 1);
                     EXPECT_EQ(o.Calls("swapon /swap/sfile"), 1);
                 }},
        Scenario{
            "MissingImageVersionLeavesTheRecord",
            [](Camera& s) { s.img_ver.clear(); },
            0,
            Screen::kSuccess,
            0,
            {"handleUpdateResult, ret = 0", "sys.img_ver not set, version record left as it is"},
            {"update_ver2file", ">>> new image ver"},
            [](const Outcome& o) { EXPECT_FALSE(FileExists(o.Root("data/vesk_version"))); }}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(ServiceGuard, RefusesToStartTheServiceOutsideASandbox) {
    // The guard itself, run on the host with a harmless program in the
    // service's place: it must neither run it nor succeed.
    TempDir dir;
    const std::string marker = dir.Path("ran");
    ProgramResult r = RunProgram(GuardedCommand({"/bin/touch", marker}));
    EXPECT_EQ(r.ExitCode(), kGuardRefused) << r.Describe();
    EXPECT_NE(r.err.find("refusing to start outside the device sandbox"), std::string::npos)
        << r.Describe();
    EXPECT_FALSE(FileExists(marker)) << "the guarded program ran on the host";
}

}  // namespace
