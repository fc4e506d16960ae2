// The SIGPIPE handler: a write to a closed pipe fails instead of ending the
// process, and the signal shows in the log once a logger can write it.

#include "sys/sig_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_logger.h"

namespace {

class PipeSignal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &mOld));
        ASSERT_EQ(0, install_pipe_signal_handler());
    }
    void TearDown() override {
        (void)sigaction(SIGPIPE, &mOld, nullptr);
        LogWrapper::mLogger.reset();
        LogWrapper::deferReport(nullptr);
    }

    struct sigaction mOld;
};

int write_to_closed_pipe() {
    int fds[2];
    if (pipe(fds) != 0) return -2;
    (void)close(fds[0]);
    errno = 0;
    ssize_t n = write(fds[1], "x", 1);
    int err = errno;
    (void)close(fds[1]);
    return n < 0 ? err : 0;
}

TEST_F(PipeSignal, SignalBeforeLoggerExistsIsWrittenByFirstLogger) {
    ASSERT_FALSE(LogWrapper::mLogger);
    EXPECT_EQ(EPIPE, write_to_closed_pipe());

    zvk::test::TestLogger log;
    ZLOG(3, "update_app", "started");

    const std::string text = log.Read().text();
    size_t report = text.find(" INFO  SigUtil [system_server/include/sys/sig_util.h:");
    size_t started = text.find(" INFO  update_app [tests/common/sig_util_test.cpp:");
    ASSERT_NE(std::string::npos, report) << text;
    ASSERT_NE(std::string::npos, started) << text;
    EXPECT_LT(report, started);
    EXPECT_NE(std::string::npos, text.find("]Ignore Pipe Signal....\n"));
}

TEST_F(PipeSignal, SeveralSignalsBeforeOneLineGiveOneReport) {
    zvk::test::TestLogger log;
    EXPECT_EQ(EPIPE, write_to_closed_pipe());
    EXPECT_EQ(EPIPE, write_to_closed_pipe());
    ZLOG(3, "update_app", "after two");
    ZLOG(3, "update_app", "and one more");

    const std::string text = log.Read().text();
    size_t first = text.find("Ignore Pipe Signal....");
    ASSERT_NE(std::string::npos, first) << text;
    EXPECT_EQ(std::string::npos, text.find("Ignore Pipe Signal....", first + 1)) << text;
    EXPECT_LT(first, text.find("]after two"));
}

}  // namespace
