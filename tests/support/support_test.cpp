// The support layer's own pieces that every other test relies on: the
// program runner (descriptors, environment, streams, ends) and the reader
// of the service's log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "program.h"
#include "service_log.h"

namespace zvk::test {
namespace {

struct RunCase {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(ProgramOptions*)> options;
    int exit_code;  // -1: killed
    int signal;
    std::string out;
    std::string err;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Runs : public testing::TestWithParam<RunCase> {};

TEST_P(Runs, AsTheOptionsSay) {
    const RunCase& c = GetParam();
    ProgramOptions o;
    if (c.options) c.options(&o);
    ProgramResult r = RunProgram(c.argv, o);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.ExitCode(), c.exit_code) << r.Describe();
    EXPECT_EQ(r.Signal(), c.signal) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

std::vector<std::string> Sh(const std::string& script) { return {"sh", "-c", script}; }

INSTANTIATE_TEST_SUITE_P(
    Program, Runs,
    testing::Values(
        RunCase{"CapturesBothStreamsApart", Sh("echo out; echo err >&2"), nullptr, 0, 0, "out\n",
                "err\n"},
        RunCase{"SendsErrorIntoOutputWhenAsked", Sh("echo out; echo err >&2"),
                [](ProgramOptions* o) { o->stderr_to_stdout = true; }, 0, 0, "out\nerr\n", ""},
        RunCase{"AddsAndReplacesEnvironmentVariables", Sh("echo \"$ZVK_SUPPORT_T $HOME\""),
                [](ProgramOptions* o) {
                    o->env = {{"ZVK_SUPPORT_T", "x y"}, {"HOME", "/nowhere"}};
                },
                0, 0, "x y /nowhere\n", ""},
        RunCase{"StartsInTheWorkingDirectory",
                {"pwd"},
                [](ProgramOptions* o) { o->working_dir = "/"; },
                0,
                0,
                "/\n",
                ""},
        RunCase{"ReadsNothingFromStandardInput", {"cat"}, nullptr, 0, 0, "", ""},
        RunCase{"ReadsTheInputGiven",
                {"cat"},
                [](ProgramOptions* o) { o->input = "a\nb"; },
                0,
                0,
                "a\nb",
                ""},
        RunCase{"ReportsTheExitStatus", Sh("exit 3"), nullptr, 3, 0, "", ""},
        RunCase{"ReportsDeathBySignal", Sh("kill -9 $$"), nullptr, -1, 9, "", ""},
        RunCase{"MissingProgramExits127", {"/no/such/program"}, nullptr, 127, 0, "", ""}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST(Program, LargeOutputOnBothStreamsComesBackWhole) {
    // More than a pipe holds on each stream at once.
    ProgramResult r = RunProgram(Sh("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"));
    EXPECT_EQ(r.ExitCode(), 0) << r.error;
    EXPECT_EQ(r.out.size(), 1000000u);
    EXPECT_EQ(r.err.size(), 700000u);
}

// Two descriptors that swap numbers on the way in: placing the first must
// not close the second before it is placed.
TEST(Program, HandsOverDescriptorsThatSwapNumbers) {
    TempDir dir;
    const std::string a = dir.Path("a");
    const std::string b = dir.Path("b");
    int fa = open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int fb = open(b.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    // In the program, a is 41 and b is 40; here they are the other way round.
    ASSERT_EQ(dup3(fa, 40, O_CLOEXEC), 40);
    ASSERT_EQ(dup3(fb, 41, O_CLOEXEC), 41);
    (void)close(fa);
    (void)close(fb);
    ProgramOptions o;
    o.fds = {{41, 40}, {40, 41}};
    ProgramResult r = RunProgram({"bash", "-c", "echo to-a >&41; echo to-b >&40"}, o);
    (void)close(40);
    (void)close(41);
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(ReadFileOr(a), "to-a\n");
    EXPECT_EQ(ReadFileOr(b), "to-b\n");
}

TEST(Program, GetsOnlyTheDescriptorsHandedOver) {
    TempDir dir;
    // Left open without close-on-exec, as careless test code might.
    int leaky = open(dir.Path("leaky").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int handed = open(dir.Path("handed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(leaky, 0);
    ASSERT_GE(handed, 0);
    ASSERT_EQ(dup2(leaky, 45), 45);
    ProgramOptions o;
    o.fds = {{40, handed}};
    ProgramResult r = RunProgram({"ls", "/proc/self/fd"}, o);
    (void)close(45);
    (void)close(leaky);
    (void)close(handed);
    // Besides 0, 1, 2 and 40 only the descriptor ls reads the listing with.
    std::vector<std::string> fds;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        fds.push_back(r.out.substr(at, nl - at));
    EXPECT_EQ(fds.size(), 5u) << r.Describe();
    EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + std::min<size_t>(fds.size(), 3)),
              (std::vector<std::string>{"0", "1", "2"}))
        << r.Describe();
    EXPECT_NE(std::find(fds.begin(), fds.end(), "40"), fds.end()) << r.Describe();
    EXPECT_EQ(std::find(fds.begin(), fds.end(), "45"), fds.end()) << r.Describe();
}

TEST(Process, StopEndsAProgramThatIgnoresTheSignal) {
    TempDir dir;
    const std::string ready = dir.Path("ready");
    Process p;
    ASSERT_TRUE(p.Start(Sh("trap '' TERM; : >" + ready + "; while :; do sleep 0.05; done")));
    ASSERT_TRUE(Eventually([&] { return FileExists(ready); }, 10));
    const int status = p.Stop(SIGTERM, 0.5);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Process, ARunningProgramDiesWithTheObject) {
    pid_t pid = -1;
    {
        Process p;
        ASSERT_TRUE(p.Start({"sleep", "1000"}));
        pid = p.pid();
        ASSERT_EQ(kill(pid, 0), 0);
    }
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, AProgramThatCannotStartSaysWhy) {
    Process p;
    ProgramOptions o;
    o.stdin_path = "/no/such/file";
    std::string error;
    EXPECT_FALSE(p.Start({"true"}, o, &error));
    EXPECT_NE(error.find("/no/such/file"), std::string::npos) << error;
}

// --- the service's log ---------------------------------------------------------

struct RecordCase {
    const char* name;
    std::string line;
    bool record;
    int level;
    std::string tag, file;
    int line_number;
    std::string message;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class LogLine : public testing::TestWithParam<RecordCase> {};

TEST_P(LogLine, ParsesAsTheLoggerWroteIt) {
    const RecordCase& c = GetParam();
    LogRecord r;
    ASSERT_EQ(ParseLogRecord(c.line, &r), c.record);
    if (!c.record) return;
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.line, c.line_number);
    EXPECT_EQ(r.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceLog, LogLine,
    testing::Values(
        RecordCase{"Info",
                   "2024-05-01 12:00:00:123456 INFO  update_app [update_app/main.cpp:42]started",
                   true, 3, "update_app", "update_app/main.cpp", 42, "started"},
        RecordCase{"ErrorWithBracketsInTheMessage",
                   "2024-05-01 12:00:00:000001 ERROR zvk_i2c [system_server/hw/zvk_i2c.cpp:7]"
                   "[x.cpp: 9] write [0x3c] failed",
                   true, 6, "zvk_i2c", "system_server/hw/zvk_i2c.cpp", 7,
                   "[x.cpp: 9] write [0x3c] failed"},
        RecordCase{"EmptyMessage", "2024-05-01 12:00:00:000001 DEBUG t [f.cpp:1]", true, 4, "t",
                   "f.cpp", 1, ""},
        RecordCase{"StampWithALetter", "2024-05-01 12:00:0x:000001 INFO  t [f.cpp:1]m", false, 0,
                   "", "", 0, ""},
        RecordCase{"UnknownLevel", "2024-05-01 12:00:00:000001 NOTICE t [f.cpp:1]m", false, 0, "",
                   "", 0, ""},
        RecordCase{"NoPosition", "2024-05-01 12:00:00:000001 INFO  t m", false, 0, "", "", 0, ""},
        RecordCase{"Continuation", "second line of a message", false, 0, "", "", 0, ""}),
    [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST(ServiceLog, JoinsContinuationLinesAndKeepsStrayOnesApart) {
    ServiceLog log(
        "left over from a rotation\n"
        "2024-05-01 12:00:00:000001 INFO  forkUtil [f.cpp:1]Parent Read data: a\nb\n"
        "2024-05-01 12:00:00:000002 WARN t [f.cpp:2]done\n");
    std::vector<std::string> stray;
    std::vector<LogRecord> records = log.Records(&stray);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Parent Read data: a\nb");
    EXPECT_EQ(log.Messages("t"), std::vector<std::string>{"5 done"});
    EXPECT_EQ(stray, std::vector<std::string>{"left over from a rotation"});
    EXPECT_EQ(log.Count("data"), 1);
}

TEST(ServiceLog, MarkSeesOnlyWhatCameAfterIt) {
    TempDir dir;
    const std::string path = dir.Path("ua_log");
    const LogMark before_file(path);  // no file yet
    ASSERT_TRUE(WriteFile(path, "old\n"));
    const LogMark mark(path);
    ASSERT_TRUE(WriteFile(path, "old\nnew\n"));
    EXPECT_EQ(mark.Since().text(), "new\n");
    EXPECT_EQ(before_file.Since().text(), "old\nnew\n");
}

}  // namespace
}  // namespace zvk::test
