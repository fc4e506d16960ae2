// scripts/run-update.sh: its report must come from the run, not from a fixed
// list. Updates whose changes are known are run on the simulated camera
// (the script starts the device sandbox itself) and the report is held
// against what the update did; the choice of explanation is checked on its
// own against the table of docs/troubleshooting.md.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "panel_oracle.h"
#include "sandbox_support.h"

namespace {

using namespace zvk::test;

struct ScriptRun {
    int status = -1;
    std::string out;  // standard output and error
};

// Runs a program to its end, standard error into standard output.
ScriptRun RunScript(const std::vector<std::string>& argv) {
    ProgramOptions o;
    o.stderr_to_stdout = true;
    ProgramResult r = RunProgram(argv, o);
    return ScriptRun{r.ExitCode(), r.error.empty() ? r.out : r.error};
}

// The report's value after "label:" on its own line.
std::string Field(const std::string& report, const std::string& label) {
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, label.size() + 1, label + ":") == 0) {
            size_t at = line.find_first_not_of(' ', label.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "<no " + label + ">";
}

// The paths the report lists as changed, with their kind ("added /x").
std::set<std::string> Changed(const std::string& report) {
    std::set<std::string> out;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* kind : {"added", "changed", "removed"}) {
            const std::string prefix = std::string("  ") + kind + " ";
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            std::string rest = line.substr(0, line.find(" (and "));
            out.insert(std::string(kind) + " " + rest.substr(rest.rfind(' ') + 1));
        }
    }
    return out;
}

// The Meaning cell of the outcome table's row for a result, read here
// without the script's parser.
std::string MeaningInDoc(const std::string& result) {
    std::istringstream in(ReadFileOr(SourceDir() + "/docs/troubleshooting.md"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, result.size() + 4, "| " + result + " |") != 0) continue;
        std::vector<std::string> cells;
        std::istringstream cells_in(line.substr(1));
        std::string cell;
        while (std::getline(cells_in, cell, '|')) cells.push_back(cell);
        return cells.size() > 3 ? cells[3].substr(1, cells[3].size() - 2) : "";
    }
    return "<no row " + result + ">";
}

// One of devsim's text frames as pixels; a frame that cannot be read fails
// the test.
Picture FrameAt(const std::string& frame_txt) {
    Picture p;
    EXPECT_TRUE(ParseFrame(ReadFileOr(frame_txt), &p)) << "cannot read frame " << frame_txt;
    return p;
}

std::string Script() { return SourceDir() + "/scripts/run-update.sh"; }

// One update on a camera of its own, through the script.
struct UpdateRun {
    TempDir dir{"zvk-run-update"};
    std::string run_dir;
    ScriptRun result;
    std::string report;

    void Start(std::vector<std::string> args) {
        run_dir = dir.Path("run");
        args.insert(args.begin(), Script());
        args.insert(args.end(), {"--no-frames", "--run-dir", run_dir, "--build-dir", BuildDir(),
                                 "--timeout", "180"});
        result = RunScript(args);
        report = ReadFileOr(run_dir + "/update/report.txt");
    }
};

