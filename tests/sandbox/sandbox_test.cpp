// The device sandbox seen from the host: what a command inside sees, what it
// cannot touch, what is kept, and how the run ends.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox_support.h"

namespace zvk::test {
namespace {

SandboxOptions Shell(const std::string& script) {
    SandboxOptions options;
    options.command = {"/bin/sh", "-c", script};
    options.devsim = false;
    options.propertyd = false;
    options.timeout_sec = 60;
    return options;
}

std::string Describe(const SandboxResult& r) {
    return "exit " + std::to_string(r.exit_code) + ", run dir " + r.run_dir + "\nstdout:\n" +
           r.out + "stderr:\n" + r.err;
}

// --- stand-ins ---------------------------------------------------------------

struct StandInCase {
    const char* name;
    const char* command;
    const char* recorded;  // the line calls.log must hold
};

class StandIns : public testing::TestWithParam<StandInCase> {};

TEST_P(StandIns, AreRecordedInsteadOfRun) {
    const StandInCase& c = GetParam();
    SandboxResult r = RunSandbox(Shell(c.command));
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.calls, std::vector<std::string>{c.recorded}) << Describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, StandIns,
    testing::Values(
        StandInCase{"RebootByName", "reboot", "reboot"},
        StandInCase{"RebootThroughSbin", "/sbin/reboot -f", "reboot -f"},
        StandInCase{"RebootThroughUsrSbin", "/usr/sbin/reboot", "reboot"},
        StandInCase{"SwaponOfTheSwapFile", "swapon /swap/sfile", "swapon /swap/sfile"},
        StandInCase{"SwaponThroughUsrSbin", "/usr/sbin/swapon /swap/sfile", "swapon /swap/sfile"},
        StandInCase{"MkswapOfAnExistingFile", ": >/swap/sfile && mkswap /swap/sfile",
                    "mkswap /swap/sfile"},
        StandInCase{"DdThroughUsrBin", "/usr/bin/dd if=/dev/zero of=/data/z bs=1 count=1",
                    "dd if=/dev/zero of=/data/z bs=1 count=1"}),
    [](const testing::TestParamInfo<StandInCase>& info) { return info.param.name; });

TEST(Sandbox, DdWritesASmallFileWhateverTheCountAsks) {
    SandboxResult r = RunSandbox(Shell("dd if=/dev/zero of=/swap/sfile bs=1024 count=4000000"));
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    struct stat st;
    ASSERT_EQ(stat(r.Root("swap/sfile").c_str(), &st), 0) << Describe(r);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(r.calls,
              std::vector<std::string>{"dd if=/dev/zero of=/swap/sfile bs=1024 count=4000000"});
}

TEST(Sandbox, MkswapFailsOnAMissingFileLikeTheRealOne) {
    SandboxResult r = RunSandbox(Shell("mkswap /swap/sfile"));
    EXPECT_NE(r.exit_code, 0) << Describe(r);
    EXPECT_TRUE(r.Called("mkswap /swap/sfile")) << Describe(r);
}

// --- the camera's upgrade tool -------------------------------------------------------

struct UpgradePlanCase {
    const char* name;
    const char* plan;      // /run/sim/upgrade-plan; null: none
    const char* statuses;  // of three attempts, as the shell saw them
};

class UpgradePlan : public testing::TestWithParam<UpgradePlanCase> {};

TEST_P(UpgradePlan, DecidesEachAttemptAndTheLastLineRepeats) {
    TempDir stage;
    ASSERT_TRUE(WriteFile(stage.Path("data/fw/sys_dsp_rom.devfw"), "rom"));
    ASSERT_TRUE(WriteFile(stage.Path("data/fw/version.txt"), "4.2.0\n"));
    if (GetParam().plan != nullptr) {
        ASSERT_TRUE(WriteFile(stage.Path("run/sim/upgrade-plan"), GetParam().plan));
    }
    SandboxOptions options = Shell(
        "for i in 1 2 3; do timeout 2 /usr/local/bin/upgrade -p /data/fw >/dev/null; "
        "printf '%s ' $?; done");
    options.stage = stage.path();
    SandboxResult r = RunSandbox(options);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, GetParam().statuses);
    EXPECT_EQ(ReadFileOr(r.Run("records/upgrade.count")), "3\n");
    EXPECT_EQ(r.calls, std::vector<std::string>(3, "upgrade -p /data/fw"));
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, UpgradePlan,
    testing::Values(UpgradePlanCase{"WithoutAPlanEveryAttemptSucceeds", nullptr, "0 0 0 "},
                    UpgradePlanCase{"FailsOnceThenSucceeds", "exit 2\nexit 0\n", "2 0 0 "},
                    UpgradePlanCase{"LastLineRepeats", "exit 0\nexit 3\n", "0 3 3 "},
                    UpgradePlanCase{"KilledBySignal", "signal 9\nexit 1\n", "137 1 1 "},
                    UpgradePlanCase{"TerminatedThenSucceeds", "signal 15\nexit 0\n", "143 0 0 "},
                    UpgradePlanCase{"HangsUntilKilled", "# first one hangs\nhang\nexit 0\n",
                                    "124 0 0 "}),
    [](const testing::TestParamInfo<UpgradePlanCase>& info) { return info.param.name; });

