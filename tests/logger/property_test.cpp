// The rotation threshold read from "sys.log_max_size" in a real property
// area. Runs inside the device sandbox (its property service and the
// service's own log directory); every test gets a sandbox of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "files.h"
#include "log/log_wrapper.h"
#include "system_properties.h"

namespace {

const std::string kDir = "/home/nvidia/zorvik/log";
const std::string kFile = kDir + "/ua_log";
const std::string kBack = kFile + ".back";

// "YYYY-MM-DD HH:MM:SS:uuuuuu INFO  t [f.cpp:1]" + message + "\n".
off_t line_length(const std::string& msg) {
    return static_cast<off_t>(std::string("2000-01-01 00:00:00:000000 INFO  t [f.cpp:1]").size() +
                              msg.size() + 1);
}

// The property service applies a change asynchronously; wait until the
// area shows it (bounded, so a lost request fails instead of hanging).
bool set_and_wait(const char* name, const char* value) {
    if (property_set(name, value) != 0) return false;
    return zvk::test::Eventually(
        [&] {
            const char* now = property_get(name);
            return now != nullptr && strcmp(now, value) == 0;
        },
        2);
}

// Whether one line that brings the file to `size` bytes rotates it.
bool rotates_at(off_t size) {
    (void)unlink(kFile.c_str());
    (void)unlink(kBack.c_str());
    const std::string msg = "the line that counts";
    { std::ofstream(kFile) << ""; }
    EXPECT_EQ(0, truncate(kFile.c_str(), size - line_length(msg))) << strerror(errno);
    LogWrapper logger(kDir, "ua_log", true, false);
    logger.log(3, "t", "f.cpp", 1, "%s", msg.c_str());
    return zvk::test::FileExists(kBack);
}

class LogMaxSizeProperty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, __system_properties_init());
        for (const char* dir : {"/home/nvidia/zorvik", "/home/nvidia/zorvik/log"})
            ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST) << dir << ": " << strerror(errno);
    }
};

TEST_F(LogMaxSizeProperty, SandboxDefaultSixtyFourGivesSixtyFourMiB) {
    ASSERT_STREQ("64", property_get("sys.log_max_size"));
    EXPECT_FALSE(rotates_at(67108864 - 1));
    EXPECT_TRUE(rotates_at(67108864));
}

struct ThresholdCase {
    const char* name;
    const char* value;
    off_t threshold;
};

class LogMaxSizeValue : public LogMaxSizeProperty,
                        public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(LogMaxSizeValue, FileRotatesExactlyAtThreshold) {
    ASSERT_TRUE(set_and_wait("sys.log_max_size", GetParam().value));
    EXPECT_FALSE(rotates_at(GetParam().threshold - 1));
    EXPECT_TRUE(rotates_at(GetParam().threshold));
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogMaxSizeValue,
    ::testing::Values(ThresholdCase{"NineIsBelowMinimum", "9", 31457280},
                      ThresholdCase{"TextIsDefault", "abc", 31457280},
                      ThresholdCase{"TenIsTheMinimum", "10", 10485760},
                      ThresholdCase{"HugeIsCappedAt2047MiB", "4096", 2146435072},
                      ThresholdCase{"NegativeIsDefault", "-5", 31457280}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

}  // namespace
