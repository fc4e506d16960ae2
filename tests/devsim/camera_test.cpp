#include "camera.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace devsim {
namespace {

using namespace std::string_literals;

Profile profile_from(const std::string& json) {
    std::string error;
    auto p = parse_profile(json, &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : Profile{};
}

Camera camera_with(const std::string& json = "{}") {
    return Camera(profile_from(json), [] { return 1.5; });
}

std::vector<std::string> fields_of_last_line(const std::string& log) {
    std::string text = log.substr(0, log.size() - 1);
    std::istringstream in(
        text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    return f;
}

int read_word(Camera& cam, uint8_t command) {
    if (cam.write(7, 0x0B, &command, 1) != 1) return -1;
    uint8_t b[2];
    if (cam.read(7, 0x0B, b, 2) != 2) return -1;
    return b[0] | (b[1] << 8);
}

TEST(Camera, DriverOwnedAddressRefusesPlainBindButTakesForcedOne) {
    Camera cam = camera_with();
    EXPECT_EQ(cam.bind(0, 0x77, false), -EBUSY);
    EXPECT_EQ(cam.bind(0, 0x77, true), 0);
    EXPECT_EQ(cam.bind(2, 0x3C, false), 0);
    EXPECT_EQ(cam.bind(0, 0x80, true), -EINVAL);
}

TEST(Camera, TransferToAnEmptyAddressIsNotAcknowledged) {
    Camera cam = camera_with();
    const uint8_t b = 0;
    EXPECT_EQ(cam.write(0, 0x50, &b, 1), -EREMOTEIO);
    Camera enxio = camera_with(R"({"nack_errno": "ENXIO"})");
    EXPECT_EQ(enxio.write(0, 0x50, &b, 1), -ENXIO);
}

TEST(Camera, AbsentDeviceDoesNotAnswer) {
    Camera cam = camera_with(R"({"gauge": {"present": false}, "display": {"present": false}})");
    EXPECT_EQ(read_word(cam, 0x03), -1);
    const uint8_t w[2] = {0x00, 0xAF};
    EXPECT_EQ(cam.write(2, 0x3C, w, 2), -EREMOTEIO);
}

TEST(Camera, EachTransferIsOneRecordLineOfSevenFields) {
    Camera cam = camera_with();
    const uint8_t w[2] = {0x40, 0x12};
    ASSERT_EQ(cam.write(2, 0x3C, w, 2), 2);
    EXPECT_EQ(fields_of_last_line(cam.transfers_log()),
              (std::vector<std::string>{"1.500000", "i2c-2", "0x3c", "w", "2", "4012", "ok"}));
    uint8_t r[2];
    const uint8_t cmd = 0x08;
    ASSERT_EQ(cam.write(7, 0x0B, &cmd, 1), 1);
    ASSERT_EQ(cam.read(7, 0x0B, r, 2), 2);
    EXPECT_EQ(fields_of_last_line(cam.transfers_log()),
              (std::vector<std::string>{"1.500000", "i2c-7", "0x0b", "r", "2", "a60b", "ok"}));
    EXPECT_EQ(cam.read(0, 0x22, r, 1), -EREMOTEIO);
    EXPECT_EQ(fields_of_last_line(cam.transfers_log()),
              (std::vector<std::string>{"1.500000", "i2c-0", "0x22", "r", "1", "-", "nack"}));
    (void)cam.gpio_write("export", "259\n");
    EXPECT_EQ(fields_of_last_line(cam.transfers_log()),
              (std::vector<std::string>{"1.500000", "gpio", "export", "w", "4", "3235390a", "ok"}));
}

struct BusTimeCase {
    const char* name;
    size_t data_bytes;
    bool acknowledged;
    unsigned khz;
    double seconds;
};

class BusTime : public ::testing::TestWithParam<BusTimeCase> {};

TEST_P(BusTime, TransferHoldsTheBusForStartAddressDataWithAcksAndStop) {
    const auto& c = GetParam();
    EXPECT_NEAR(i2c_transfer_seconds(c.data_bytes, c.acknowledged, c.khz), c.seconds, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Transfers, BusTime,
                         ::testing::Values(
                             // 1 + 9 x 3 + 1 = 29 clocks: the display driver's every byte
                             BusTimeCase{"DisplayByteAt400kHz", 2, true, 400, 72.5e-6},
                             BusTimeCase{"RegisterSelectAt100kHz", 1, true, 100, 200e-6},
                             BusTimeCase{"LargestI2cDevTransferAt400kHz", kI2cMaxTransfer, true,
                                         400, (2 + 9 * 8193) / 400e3},
                             BusTimeCase{"UnansweredAddressEndsAfterItsByte", 2, false, 400,
                                         27.5e-6},
                             BusTimeCase{"NoClockMeansNoTime", 2, true, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Camera, TransfersOnOneBusQueueAndTheBusesRunIndependently) {
    double now = 2.0;
    Camera cam(profile_from("{}"), [&now] { return now; });
    cam.set_bus_khz(100);
    const uint8_t w[2] = {0x40, 0x01};
    // Three writes asked for at the same moment (two callers at once)
    // follow each other on bus 2; the gauge on bus 7 does not wait for them.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cam.write(2, 0x3C, w, 2), 2);
    uint8_t r[2];
    ASSERT_EQ(cam.write(7, 0x0B, w, 1), 1);
    ASSERT_EQ(cam.read(7, 0x0B, r, 2), 2);
    EXPECT_NEAR(cam.bus_free_at(2), 2.0 + 3 * 290e-6, 1e-9);
    EXPECT_NEAR(cam.bus_free_at(7), 2.0 + 200e-6 + 290e-6, 1e-9);
    // A transfer asked for once the bus is free again starts then.
    now = 3.0;
    ASSERT_EQ(cam.write(2, 0x3C, w, 2), 2);
    EXPECT_NEAR(cam.bus_free_at(2), 3.0 + 290e-6, 1e-9);
    EXPECT_NEAR(cam.bus_busy_seconds(2), 4 * 290e-6, 1e-9);
    EXPECT_NEAR(nlohmann::json::parse(cam.state_json())["buses"]["2"]["bus_seconds"].get<double>(),
                4 * 290e-6, 1e-9);
}

TEST(Camera, WithoutABusClockTransfersTakeNoTime) {
    Camera cam = camera_with();
    const uint8_t w[2] = {0x40, 0x01};
    ASSERT_EQ(cam.write(2, 0x3C, w, 2), 2);
    EXPECT_EQ(cam.bus_free_at(2), 0);
    EXPECT_EQ(cam.bus_busy_seconds(2), 0);
}

TEST(Camera, ResetPulseOnTheDisplaysLineClearsItAndRefusesWritesMeanwhile) {
    Camera cam = camera_with();
    const uint8_t on[2] = {0x00, 0xAF}, dat[2] = {0x40, 0xFF};
    ASSERT_EQ(cam.write(2, 0x3C, on, 2), 2);
    ASSERT_EQ(cam.write(2, 0x3C, dat, 2), 2);
    ASSERT_EQ(cam.gpio_write("export", "259\n"), 0);
    ASSERT_EQ(cam.gpio_write("gpio259/direction", "out\0"s), 0);
    ASSERT_EQ(cam.gpio_write("gpio259/value", "0\0"s), 0);
    EXPECT_TRUE(cam.display().in_reset());
    EXPECT_EQ(cam.write(2, 0x3C, on, 2), -EREMOTEIO);
    ASSERT_EQ(cam.gpio_write("gpio259/direction", "out\0"s), 0);
    ASSERT_EQ(cam.gpio_write("gpio259/value", "1\0"s), 0);
    EXPECT_FALSE(cam.display().in_reset());
    EXPECT_EQ(cam.display().ram()[0], 0);
    EXPECT_FALSE(cam.display().settings().display_on);
    EXPECT_EQ(cam.write(2, 0x3C, on, 2), 2);
}

TEST(Camera, ControlProfileReplacesTheGaugeScriptMidRun) {
    Camera cam = camera_with();
    EXPECT_EQ(read_word(cam, 0x0D), 85);
    std::string msg;
    ASSERT_EQ(
        cam.control(R"({"name": "low", "gauge": {"values": {"RelativeStateOfCharge": [30, 29]}}})",
                    &msg),
        0)
        << msg;
    EXPECT_EQ(read_word(cam, 0x0D), 30);
    EXPECT_EQ(read_word(cam, 0x0D), 29);
    EXPECT_EQ(cam.profile().name, "low");
}

TEST(Camera, ControlResetPowerCyclesTheDevices) {
    Camera cam = camera_with();
    const uint8_t dat[2] = {0x40, 0xFF};
    ASSERT_EQ(cam.write(2, 0x3C, dat, 2), 2);
    ASSERT_EQ(cam.gpio_write("export", "12"), 0);
    std::string msg;
    ASSERT_EQ(cam.control("reset\n", &msg), 0);
    EXPECT_EQ(cam.display().ram()[0], 0);
    EXPECT_FALSE(cam.gpio().exported(12));
    EXPECT_FALSE(cam.display().in_reset());  // the reset line's pull-up releases it again
}

TEST(Camera, ControlRefusesJunkAndBadProfilesAndSaysWhy) {
    Camera cam = camera_with();
    std::string msg;
    EXPECT_EQ(cam.control("explode", &msg), -EINVAL);
    EXPECT_NE(msg.find("explode"), std::string::npos);
    EXPECT_EQ(cam.control(R"({"gauge": {"adress": 1}})", &msg), -EINVAL);
    EXPECT_NE(msg.find("adress"), std::string::npos);
    EXPECT_EQ(read_word(cam, 0x0D), 85);  // the old behaviour stays
}

TEST(Camera, StateReportCountsWhatHappened) {
    Camera cam = camera_with(R"({"gauge": {"failures": [{"command": "Temperature"}]}})");
    EXPECT_EQ(cam.bind(0, 0x77, true), 0);
    const uint8_t reg3[2] = {3, 0x3F};
    ASSERT_EQ(cam.write(0, 0x77, reg3, 2), 2);
    EXPECT_EQ(read_word(cam, 0x08), -1);
    EXPECT_EQ(read_word(cam, 0x16), 0x0080);
    ASSERT_EQ(cam.gpio_write("export", "259\n"), 0);
    ASSERT_EQ(cam.gpio_write("gpio259/direction", "out\0"s), 0);

    const auto s = nlohmann::json::parse(cam.state_json());
    EXPECT_EQ(s["led"]["registers"]["3"], 0x3F);
    EXPECT_EQ(s["led"]["writes"]["3"], 1);
    EXPECT_EQ(s["gauge"]["commands"]["0x08"]["failed"], 1);
    EXPECT_EQ(s["gauge"]["commands"]["0x16"]["answered"], 1);
    EXPECT_EQ(s["buses"]["7"]["transfers"], 4);
    EXPECT_EQ(s["buses"]["7"]["nacks"], 1);
    EXPECT_EQ(s["buses"]["0"]["writes"], 1);
    EXPECT_EQ(s["transfers"], 5);
    EXPECT_EQ(s["gpio"]["lines"]["259"]["direction"], "out");
    EXPECT_EQ(s["gpio"]["lines"]["259"]["value"], 0);
    EXPECT_EQ(s["display"]["in_reset"], true);
}

}  // namespace
}  // namespace devsim