TEST(Sandbox, UpgradeRefusesADirectoryWithoutBothFirmwareFiles) {
    TempDir stage;
    ASSERT_TRUE(WriteFile(stage.Path("data/fw/version.txt"), "4.2.0\n"));
    SandboxOptions options = Shell("upgrade -p /data/fw");
    options.stage = stage.path();
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 2) << Describe(r);
    EXPECT_NE(r.err.find("/data/fw/sys_dsp_rom.devfw not found"), std::string::npos) << r.err;
    EXPECT_TRUE(r.Called("upgrade -p /data/fw"));
}

// --- the host stays untouched --------------------------------------------------

struct HostPathCase {
    const char* name;
    std::string path;  // opened for appending (nothing written) or created
};

class HostPaths : public testing::TestWithParam<HostPathCase> {};

// The probe opens for appending and writes nothing, so even a broken sandbox
// leaves an existing file as it was; a probe file it managed to create is
// removed again.
TEST_P(HostPaths, CannotBeWrittenFromInside) {
    const std::string& path = GetParam().path;
    const bool existed = FileExists(path);
    SandboxResult r = RunSandbox(Shell(": >>'" + path + "'"));
    if (!existed && FileExists(path)) (void)unlink(path.c_str());
    EXPECT_NE(r.exit_code, 0) << path << " was writable: " << Describe(r);
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << Describe(r);
    EXPECT_EQ(FileExists(path), existed);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, HostPaths,
    testing::Values(HostPathCase{"EtcPasswd", "/etc/passwd"},
                    HostPathCase{"NewFileInUsr", "/usr/zvk-sandbox-probe"},
                    HostPathCase{"NewFileInEtc", "/etc/zvk-sandbox-probe"},
                    HostPathCase{"NewFileAtTheTop", "/zvk-sandbox-probe"},
                    HostPathCase{"TheRepository", SourceDir() + "/zvk-sandbox-probe"},
                    HostPathCase{"TheBuildTree", BuildDir() + "/zvk-sandbox-probe"},
                    HostPathCase{"TheRealProgramsBehindTheStandIns", "/usr/bin/dd"}),
    [](const testing::TestParamInfo<HostPathCase>& info) { return info.param.name; });

TEST(Sandbox, EtcFstabInsideIsTheRunsOwn) {
    const std::string host_before = ReadFileOr("/etc/fstab", "<none>");
    SandboxResult r = RunSandbox(Shell("cp /usr/local/bin/fstab /etc/fstab"));
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    const std::string installed = ReadFileOr(r.Root("usr/local/bin/fstab"), "<missing>");
    EXPECT_NE(installed.find("/swap/sfile"), std::string::npos);
    EXPECT_EQ(ReadFileOr(r.Root("etc/fstab")), installed);
    EXPECT_EQ(ReadFileOr("/etc/fstab", "<none>"), host_before);
}

