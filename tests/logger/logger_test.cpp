// The file logger against real files in a temporary directory. No property
// area is mapped here, so "sys.log_max_size" reads as absent and the
// rotation threshold is the 30 MiB default.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "log/log_wrapper.h"
#include "sys/sig_util.h"

namespace {

constexpr off_t kDefaultThreshold = 31457280;

using zvk::test::FileExists;
using zvk::test::FileSize;
using zvk::test::ReadFileOr;
using zvk::test::ReadLines;

// A sparse file of the given size: as big as the logger's size query sees,
// without writing megabytes.
void make_file_of_size(const std::string& path, off_t size) {
    std::ofstream(path, std::ios::binary) << "";
    ASSERT_EQ(0, truncate(path.c_str(), size)) << path << ": " << strerror(errno);
}

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        LogWrapper::mLogger.reset();
        LogWrapper::deferReport(nullptr);
    }
    // A file-only logger: the system log copy is not what these tests read.
    std::unique_ptr<LogWrapper> makeLogger(const std::string& dir) {
        return std::make_unique<LogWrapper>(dir, "ua_log", true, false);
    }

    zvk::test::TempDir mTemp{"logger"};
    const std::string mDir = mTemp.path();
    const std::string mFile = mDir + "/ua_log";
};

// "YYYY-MM-DD HH:MM:SS:uuuuuu " plus the level name, a blank, the tag, " [",
// the position and "]".
size_t line_length(const char* levelName, const char* tag, const char* file, int line,
                   const std::string& msg) {
    return 27 + strlen(levelName) + 1 + strlen(tag) + 2 + strlen(file) + 1 +
           std::to_string(line).size() + 1 + msg.size() + 1;
}

struct LevelCase {
    const char* name;
    uint8_t level;
    const char* expected;
};

class LoggerLevelName : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LoggerLevelName, LineCarriesLocalTimeLevelTagPositionAndMessage) {
    const LevelCase& c = GetParam();
    auto logger = makeLogger(mDir);
    // The logger's own clock: time() may run a tick behind it.
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    logger->log(c.level, "update_app", "update_app/main.cpp", 42, "value %d of %s", 7, "x");
    gettimeofday(&after, nullptr);

    auto lines = ReadLines(mFile);
    ASSERT_EQ(1u, lines.size());
    std::regex re(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}):(\d{6}) (.*) update_app )"
                  R"(\[update_app/main\.cpp:42\]value 7 of x$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
    EXPECT_EQ(c.expected, m[8].str());

    // The stamp is the local wall-clock time of the call.
    struct tm tm = {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    tm.tm_isdst = -1;
    time_t stamp = mktime(&tm);
    auto us = [](time_t sec, long usec) { return static_cast<int64_t>(sec) * 1000000 + usec; };
    int64_t stampUs = us(stamp, std::stol(m[7]));
    EXPECT_LE(us(before.tv_sec, before.tv_usec), stampUs);
    EXPECT_GE(us(after.tv_sec, after.tv_usec), stampUs);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LoggerLevelName,
    ::testing::Values(LevelCase{"Verbose", 2, "VERBOSE"},
                      LevelCase{"ThreeIsInfoWithTrailingBlank", 3, "INFO "},
                      LevelCase{"FourIsDebug", 4, "DEBUG"}, LevelCase{"Warn", 5, "WARN"},
                      LevelCase{"Error", 6, "ERROR"}, LevelCase{"Fatal", 7, "FATAL"},
                      LevelCase{"EightIsUnknown", 8, "UNKOWN"},
                      LevelCase{"HighestIsUnknown", 255, "UNKOWN"}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// The position part of the prefix for the edges of its fields: what
// printf's "%s %s [%s:%d]" makes of them, whatever the field's size.
struct PositionCase {
    const char* name;
    std::string tag;
    std::string file;
    int line;
};

class LoggerPosition : public LoggerTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(LoggerPosition, IsWrittenAsPrintfWouldWriteIt) {
    const PositionCase& c = GetParam();
    auto logger = makeLogger(mDir);
    logger->log(6, c.tag.c_str(), c.file.c_str(), c.line, "m");
    auto lines = ReadLines(mFile);
    ASSERT_EQ(1u, lines.size());
    char want[2048];
    snprintf(want, sizeof(want), " ERROR %s [%s:%d]m", c.tag.c_str(), c.file.c_str(), c.line);
    ASSERT_GT(lines[0].size(), 26u);
    EXPECT_EQ(lines[0].substr(26), want);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, LoggerPosition,
    ::testing::Values(PositionCase{"LineZero", "update_app", "a.cpp", 0},
                      PositionCase{"NegativeLine", "update_app", "a.cpp", -17},
                      PositionCase{"LargestLine", "update_app", "a.cpp", INT_MAX},
                      PositionCase{"EmptyTagAndFile", "", "", 1},
                      PositionCase{"PathLongerThanAnyPrefixBuffer", "t", std::string(700, 'p'), 9},
                      PositionCase{"TagLongerThanAnyPrefixBuffer", std::string(600, 't'), "f", 9}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return info.param.name; });

TEST_F(LoggerTest, LevelsZeroAndOneWriteNothing) {
    auto logger = makeLogger(mDir);
    logger->log(0, "t", "f.cpp", 1, "level zero");
    logger->log(1, "t", "f.cpp", 2, "level one");
    logger->log(2, "t", "f.cpp", 3, "level two");

    auto lines = ReadLines(mFile);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("level two"));
}

TEST_F(LoggerTest, FormatEndingInLineFeedLeavesEmptyLine) {
    auto logger = makeLogger(mDir);
    logger->log(3, "t", "f.cpp", 1, "first\n");
    logger->log(3, "t", "f.cpp", 2, "second");

    auto lines = ReadLines(mFile);
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("]first"));
    EXPECT_EQ("", lines[1]);
    EXPECT_NE(std::string::npos, lines[2].find("]second"));
}