// New style: a tree with a file for an existing directory and a new
// directory of two.
TEST(RunUpdate, TreeReportListsExactlyWhatChangedWithRecordRebootAndOutcomeFrame) {
    ASSERT_FALSE(InsideSandbox()) << "the script starts its own sandbox from the host";
    UpdateRun run;
    const std::string tree = run.dir.Path("tree/halvo_update/");
    ASSERT_TRUE(WriteFile(tree + "bill.list",
                          "[cfg@/home/nvidia/zorvik/etc]\na.conf\n"
                          "[calib@/home/nvidia/zorvik/calib]\nleft.cal\nright.cal\n"));
    ASSERT_TRUE(WriteFile(tree + "cfg/a.conf", "a=1\n"));
    ASSERT_TRUE(WriteFile(tree + "calib/left.cal", "L\n"));
    ASSERT_TRUE(WriteFile(tree + "calib/right.cal", "R\n", 0600));
    run.Start({run.dir.Path("tree"), "--version", "V9.9.9"});
    ASSERT_EQ(run.result.status, 0) << run.result.out;
    SCOPED_TRACE("run directory " + run.run_dir);
    const std::string& r = run.report;

    EXPECT_EQ(
        Changed(r),
        (std::set<std::string>{
            "added /home/nvidia/zorvik/etc/a.conf", "added /home/nvidia/zorvik/calib",
            "added /home/nvidia/zorvik/calib/left.cal", "added /home/nvidia/zorvik/calib/right.cal",
            "changed /home/nvidia/zorvik/etc/.sys_ver", "added /data/vesk_version",
            "added /home/nvidia/zorvik/log", "added /home/nvidia/zorvik/log/ua_log",
            "added /swap/sfile", "changed /etc/fstab",
            "removed /mnt/update",  // the staged tree, everything below it
        }))
        << r;
    // Modes and sizes as they are on the device.
    EXPECT_NE(r.find("-rw-------         2 /home/nvidia/zorvik/calib/right.cal"), std::string::npos)
        << r;
    EXPECT_NE(r.find(" /mnt/update (and "), std::string::npos) << r;

    EXPECT_EQ(Field(r, "result"), "0");
    EXPECT_EQ(Field(r, "meaning"), MeaningInDoc("0"));
    EXPECT_EQ(Field(r, "version record"),
              "/home/nvidia/zorvik/etc/.sys_ver: \"V1.2.2\" -> \"V9.9.9\" (-rw-r--r--)");
    EXPECT_EQ(Field(r, "reboot").substr(0, 19), "requested 1 time(s)");
    EXPECT_NE(r.find("[calib@/home/nvidia/zorvik/calib] left.cal, right.cal"), std::string::npos)
        << r;
    EXPECT_NE(r.find("handleUpdateResult, ret = 0"), std::string::npos) << "no log lines\n" << r;

    // The outcome frame: lit, and the last before the panel went dark.
    const std::string field = Field(r, "outcome frame");
    const std::string frames = run.run_dir + "/devsim/frames/";
    ASSERT_EQ(field.compare(0, frames.size(), frames), 0) << field;
    const int number = std::stoi(field.substr(frames.size(), 4));
    char name[32];
    snprintf(name, sizeof(name), "%04d.txt", number);
    EXPECT_FALSE(FrameAt(frames + name).Dark()) << "the outcome frame is the dark panel";
    snprintf(name, sizeof(name), "%04d.txt", number + 1);
    ASSERT_TRUE(FileExists(frames + name)) << "no frame after the outcome frame";
    EXPECT_TRUE(FrameAt(frames + name).Dark());
}

// Old style: cfg installs, then the firmware section lacks version.txt (a
// tree the check refuses, packed with --no-check).
TEST(RunUpdate, FailingPackageReportsItsCodeMeaningAndWhatStayed) {
    ASSERT_FALSE(InsideSandbox()) << "the script starts its own sandbox from the host";
    UpdateRun run;
    const std::string broken = run.dir.Path("broken/halvo_update/");
    ASSERT_TRUE(WriteFile(broken + "bill.list",
                          "[cfg@/home/nvidia/zorvik/etc]\nb.conf\n"
                          "[firmware@/home/nvidia/zorvik/firmware]\nsys_dsp_rom.devfw\n"));
    ASSERT_TRUE(WriteFile(broken + "cfg/b.conf", "b=2\n"));
    ASSERT_TRUE(WriteFile(broken + "firmware/sys_dsp_rom.devfw", "ROM"));
    const std::string pkg = run.dir.Path("broken.bin");
    ScriptRun packed = RunScript({BuildDir() + "/tools/mkupdate/mkupdate", run.dir.Path("broken"),
                                  "-o", pkg, "--no-check", "--version", "V7.7.7"});
    ASSERT_EQ(packed.status, 0) << packed.out;
    run.Start({pkg});
    SCOPED_TRACE("run directory " + run.run_dir);
    EXPECT_EQ(run.result.status, 23) << run.result.out;
    const std::string& r = run.report;

    EXPECT_EQ(Field(r, "result"), "23");
    EXPECT_EQ(Field(r, "meaning"), MeaningInDoc("23"));
    EXPECT_NE(Field(r, "panel").find("\"811\""), std::string::npos) << r;
    EXPECT_NE(Field(r, "the log says").find("some neccesary file loss"), std::string::npos) << r;
    // The section before the failure stays; the version record does not move.
    EXPECT_EQ(Changed(r).count("added /home/nvidia/zorvik/etc/b.conf"), 1u) << r;
    EXPECT_EQ(Changed(r).count("changed /home/nvidia/zorvik/etc/.sys_ver"), 0u) << r;
    EXPECT_EQ(Field(r, "version record"),
              "/home/nvidia/zorvik/etc/.sys_ver: \"V1.2.2\", unchanged");
    EXPECT_EQ(Field(r, "reboot").substr(0, 19), "requested 1 time(s)");
}