// A staged link would make bubblewrap bind the host's file in writable.
TEST(Sandbox, RefusesAStagedLinkThatLeadsOutOfTheRun) {
    TempDir stage;
    ASSERT_EQ(mkdir(stage.Path("etc").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc/fstab", stage.Path("etc/fstab").c_str()), 0);
    SandboxOptions options = Shell(": >>/etc/fstab && touch /data/ran");
    options.stage = stage.path();
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 125) << Describe(r);
    EXPECT_NE(r.err.find("leads out of the run directory"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(r.Root("data/ran")));
}

// --- what else the host lends ------------------------------------------------------

// The installed public keys: --keys lends a host directory, read-only, where
// the camera keeps them; the rest of /etc stays the host's.
TEST(Sandbox, KeysAreLentReadOnlyWhereTheCameraKeepsThem) {
    TempDir keys;
    ASSERT_TRUE(WriteFile(keys.Path("release.pub"), "untrusted comment: test key\nRWQ\n"));
    SandboxOptions options = Shell(
        "cat /etc/zorvik/update-keys/release.pub && test -r /etc/passwd && "
        "! touch /etc/zorvik/update-keys/new 2>/dev/null && ! touch /etc/zorvik/new 2>/dev/null");
    options.extra_args = {"--keys", keys.path()};
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, "untrusted comment: test key\nRWQ\n");
    EXPECT_FALSE(FileExists(keys.Path("new")));
}

TEST(Sandbox, RefusesKeysThatAreNoDirectory) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("release.pub"), "key\n"));
    SandboxOptions options = Shell("touch /data/ran");
    options.extra_args = {"--keys", dir.Path("release.pub")};
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 125) << Describe(r);
    EXPECT_NE(r.err.find("is not a directory"), std::string::npos) << r.err;
}

// The sandbox has its own /tmp; a build tree in the host's is lent back at
// its own path, read-only, and the rest of the host's /tmp stays hidden.
TEST(Sandbox, ABuildTreeInTheHostsTmpIsSeenAtItsOwnPath) {
    TempDir build("zvk build");  // a blank in the path, too
    if (build.path().rfind("/tmp/", 0) != 0) GTEST_SKIP() << "TMPDIR is not /tmp";
    ASSERT_TRUE(WriteScript(build.Path("bin/hello"), "echo hello from $0\n"));
    TempDir other;
    ASSERT_TRUE(WriteFile(other.Path("secret"), "host\n"));
    SandboxOptions options = Shell("");
    options.command = {"/bin/sh", "-c",
                       "\"$0/bin/hello\" && ! touch \"$0/new\" 2>/dev/null && "
                       "test ! -e \"$1\" && touch /tmp/own",
                       build.path(), other.path()};
    options.build_dir = build.path();
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, "hello from " + build.Path("bin/hello") + "\n");
    EXPECT_FALSE(FileExists(build.Path("new")));
}

// --- what is kept ----------------------------------------------------------------

TEST(Sandbox, KeepsTheDeviceRootAfterTheRun) {
    SandboxResult r =
        RunSandbox(Shell("mkdir -p /mnt/update /home/nvidia/zorvik/etc && echo a >/mnt/update/a && "
                         "echo b >/home/nvidia/zorvik/etc/.sys_ver && echo c >/data/c && echo d "
                         ">/usr/local/lib/d && echo e >/run/e && echo f >/tmp/f"));
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(ReadFileOr(r.Root("mnt/update/a")), "a\n");
    EXPECT_EQ(ReadFileOr(r.Root("home/nvidia/zorvik/etc/.sys_ver")), "b\n");
    EXPECT_EQ(ReadFileOr(r.Root("data/c")), "c\n");
    EXPECT_EQ(ReadFileOr(r.Root("usr/local/lib/d")), "d\n");
    EXPECT_EQ(ReadFileOr(r.Root("run/e")), "e\n");
    // /tmp is the sandbox's own and goes with it.
    EXPECT_FALSE(FileExists(r.Root("tmp/f")));
}

TEST(Sandbox, StagedTreeIsInPlaceAndReplacesTheCamerasPrograms) {
    TempDir stage;
    ASSERT_TRUE(WriteFile(stage.Path("mnt/update/halvo_update/bill.list"), "[bin]\n"));
    ASSERT_TRUE(WriteScript(stage.Path("usr/local/bin/upgrade"), "echo staged; exit 7\n"));
    SandboxOptions options = Shell("cat /mnt/update/halvo_update/bill.list && upgrade -p /x");
    options.stage = stage.path();
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 7) << Describe(r);
    EXPECT_EQ(r.out, "[bin]\nstaged\n");
    // The default fstab is still installed beside it.
    EXPECT_TRUE(FileExists(r.Root("usr/local/bin/fstab")));
}

// --- properties ------------------------------------------------------------------