TEST_F(LoggerTest, AppendsToExistingFile) {
    std::ofstream(mFile) << "earlier line\n";
    auto logger = makeLogger(mDir);
    logger->log(3, "t", "f.cpp", 1, "later");

    auto lines = ReadLines(mFile);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("earlier line", lines[0]);
    EXPECT_NE(std::string::npos, lines[1].find("]later"));
}

TEST_F(LoggerTest, LongMessageReachesFileWhole) {
    std::string msg(5000, 'x');
    msg += "END";
    // Through init(): the system log copy is cut at 1023 characters, the
    // file line must not be.
    LogWrapper::init(mDir, "ua_log", true);
    LogWrapper::mLogger->log(3, "t", "f.cpp", 1, "%s", msg.c_str());

    auto lines = ReadLines(mFile);
    ASSERT_EQ(1u, lines.size());
    ASSERT_GT(lines[0].size(), msg.size());
    EXPECT_EQ(msg, lines[0].substr(lines[0].size() - msg.size()));
}

TEST_F(LoggerTest, MissingNestedDirectoryIsCreated) {
    // Blanks and a quote: the path must reach mkdir as one argument.
    std::string dir = mDir + "/a b/it's/log";
    auto logger = makeLogger(dir);
    logger->log(3, "t", "f.cpp", 1, "in a new directory");

    auto lines = ReadLines(dir + "/ua_log");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("in a new directory"));
}

TEST_F(LoggerTest, WithoutFileNothingIsCreated) {
    std::string dir = mDir + "/never";
    auto logger = std::make_unique<LogWrapper>(dir, "ua_log", false, false);
    logger->log(6, "t", "f.cpp", 1, "only for the system log");
    EXPECT_FALSE(FileExists(dir));
}

TEST_F(LoggerTest, UnopenableFileIsReportedAndLoggingGoesOn) {
    // A directory where the file should be: the open fails.
    ASSERT_EQ(0, mkdir(mFile.c_str(), 0755));
    ::testing::internal::CaptureStderr();
    auto logger = makeLogger(mDir);
    logger->log(3, "t", "f.cpp", 1, "goes nowhere");
    EXPECT_EQ("open log file fail\n", ::testing::internal::GetCapturedStderr());
}

TEST_F(LoggerTest, LineLoggedInForkedChildLandsInSameFile) {
    auto logger = makeLogger(mDir);
    logger->log(3, "t", "f.cpp", 1, "before fork");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        logger->log(3, "t", "f.cpp", 2, "from the child");
        _exit(0);  // no stdio flush here: the line must already be on the file
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    logger->log(3, "t", "f.cpp", 3, "after the child");

    auto lines = ReadLines(mFile);
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("]before fork"));
    EXPECT_NE(std::string::npos, lines[1].find("]from the child"));
    EXPECT_NE(std::string::npos, lines[2].find("]after the child"));
}

// Rotation happens when the file has reached the threshold after a line.
struct RotationCase {
    const char* name;
    off_t sizeAfterLine;  // relative to the threshold
    bool rotates;
};

class LoggerRotation : public LoggerTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LoggerRotation, RotatesOnceLineReachesThreshold) {
    const RotationCase& c = GetParam();
    const std::string msg = "the line that counts";
    off_t lineLen = static_cast<off_t>(line_length("INFO ", "t", "f.cpp", 1, msg));
    make_file_of_size(mFile, kDefaultThreshold + c.sizeAfterLine - lineLen);
    std::ofstream(mFile + ".back") << "previous generation\n";

    auto logger = makeLogger(mDir);
    logger->log(3, "t", "f.cpp", 1, "%s", msg.c_str());

