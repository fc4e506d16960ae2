// A test binary run through zvk_test_sandbox_main: it re-executes itself in
// the device sandbox, and these tests check what it finds there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sandbox_support.h"
#include "util/unique_fd.h"

namespace zvk::test {
namespace {

TEST(InsideSandbox, TheBinaryWasReexecutedIntoTheSandbox) {
    EXPECT_TRUE(InsideSandbox());
    // Its own PID namespace: process 1 is bubblewrap's init, not the host's.
    std::string init = ReadFileOr("/proc/1/cmdline");
    EXPECT_EQ(init.compare(0, 5, "bwrap"), 0) << init;
}

// The child process runner talks to its children through a pseudo-terminal.
TEST(InsideSandbox, PseudoTerminalsCanBeOpenedThroughDevPtmx) {
    UniqueFd master(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(master.get(), 0);
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    char name[64] = {0};
    ASSERT_EQ(ptsname_r(master.get(), name, sizeof(name)), 0);
    UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(slave.get(), 0) << name;
    ASSERT_EQ(write(slave.get(), "ping\n", 5), 5);
    char buf[16] = {0};
    ssize_t n = read(master.get(), buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ping\r\n");
}

// The property set in this binary's zvk_sandboxed_test() reaches the
// property service of its sandbox.
TEST(InsideSandbox, SeesThePropertiesDeclaredForTheBinary) {
    ProgramResult r = RunProgram({"getprop", "sys.zvk_test"});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out, "declared-in-cmake\n");
}

TEST(InsideSandbox, CameraPlacesAreWritableAndTheRestIsNot) {
    EXPECT_TRUE(WriteFile("/data/probe", "x"));
    EXPECT_TRUE(WriteFile("/mnt/update/probe", "x"));
    EXPECT_FALSE(WriteFile("/usr/probe", "x"));
    EXPECT_FALSE(WriteFile(BuildDir() + "/probe", "x"));
}

}  // namespace
}  // namespace zvk::test