TEST(Sandbox, CommandSeesItsPropertiesThroughGetprop) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("props"), "# camera\nsys.uc_ver=V3\nsys.img_ver=1.0\n"));
    SandboxOptions options;
    options.command = {"getprop"};
    options.devsim = false;
    options.props_file = dir.Path("props");
    options.props = {{"sys.img_ver", "2.5.1"}, {"sys.update_dir", "/data/up"}};
    SandboxResult r = RunSandbox(options);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_NE(r.out.find("[sys.uc_ver]: [V3]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[sys.img_ver]: [2.5.1]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[sys.update_dir]: [/data/up]\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[sys.img_ver]: [1.0]"), std::string::npos) << r.out;
}

TEST(Sandbox, RefusesToRunWhenThePropertyServiceCannotStart) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("props"), "this is not a property\n"));
    SandboxOptions options = Shell("touch /data/ran");
    options.propertyd = true;
    options.props_file = dir.Path("props");
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 125) << Describe(r);
    EXPECT_FALSE(FileExists(r.Root("data/ran")));
    EXPECT_NE(r.err.find("propertyd"), std::string::npos) << r.err;
}

// --- how a run ends -----------------------------------------------------------------

struct ExitCase {
    const char* name;
    const char* command;
    int exit_code;
};

class ExitStatus : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, IsTheCommands) {
    SandboxResult r = RunSandbox(Shell(GetParam().command));
    EXPECT_EQ(r.exit_code, GetParam().exit_code) << Describe(r);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, ExitStatus,
                         testing::Values(ExitCase{"Success", "exit 0", 0},
                                         ExitCase{"Failure", "exit 3", 3},
                                         ExitCase{"DeathBySignal", "kill -KILL $$", 128 + 9},
                                         ExitCase{"MissingProgram", "/no/such/program", 127}),
                         [](const testing::TestParamInfo<ExitCase>& info) {
                             return info.param.name;
                         });

TEST(Sandbox, ProgramThatCannotBeStartedGivesTheShellsStatus) {
    SandboxOptions options = Shell("");
    options.command = {"/no/such/program"};
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 127) << Describe(r);
}

// True when some process on the host still runs with `needle` in its
// command line.
bool ProcessRunning(const std::string& needle) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = ReadFileOr(std::string("/proc/") + e->d_name + "/cmdline");
        for (char& ch : cmdline) {
            if (ch == '\0') ch = ' ';
        }
        if (cmdline.find(needle) != std::string::npos) found = true;
    }
    closedir(d);
    return found;
}

TEST(Sandbox, KillsAHungCommandAndEverythingItStartedAtTheTimeOut) {
    TempDir stage;
    const std::string script = "hang-" + std::to_string(getpid()) + ".sh";
    ASSERT_TRUE(WriteScript(stage.Path("data/" + script),
                            "sleep 1000 &\n(trap '' TERM; sleep 1000) &\nsleep 1000\n"));
    SandboxOptions options = Shell("/data/" + script);
    options.stage = stage.path();
    options.timeout_sec = 2;
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 124) << Describe(r);
    // The kernel kills what is left in the sandbox's PID namespace once its
    // init is gone; on a loaded machine that can lag the sandbox's exit by a
    // moment, so allow a bounded grace period before calling it a survivor.
    EXPECT_TRUE(Eventually([&] { return !ProcessRunning("/data/" + script); }, 5))
        << "a process of the timed-out command outlived the sandbox";
}

// --- devsim's lifetime ---------------------------------------------------------------
//
// A stand-in devsim in a build tree of its own: it "mounts" a tmpfs with the
// nodes the sandbox binds and then behaves as the case says. The real devsim
// is tested with its own tests; here only the sandbox's handling matters.

struct DevsimCase {
    const char* name;
    const char* behaviour;  // shell run after the mount is up
    int exit_code;          // of the sandbox
};

class DevsimEnd : public testing::TestWithParam<DevsimCase> {};

bool Mounted(const std::string& dir) {
    for (const std::string& line : ReadLines("/proc/self/mountinfo")) {
        if (line.find(" " + dir + " ") != std::string::npos) return true;
    }
    return false;
}