    if (c.rotates) {
        EXPECT_EQ(kDefaultThreshold + c.sizeAfterLine, FileSize(mFile + ".back"));
        EXPECT_EQ(0, FileSize(mFile));
    } else {
        EXPECT_EQ(kDefaultThreshold + c.sizeAfterLine, FileSize(mFile));
        EXPECT_EQ("previous generation\n", ReadFileOr(mFile + ".back"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LoggerRotation,
    ::testing::Values(RotationCase{"OneByteShortKeepsFile", -1, false},
                      RotationCase{"ExactlyAtThresholdRotates", 0, true},
                      RotationCase{"FileAlreadyOverThresholdRotatesAfterFirstLine", 4096, true}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

TEST_F(LoggerTest, RotationReplacesBackAndEndsWithTheTriggeringLine) {
    make_file_of_size(mFile, kDefaultThreshold);
    std::ofstream(mFile + ".back") << "previous generation\n";

    auto logger = makeLogger(mDir);
    logger->log(3, "t", "f.cpp", 1, "triggering line");

    std::string back = ReadFileOr(mFile + ".back");
    EXPECT_EQ(std::string::npos, back.find("previous generation"));
    ASSERT_GT(back.size(), static_cast<size_t>(kDefaultThreshold));
    EXPECT_NE(std::string::npos, back.find("]triggering line\n", kDefaultThreshold));
    EXPECT_EQ("", ReadFileOr(mFile));

    // The next line goes to the new file, which is below the threshold.
    logger->log(3, "t", "f.cpp", 2, "first of the new file");
    auto lines = ReadLines(mFile);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("]first of the new file"));
}

// The SIGPIPE handler only marks its report; the next log call writes it.
class LoggerSigpipe : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &mOldAction));
        ASSERT_EQ(0, install_pipe_signal_handler());
    }
    void TearDown() override {
        (void)sigaction(SIGPIPE, &mOldAction, nullptr);
        LoggerTest::TearDown();
    }
    struct sigaction mOldAction;
};

TEST_F(LoggerSigpipe, WriteToClosedPipeIsReportedBeforeNextLineOnce) {
    auto logger = makeLogger(mDir);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    (void)close(fds[0]);
    errno = 0;
    EXPECT_EQ(-1, write(fds[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);  // the process lives on
    (void)close(fds[1]);

    logger->log(6, "update_app", "f.cpp", 9, "next line");
    logger->log(3, "update_app", "f.cpp", 10, "and another");

    auto lines = ReadLines(mFile);
    ASSERT_EQ(3u, lines.size());
    std::regex report(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{6} INFO  SigUtil )"
        R"(\[system_server/include/sys/sig_util\.h:\d+\]Ignore Pipe Signal\.\.\.\.$)");
    EXPECT_TRUE(std::regex_match(lines[0], report)) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find(" ERROR update_app [f.cpp:9]next line"));
    EXPECT_NE(std::string::npos, lines[2].find("]and another"));
}

TEST_F(LoggerSigpipe, ReportWaitsForLevelThatIsWritten) {
    auto logger = makeLogger(mDir);
    ASSERT_EQ(0, raise(SIGPIPE));
    logger->log(1, "t", "f.cpp", 1, "dropped");
    logger->log(3, "t", "f.cpp", 2, "written");

    auto lines = ReadLines(mFile);
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Ignore Pipe Signal...."));
    EXPECT_NE(std::string::npos, lines[1].find("]written"));
}

struct SizeCase {
    const char* name;
    const char* value;
    uint32_t expected;
};

class LogMaxSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LogMaxSize, PropertyGivesThreshold) {
    EXPECT_EQ(GetParam().expected, log_max_size_from_property(GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogMaxSize,
    ::testing::Values(
        SizeCase{"AbsentIsDefault", nullptr, 31457280u},
        SizeCase{"NineIsBelowMinimum", "9", 31457280u}, SizeCase{"ZeroIsDefault", "0", 31457280u},
        SizeCase{"EmptyIsDefault", "", 31457280u}, SizeCase{"TextIsDefault", "abc", 31457280u},
        SizeCase{"TenIsTheMinimum", "10", 10485760u}, SizeCase{"SixtyFour", "64", 67108864u},
        SizeCase{"LeadingBlanksAndPlusSign", "  +64", 67108864u},
        SizeCase{"StopsAtFirstNonDigit", "12MB", 12582912u},
        SizeCase{"LargestThatFits", "2047", 2146435072u},
        SizeCase{"TwoGiBIsCapped", "2048", 2146435072u},
        SizeCase{"HugeIsCapped", "4096", 2146435072u},
        SizeCase{"OverflowingIsCapped", "99999999999999999999999", 2146435072u},
        SizeCase{"NegativeIsDefault", "-5", 31457280u}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

}  // namespace
