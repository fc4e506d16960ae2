// The child process runner with real children: tiny shell scripts in a
// temporary directory, their output read back from a real log file.

#include "forkUtil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"
#include "log/log_wrapper.h"
#include "test_logger.h"

namespace {

const char kReadMarker[] = "Parent Read data: ";

class ForkUtilTest : public ::testing::Test {
protected:
    std::string script(const std::string& name, const std::string& body) {
        std::string path = mLog.dir() + "/" + name;
        EXPECT_TRUE(zvk::test::WriteScript(path, body + "\n"));
        return path;
    }

    // The log's messages, each with the lines it continues on.
    std::vector<zvk::test::LogRecord> messages() const { return mLog.Read().Records(); }

    // The texts of the "Parent Read data" messages, in order.
    std::vector<std::string> chunks() const {
        std::vector<std::string> out;
        for (const auto& msg : messages()) {
            size_t at = msg.message.find(kReadMarker);
            if (at != std::string::npos)
                out.push_back(msg.message.substr(at + strlen(kReadMarker)));
        }
        return out;
    }

    std::vector<std::string> endMessages() const {
        std::vector<std::string> out;
        for (const auto& msg : messages())
            if (msg.message.rfind("child ", 0) == 0) out.push_back(msg.message);
        return out;
    }

    int run(std::vector<const char*> args, int* status) {
        return forkExecvpExt(static_cast<int>(args.size()), args.data(), status, false);
    }

    // File only: what the runner logs is read back from the file.
    zvk::test::TestLogger mLog;
};

// How a child ends, as the runner reports and returns it.
struct EndCase {
    const char* name;
    const char* body;
    int exitCode;        // -1: killed
    int signal;          // when killed
    const char* endLog;  // "" when nothing is logged
    int resultNoStatus;  // result with a null status pointer
};

class ForkUtilEnd : public ForkUtilTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ForkUtilEnd, StatusAndEndMessageTellHowChildEnded) {
    const EndCase& c = GetParam();
    std::string prog = script("end.sh", c.body);
    int status = -1;
    ASSERT_EQ(0, run({prog.c_str()}, &status));

    if (c.exitCode >= 0) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(c.exitCode, WEXITSTATUS(status));
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(c.signal, WTERMSIG(status));
    }
    std::vector<std::string> expected;
    if (*c.endLog) expected.push_back(c.endLog);
    EXPECT_EQ(expected, endMessages());
    EXPECT_TRUE(chunks().empty());
}