TEST_P(DevsimEnd, NeverHangsTheRunNorLeavesAMountBehind) {
    TempDir build;
    const std::string tag = "fake-devsim-" + std::to_string(getpid());
    ASSERT_TRUE(WriteScript(build.Path("tools/devsim/devsim"),
                            "while [ $# -gt 0 ]; do case $1 in --mount) m=$2;; --out) o=$2;; "
                            "esac; shift; done\n"
                            ": >\"$o/started\"\n"
                            "up() { mount -t tmpfs " +
                                tag +
                                " \"$m\" && mkdir \"$m/gpio\" && "
                                "touch \"$m/i2c-0\" \"$m/i2c-2\" \"$m/i2c-7\"; }\n" +
                                GetParam().behaviour + "\n"));
    (void)setenv("ZVK_SANDBOX_START_LIMIT", "3", 1);
    (void)setenv("ZVK_SANDBOX_STOP_LIMIT", "1", 1);
    SandboxOptions options = Shell(
        "test -e /dev/i2c-0 && test -e /dev/i2c-2 && test -e /dev/i2c-7 && "
        "test -d /sys/class/gpio && test -e /run/devsim/i2c-2 && test -d /sys/class/net");
    options.devsim = true;
    options.build_dir = build.path();
    options.profile = build.Path("tools/devsim/devsim");  // any readable file
    SandboxResult r = RunSandbox(options);
    (void)unsetenv("ZVK_SANDBOX_START_LIMIT");
    (void)unsetenv("ZVK_SANDBOX_STOP_LIMIT");

    EXPECT_EQ(r.exit_code, GetParam().exit_code) << Describe(r);
    EXPECT_TRUE(FileExists(r.Run("devsim/started"))) << Describe(r);
    EXPECT_FALSE(Mounted(r.Run("devsim-mount")));
    EXPECT_FALSE(ProcessRunning(build.Path("tools/devsim/devsim")));
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, DevsimEnd,
    testing::Values(
        DevsimCase{"StopsCleanlyOnSigterm",
                   "up; trap 'umount \"$m\"; exit 0' TERM\nwhile :; do sleep 0.2; done", 0},
        DevsimCase{"IgnoresSigterm", "up; trap '' TERM\nwhile :; do sleep 0.2; done", 0},
        DevsimCase{"CrashedLeavingItsMount", "up; exit 1", 0},
        DevsimCase{"NeverComesUp", "while :; do sleep 0.2; done", 125}),
    [](const testing::TestParamInfo<DevsimCase>& info) { return info.param.name; });

// The real devsim: its nodes are where the product looks for the hardware,
// and they are one file system with its control directory.
TEST(Sandbox, SimulatedHardwareIsBoundWhereTheProductLooks) {
    SandboxOptions options = Shell(
        "echo 259 >/sys/class/gpio/export && test -e /run/devsim/gpio/gpio259/value && "
        "test \"$(stat -c %d /dev/i2c-2)\" = \"$(stat -c %d /run/devsim/i2c-2)\" && "
        "test \"$(stat -c %d /dev/i2c-0)\" = \"$(stat -c %d /run/devsim/state.json)\" && "
        "test \"$(stat -c %d /dev/i2c-7)\" = \"$(stat -c %d /run/devsim/state.json)\"");
    options.devsim = true;
    SandboxResult r = RunSandbox(options);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_NE(ReadFileOr(r.Run("devsim/transfers.log")).find("gpio export"), std::string::npos)
        << Describe(r);
    EXPECT_FALSE(Mounted(r.Run("devsim-mount")));
}

// A test runner may SIGKILL the sandbox script itself; its helpers and the
// command must not outlive it, nor devsim's mount.
TEST(Sandbox, KilledOutrightItTakesTheCommandAndTheHelpersAlong) {
    TempDir runs;
    const std::string run_dir = runs.Path("run");
    const std::string command = "/data/sleeper-" + std::to_string(getpid()) + ".sh";
    ASSERT_TRUE(WriteScript(runs.Path("stage" + command), "touch /data/started\nsleep 1000\n"));
    const std::string stage = runs.Path("stage");
    const std::string script = SandboxScript();
    const std::string build = BuildDir();
    ProgramOptions o;
    o.stdout_path = "/dev/null";
    o.stderr_path = "/dev/null";
    Process sandbox;
    std::string error;
    ASSERT_TRUE(sandbox.Start({script, "--quiet", "--build-dir", build, "--run-dir", run_dir,
                               "--stage", stage, "--", command},
                              o, &error))
        << error;
    const bool started = Eventually([&] { return FileExists(run_dir + "/root/data/started"); }, 60);
    sandbox.Signal(SIGKILL);
    (void)sandbox.Wait();
    ASSERT_TRUE(started) << "the command never ran in " << run_dir;

    EXPECT_TRUE(Eventually([&] { return !ProcessRunning(run_dir); }, 30))
        << "a helper started for " << run_dir << " is still running";
    EXPECT_TRUE(Eventually([&] { return !ProcessRunning(command); }, 30))
        << "the command is still running";
    EXPECT_TRUE(Eventually([&] { return !Mounted(run_dir + "/devsim-mount"); }, 30));
}

