// The sleep helper sleeps its whole time even when signals interrupt it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "util/msg_util.h"

namespace {

volatile sig_atomic_t gTicks = 0;
void count_tick(int) { gTicks = gTicks + 1; }

int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(SleepMs, ResumesAfterSignalsUntilWholeTimeHasPassed) {
    // Without SA_RESTART every tick ends the nanosleep() early with EINTR.
    struct sigaction tick, old;
    memset(&tick, 0, sizeof(tick));
    tick.sa_handler = count_tick;
    sigemptyset(&tick.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &tick, &old));
    struct itimerval every5ms = {{0, 5000}, {0, 5000}};
    struct itimerval off = {{0, 0}, {0, 0}};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &every5ms, nullptr));

    gTicks = 0;
    int64_t start = monotonic_us();
    msg_util::sleep_ms(60);
    int64_t slept = monotonic_us() - start;

    (void)setitimer(ITIMER_REAL, &off, nullptr);
    (void)sigaction(SIGALRM, &old, nullptr);

    ASSERT_GT(gTicks, 0) << "no signal interrupted the sleep";
    // A lower bound only: the helper must not return before its time.
    EXPECT_GE(slept, 60000);
}

}  // namespace
