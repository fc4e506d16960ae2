// devsim mounted for real in a temporary directory (our own daemon: safe on
// the host) and driven through open/ioctl/read/write like the product does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "program.h"
#include "util/unique_fd.h"

namespace {

constexpr unsigned long kI2cSlave = 0x0703;
constexpr unsigned long kI2cSlaveForce = 0x0706;

using zvk::test::Eventually;
using zvk::test::ReadFileOr;

// Bounds every wait on the daemon: a broken one fails instead of hanging.
constexpr double kGiveUpSeconds = 10;

class DevsimMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse to mount devsim";
        base_ = temp_.path();
        mnt_ = base_ + "/mnt";
        out_ = base_ + "/out";
        ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
        const std::string profile = std::string(DEVSIM_PROFILES) + "/default.json";
        std::vector<std::string> args = {DEVSIM_BINARY, "--profile", profile,      "--mount", mnt_,
                                         "--out",       out_,        "--quiet-ms", "30"};
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        zvk::test::ProgramOptions o;
        o.stdout_path = "/dev/null";
        std::string error;
        ASSERT_TRUE(devsim_.Start(args, o, &error)) << error;
        ASSERT_TRUE(Eventually([&] { return access((mnt_ + "/i2c-2").c_str(), F_OK) == 0; },
                               kGiveUpSeconds))
            << "devsim did not come up";
    }

    // SIGTERM is the way to stop it; the exit status is what the sandbox sees.
    int stop() {
        if (devsim_.pid() <= 0) return -1;
        devsim_.Signal(SIGTERM);
        const bool gone = devsim_.WaitFor(kGiveUpSeconds);
        const int status = devsim_.Stop(SIGKILL, kGiveUpSeconds);
        if (!gone) (void)zvk::test::RunProgram({"umount", "-l", mnt_});
        return gone && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void TearDown() override { (void)stop(); }

    void write_file(const std::string& path, const std::string& text, int* err) {
        *err = 0;
        UniqueFd f(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (f.get() < 0) {
            *err = errno;
            return;
        }
        if (write(f.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            *err = errno;
    }

    std::vector<std::string> extra_args_;  // more devsim options, set before SetUp
    zvk::test::TempDir temp_{"devsim-mount"};
    zvk::test::Process devsim_;
    std::string base_, mnt_, out_;
};

// The same with a standard-mode bus (100 kHz): times long enough to measure.
class DevsimMountAt100kHz : public DevsimMount {
protected:
    DevsimMountAt100kHz() { extra_args_ = {"--bus-khz", "100"}; }
};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

TEST_F(DevsimMount, LedAddressRefusesPlainBindAndWorksForced) {
    UniqueFd f(open((mnt_ + "/i2c-0").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(f.get(), 0) << strerror(errno);
    errno = 0;
    EXPECT_EQ(ioctl(f.get(), kI2cSlave, 0x77), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(ioctl(f.get(), kI2cSlaveForce, 0x77), 0) << strerror(errno);
    const uint8_t w[2] = {3, 0x2A};
    EXPECT_EQ(write(f.get(), w, 2), 2);
    const uint8_t sel = 3;
    ASSERT_EQ(write(f.get(), &sel, 1), 1);
    uint8_t v = 0;
    ASSERT_EQ(read(f.get(), &v, 1), 1);
    EXPECT_EQ(v, 0x2A);
}

TEST_F(DevsimMount, EmptyAddressAndUnboundFileAreNotAcknowledged) {
    UniqueFd bound(open((mnt_ + "/i2c-0").c_str(), O_RDWR | O_CLOEXEC));
    UniqueFd unbound(open((mnt_ + "/i2c-7").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(bound.get(), 0);
    ASSERT_GE(unbound.get(), 0);
    ASSERT_EQ(ioctl(bound.get(), kI2cSlave, 0x50), 0);
    const uint8_t b = 0;
    errno = 0;
    EXPECT_EQ(write(bound.get(), &b, 1), -1);
    EXPECT_TRUE(errno == EREMOTEIO || errno == ENXIO) << strerror(errno);
    uint8_t r[2];
    errno = 0;
    EXPECT_EQ(read(unbound.get(), r, 2), -1);
    EXPECT_TRUE(errno == EREMOTEIO || errno == ENXIO) << strerror(errno);
    // The binding belongs to the open file: the gauge answers on a fresh one.
    UniqueFd gauge(open((mnt_ + "/i2c-7").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(ioctl(gauge.get(), kI2cSlave, 0x0B), 0);
    const uint8_t soc = 0x0D;
    ASSERT_EQ(write(gauge.get(), &soc, 1), 1);
    ASSERT_EQ(read(gauge.get(), r, 2), 2);
    EXPECT_EQ(r[0] | (r[1] << 8), 85);
}

TEST_F(DevsimMount, GpioLineIsExportedDrivenAndUnexported) {
    const std::string gpio = mnt_ + "/gpio";
    int err = 0;
    write_file(gpio + "/export", "259\n", &err);
    ASSERT_EQ(err, 0) << strerror(err);
    EXPECT_EQ(access((gpio + "/gpio259/value").c_str(), R_OK), 0);
    write_file(gpio + "/export", "259\n", &err);
    EXPECT_EQ(err, EBUSY);
    write_file(gpio + "/gpio259/direction", std::string("out\0", 4), &err);
    ASSERT_EQ(err, 0) << strerror(err);
    write_file(gpio + "/gpio259/value", std::string("1\0", 2), &err);
    ASSERT_EQ(err, 0) << strerror(err);
    EXPECT_EQ(ReadFileOr(gpio + "/gpio259/value"), "1\n");
    EXPECT_EQ(ReadFileOr(gpio + "/gpio259/direction"), "out\n");
    write_file(gpio + "/unexport", "259\n", &err);
    ASSERT_EQ(err, 0) << strerror(err);
    EXPECT_NE(access((gpio + "/gpio259/value").c_str(), R_OK), 0);
}

TEST_F(DevsimMount, DrawingBecomesAFrameAndStoppingLeavesTheRecord) {
    UniqueFd f(open((mnt_ + "/i2c-2").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(f.get(), 0);
    ASSERT_EQ(ioctl(f.get(), kI2cSlave, 0x3C), 0);
    for (uint8_t c : {0x8D, 0x14, 0xA1, 0xC8, 0xAF, 0xB1, 0x02, 0x10}) {
        const uint8_t w[2] = {0x00, c};
        ASSERT_EQ(write(f.get(), w, 2), 2);
    }
    const uint8_t d[2] = {0x40, 0x01};  // page 1, column 2, top row: pixel (2, 8)
    ASSERT_EQ(write(f.get(), d, 2), 2);

    const std::string ram = ReadFileOr(mnt_ + "/panel.bin");
    ASSERT_EQ(ram.size(), 1024u);
    EXPECT_EQ(static_cast<uint8_t>(ram[128 + 2]), 0x01);
    const auto state = nlohmann::json::parse(ReadFileOr(mnt_ + "/state.json"));
    EXPECT_EQ(state["display"]["lit_pixels"], 1);
    EXPECT_EQ(state["display"]["on"], true);

    // On a loaded machine the bus may fall quiet between two of the writes
    // above, so an earlier frame can show the panel before the pixel: look
    // for the pixel in any of the first frames.
    EXPECT_TRUE(Eventually(
        [&] {
            for (const char* n : {"0001", "0002", "0003", "0004", "0005", "0006", "0007", "0008"})
                if (ReadFileOr(out_ + "/frames/" + n + ".txt").find("\u2580") !=
                        std::string::npos &&
                    access((out_ + "/frames/" + n + ".png").c_str(), F_OK) == 0)
                    return true;
            return false;
        },
        kGiveUpSeconds))
        << "no frame shows the drawn pixel";

    int err = 0;
    write_file(mnt_ + "/control", "{\"gauge\": {\"adress\": 1}}", &err);
    EXPECT_EQ(err, EINVAL);

    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(access((out_ + "/frames/last.png").c_str(), F_OK), 0);
    EXPECT_NE(access((mnt_ + "/i2c-2").c_str(), F_OK), 0);  // unmounted
    const std::string log = ReadFileOr(out_ + "/transfers.log");
    EXPECT_NE(log.find(" i2c-2 0x3c w 2 4001 ok\n"), std::string::npos);

    // The index names each frame's file; the one with the pixel is lit.
    const auto lines = split(ReadFileOr(out_ + "/frames/index.tsv"), '\n');
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(split(lines[0], '\t')[5], "lit");
    bool indexed = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = split(lines[i], '\t');
        ASSERT_EQ(f.size(), 9u) << lines[i];
        EXPECT_EQ(access((out_ + "/frames/" + f[3]).c_str(), R_OK), 0) << f[3];
        indexed = indexed || (f[4] == "on" && f[5] == "1");
    }
    EXPECT_TRUE(indexed) << "no index line for the frame with the pixel";
}

// Lower bounds only: a loaded machine may take longer, never shorter.
TEST_F(DevsimMountAt100kHz, EachTransferReturnsNoSoonerThanItsTimeOnTheBus) {
    UniqueFd display(open((mnt_ + "/i2c-2").c_str(), O_RDWR | O_CLOEXEC));
    UniqueFd gauge(open((mnt_ + "/i2c-7").c_str(), O_RDWR | O_CLOEXEC));
    UniqueFd nobody(open((mnt_ + "/i2c-0").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(display.get(), 0);
    ASSERT_GE(gauge.get(), 0);
    ASSERT_GE(nobody.get(), 0);
    ASSERT_EQ(ioctl(display.get(), kI2cSlave, 0x3C), 0);
    ASSERT_EQ(ioctl(gauge.get(), kI2cSlave, 0x0B), 0);
    ASSERT_EQ(ioctl(nobody.get(), kI2cSlave, 0x50), 0);
    auto seconds_of = [](auto&& transfer) {
        const auto t0 = std::chrono::steady_clock::now();
        transfer();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // clocks at 100 kHz: start + 9 per byte (the address byte first) + stop
    auto modelled = [](size_t bytes) { return (2 + 9 * (bytes + 1)) / 100e3; };

    std::vector<uint8_t> page(1000, 0x00);
    page[0] = 0x40;
    const uint8_t byte[2] = {0x40, 0x55};
    const uint8_t soc = 0x0D;
    uint8_t word[2];
    long rc[5] = {0, 0, 0, 0, 0};
    const double long_write = seconds_of([&] { rc[0] = write(display.get(), page.data(), 1000); });
    const double fifty_writes = seconds_of([&] {
        for (int i = 0; i < 50; ++i) rc[1] += write(display.get(), byte, 2);
    });
    const double select = seconds_of([&] { rc[2] = write(gauge.get(), &soc, 1); });
    const double word_read = seconds_of([&] { rc[3] = read(gauge.get(), word, 2); });
    // Nobody acknowledges the address: the transfer stops after it.
    const double refused = seconds_of([&] { rc[4] = write(nobody.get(), byte, 2); });

    EXPECT_EQ(rc[0], 1000);
    EXPECT_EQ(rc[1], 100);
    EXPECT_EQ(rc[2], 1);
    EXPECT_EQ(rc[3], 2);
    EXPECT_EQ(rc[4], -1);
    EXPECT_GE(long_write, modelled(1000)) << "one write of 1000 bytes";
    EXPECT_GE(fifty_writes, 50 * modelled(2)) << "50 writes of 2 bytes";
    EXPECT_GE(select, modelled(1)) << "the gauge's register select";
    EXPECT_GE(word_read, modelled(2)) << "the gauge's word read";
    EXPECT_GE(refused, modelled(0)) << "a write nobody acknowledges";

    const auto state = nlohmann::json::parse(ReadFileOr(mnt_ + "/state.json"));
    EXPECT_EQ(state["bus_khz"], 100);
    EXPECT_GE(state["buses"]["2"]["bus_seconds"].get<double>(),
              modelled(1000) + 50 * modelled(2) - 1e-9);
}

}  // namespace