// --- the re-executing test main -----------------------------------------------------
//
// sandbox_inside_test is linked with zvk_test_sandbox_main; run from here on
// the host it has to find its way into a sandbox by itself.

struct Program {
    int exit_code = -1;
    std::string output;  // stdout and stderr
    int runs = 0;        // run directories left under $ZVK_RUNS
};

Program RunInsideTestBinary(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env) {
    TempDir dir;
    std::vector<std::string> argv = {BuildDir() + "/tests/sandbox/sandbox_inside_test"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions o;
    o.stdout_path = dir.Path("out");
    o.stderr_to_stdout = true;
    o.env = env;
    o.env.emplace_back("ZVK_RUNS", dir.Path("runs"));
    ProgramResult r = RunProgram(argv, o);
    Program result;
    result.exit_code = r.ExitCode();
    result.output = r.error + ReadFileOr(o.stdout_path);
    if (DIR* d = opendir(dir.Path("runs").c_str())) {
        while (dirent* e = readdir(d)) result.runs += e->d_name[0] != '.';
        closedir(d);
    }
    return result;
}

struct MainCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    const char* says;  // expected in the output
    bool sandboxed;    // whether a sandbox ran (it names its run directory)
    int runs_kept;     // a passing run's directory goes unless ZVK_KEEP_RUNS=1
};

class TestMain : public testing::TestWithParam<MainCase> {};

TEST_P(TestMain, ChoosesWhereTheTestsRun) {
    const MainCase& c = GetParam();
    Program p = RunInsideTestBinary(c.args, c.env);
    EXPECT_EQ(p.exit_code, c.exit_code) << p.output;
    EXPECT_NE(p.output.find(c.says), std::string::npos) << p.output;
    EXPECT_EQ(p.output.find("sandbox: run directory:") != std::string::npos, c.sandboxed)
        << p.output;
    EXPECT_EQ(p.runs, c.runs_kept) << p.output;
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TestMain,
    testing::Values(
        MainCase{"ListsTestsOnTheHost", {"--gtest_list_tests"}, {}, 0, "PseudoTerminals", false, 0},
        MainCase{"RunsTheTestsInASandbox",
                 {"--gtest_filter=*Reexecuted*:*Properties*"},
                 {},
                 0,
                 "[  PASSED  ] 2 tests",
                 true,
                 0},
        MainCase{"KeepsAPassingRunWhenAsked",
                 {"--gtest_filter=*Reexecuted*"},
                 {{"ZVK_KEEP_RUNS", "1"}},
                 0,
                 "test: kept run directory ",
                 true,
                 1},
        MainCase{"EnvironmentOverridesTheBinarysSettings",
                 {"--gtest_filter=*Properties*"},
                 {{"ZVK_TEST_PROPERTYD", "0"}},
                 1,
                 "SeesThePropertiesDeclaredForTheBinary",
                 true,
                 1},
        MainCase{"ReportsASandboxThatCannotBeMade",
                 {},
                 {{"ZVK_TEST_PROPS", "/no/such/props"}},
                 125,
                 "cannot read properties file",
                 false,
                 1},
        MainCase{"NeverLoopsWhenTheSandboxLacksItsMarker",
                 {},
                 {{"ZVK_TEST_SANDBOX_REEXEC", "1"}},
                 125,
                 "refusing to run on the host",
                 false,
                 0}),
    [](const testing::TestParamInfo<MainCase>& info) { return info.param.name; });

TEST(Sandbox, InsideHasTheMarkerAndTheVariableButTheHostHasNeither) {
    SandboxResult r = RunSandbox(Shell("test -f /run/sim/sandbox && test \"$ZVK_SANDBOX\" = 1"));
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_FALSE(InsideSandbox());
}

}  // namespace
}  // namespace zvk::test