TEST_P(ForkUtilEnd, WithoutStatusPointerResultIsExitCodeOrMinusTen) {
    const EndCase& c = GetParam();
    std::string prog = script("end.sh", c.body);
    EXPECT_EQ(c.resultNoStatus, run({prog.c_str()}, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ForkUtilEnd,
    ::testing::Values(
        EndCase{"ExitZeroLogsNothing", "exit 0", 0, 0, "", 0},
        EndCase{"ExitThree", "exit 3", 3, 0, "child terminated by exit(3)", 3},
        EndCase{"KilledBySigkill", "kill -9 $$", -1, 9, "child terminated by signal 9", -10},
        EndCase{"KilledBySigterm", "kill -15 $$", -1, 15, "child terminated by signal 15", -10}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(ForkUtilTest, LongOutputArrivesInBoundedChunksWithEveryByte) {
    // 12000 digits without a line feed, so no byte is dropped as a line end.
    std::string prog =
        script("long.sh", "awk 'BEGIN { for (i = 0; i < 2400; i++) printf \"%05d\", i }'");
    int status = -1;
    ASSERT_EQ(0, run({prog.c_str()}, &status));
    EXPECT_EQ(0, status);

    std::string expected;
    char num[8];
    for (int i = 0; i < 2400; i++) {
        snprintf(num, sizeof(num), "%05d", i);
        expected += num;
    }
    auto parts = chunks();
    ASSERT_GE(parts.size(), 3u);
    std::string joined;
    for (const auto& part : parts) {
        EXPECT_LE(part.size(), 4095u);
        joined += part;
    }
    EXPECT_EQ(expected, joined);
}

TEST_F(ForkUtilTest, LastLineBeforeExitIsKept) {
    std::string prog = script("last.sh", "echo 'last words'; exit 5");
    for (int attempt = 0; attempt < 20; attempt++) {
        int status = -1;
        ASSERT_EQ(0, run({prog.c_str()}, &status));
        EXPECT_EQ(5, WEXITSTATUS(status));
    }
    // Exactly what the tool wrote: its final line feed dropped, no "\r".
    EXPECT_EQ(std::vector<std::string>(20, "last words"), chunks());
}

TEST_F(ForkUtilTest, ArgumentsReachProgramUnchangedThroughPath) {
    std::string prog = script("args.sh", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done");
    // A bare name is looked up in PATH; no shell sees the arguments.
    std::string path = mLog.dir() + ":" + getenv("PATH");
    std::string oldPath = getenv("PATH");
    ASSERT_EQ(0, setenv("PATH", path.c_str(), 1));
    int status = -1;
    int result = run({"args.sh", "a b", "it's", "$HOME", "*"}, &status);
    ASSERT_EQ(0, setenv("PATH", oldPath.c_str(), 1));
    ASSERT_EQ(0, result);
    EXPECT_EQ(0, status);

    std::string out;
    for (const auto& part : chunks()) out += part + "\n";
    EXPECT_EQ("<a b>\n<it's>\n<$HOME>\n<*>\n", out);
}

TEST_F(ForkUtilTest, ArgumentListNeedsNoNullTerminator) {
    std::string prog = script("count.sh", "echo \"$# $*\"");
    // The entry after the last argument is not null.
    const char* argv[] = {prog.c_str(), "one", "two", "not an argument"};
    int status = -1;
    ASSERT_EQ(0, forkExecvpExt(3, argv, &status, false));
    EXPECT_EQ(std::vector<std::string>{"2 one two"}, chunks());
}

TEST_F(ForkUtilTest, OutputAndErrorsGoToTerminal) {
    std::string prog =
        script("tty.sh", "[ -t 1 ] && echo 'out is a tty'; [ -t 2 ] && echo 'err is a tty' >&2");
    int status = -1;
    ASSERT_EQ(0, run({prog.c_str()}, &status));
    std::string out;
    for (const auto& part : chunks()) out += part + "\n";
    EXPECT_EQ("out is a tty\nerr is a tty\n", out);
}

TEST_F(ForkUtilTest, MissingProgramFailsInChildOnly) {
    std::string missing = mLog.dir() + "/no-such-program";
    std::string marker = mLog.dir() + "/returned";
    int status = -1;
    int result = run({missing.c_str(), "arg"}, &status);
    // Whoever returns from the call leaves its pid: only the caller may.
    std::ofstream(marker, std::ios::app) << getpid() << "\n";
    ASSERT_EQ(0, result);

    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(127, WEXITSTATUS(status));
    EXPECT_EQ(std::to_string(getpid()) + "\n", zvk::test::ReadFileOr(marker));

    bool found = false;
    for (const auto& msg : messages())
        if (msg.message == "executing " + missing + " failed: No such file or directory\n")
            found = msg.tag == "forkUtil";
    EXPECT_TRUE(found);
    EXPECT_EQ(std::vector<std::string>{"child terminated by exit(127)"}, endMessages());
}

TEST_F(ForkUtilTest, BackgroundProcessHoldingOutputIsWaitedFor) {
    // The script ends at once; what keeps the terminal is its background job.
    std::string prog = script("bg.sh", "(sleep 0.3; echo 'from the background') & echo 'early'");
    int status = -1;
    ASSERT_EQ(0, run({prog.c_str()}, &status));
    std::string out;
    for (const auto& part : chunks()) out += part + "\n";
    EXPECT_EQ("early\nfrom the background\n", out);
}

TEST_F(ForkUtilTest, CallerWithClosedOutputsStillCapturesBoth) {
    // With 1 and 2 closed the terminal's descriptors take those numbers.
    std::string prog = script("both.sh", "echo out; echo err >&2");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)close(STDOUT_FILENO);
        (void)close(STDERR_FILENO);
        int status = -1;
        const char* argv[] = {prog.c_str()};
        int result = forkExecvpExt(1, argv, &status, false);
        _exit(result == 0 && status == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, status);
    std::string out;
    for (const auto& part : chunks()) out += part + "\n";
    EXPECT_EQ("out\nerr\n", out);
}

int gSigintCount = 0;
void count_sigint(int) { gSigintCount++; }

TEST_F(ForkUtilTest, ChildGetsCallersSignalMaskAndCallerGetsItBack) {
    sigset_t mine, before, after;
    sigemptyset(&mine);
    sigaddset(&mine, SIGUSR1);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &mine, &before));

    // grep itself, not a shell: shells reset their signal mask.
    int status = -1;
    ASSERT_EQ(0, run({"grep", "SigBlk", "/proc/self/status"}, &status));
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &before, &after));

    // SIGUSR1 (bit 10) only: not SIGINT or SIGQUIT, which the runner blocks
    // for itself while the child runs.
    EXPECT_EQ(std::vector<std::string>{"SigBlk:\t0000000000000200"}, chunks());
    EXPECT_EQ(1, sigismember(&after, SIGUSR1));
    EXPECT_EQ(0, sigismember(&after, SIGINT));
    EXPECT_EQ(0, sigismember(&after, SIGQUIT));
}

TEST_F(ForkUtilTest, IgnoringInterruptRestoresHandlersAfterwards) {
    struct sigaction counting, old, afterInt, afterQuit;
    memset(&counting, 0, sizeof(counting));
    counting.sa_handler = count_sigint;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(0, sigaction(SIGINT, &counting, &old));

    std::string prog = script("true.sh", "exit 0");
    const char* argv[] = {prog.c_str()};
    int status = -1;
    EXPECT_EQ(0, forkExecvpExt(1, argv, &status, true));
    ASSERT_EQ(0, sigaction(SIGINT, &old, &afterInt));
    ASSERT_EQ(0, sigaction(SIGQUIT, nullptr, &afterQuit));
    EXPECT_EQ(&count_sigint, afterInt.sa_handler);
    EXPECT_EQ(SIG_DFL, afterQuit.sa_handler);
}

}  // namespace