// A package signed with a throw-away key: its signature beside it goes
// along, and the camera holding the public key accepts it.
TEST(RunUpdate, SignedPackageGoesWithItsSignatureToACameraHoldingTheKey) {
    ASSERT_FALSE(InsideSandbox()) << "the script starts its own sandbox from the host";
    UpdateRun run;
    ASSERT_EQ(mkdir(run.dir.Path("keys").c_str(), 0755), 0);
    ScriptRun keys = RunScript({"minisign", "-G", "-W", "-p", run.dir.Path("keys/test.pub"), "-s",
                                run.dir.Path("test.key")});
    ASSERT_EQ(keys.status, 0) << "minisign -G failed (scripts/setup.sh installs minisign): "
                              << keys.out;
    const std::string pkg = run.dir.Path("signed.bin");
    ScriptRun packed =
        RunScript({BuildDir() + "/tools/mkupdate/mkupdate", SourceDir() + "/examples", "-o", pkg,
                   "--sign", run.dir.Path("test.key")});
    ASSERT_EQ(packed.status, 0) << packed.out;
    run.Start({pkg, "--keys", run.dir.Path("keys")});
    SCOPED_TRACE("run directory " + run.run_dir);
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    EXPECT_EQ(Field(run.report, "result"), "0");
    EXPECT_EQ(ReadFileOr(run.run_dir + "/root/data/update/Zorvik_Halvo_Update.bin.minisig"),
              ReadFileOr(pkg + ".minisig"));
    EXPECT_NE(ReadFileOr(run.run_dir + "/root/home/nvidia/zorvik/log/ua_log")
                  .find("package signature verified: key id "),
              std::string::npos);
    // The report gives the verdict, the key (as minisign's key file names
    // it) and the signed comment, which carries the package's version.
    EXPECT_EQ(Field(run.report, "signature"), "verified") << run.report;
    const std::string pub = ReadFileOr(run.dir.Path("keys/test.pub"));
    const std::string comment = pub.substr(0, pub.find('\n'));
    EXPECT_EQ(Field(run.report, "key id"), comment.substr(comment.rfind(' ') + 1)) << run.report;
    EXPECT_NE(Field(run.report, "signed comment").find("\tversion:V1.0.0\t"), std::string::npos)
        << run.report;
}

// Which row explains a run: the exit status first, then the log lines
// that tell outcomes with the same status apart.
struct RowCase {
    const char* name;
    int status;
    std::string log;
    std::string row;  // the Result cell
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class OutcomeRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(OutcomeRow, IsChosenByStatusAndLog) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("log"), GetParam().log));
    ScriptRun r =
        RunScript({"python3", SourceDir() + "/scripts/run_report.py", "outcome", "--status",
                   std::to_string(GetParam().status), "--log", dir.Path("log")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\t')), GetParam().row) << r.out;
}

const char* const kLine = "2026-01-01 00:00:00:000000 ERROR update_app [update_app/x.cpp:1]";

INSTANTIATE_TEST_SUITE_P(
    Table, OutcomeRow,
    ::testing::Values(
        RowCase{"Success", 0, std::string(kLine) + "handleUpdateResult, ret = 0\n", "0"},
        RowCase{"FirmwareFilesMissing", 23,
                std::string(kLine) +
                    "update_firmware: iCnt[1], firm_item_cnt[2],some neccesary file loss...\n",
                "23"},
        RowCase{"ToolKilled", 255,
                std::string(kLine) + "upgrade sub process did not exit properly\n",
                "-1, firmware tool killed"},
        RowCase{"NoDirectory", 255,
                std::string(kLine) +
                    "no update directory set (sys.update_dir / update_image_path), nothing to "
                    "update\n",
                "-1, no update directory"},
        RowCase{"RunnerErrorNumberCollidingWithABillListResult", 22,
                std::string(kLine) + "upgrade failed due to logwrap error\n",
                "-1 or an error number, runner failed"},
        RowCase{"StatusAloneWhenTheLogSaysNothing", 26, "", "26"}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

TEST(TroubleshootingTable, HasARowForEveryResult) {
    ScriptRun r = RunScript({"python3", SourceDir() + "/scripts/run_report.py", "check-table"});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
