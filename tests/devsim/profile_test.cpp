#include "profile.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <sstream>

namespace devsim {
namespace {

TEST(Profile, EmptyObjectIsTheHealthyCamera) {
    std::string error;
    auto p = parse_profile("{}", &error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->display.bus, 2);
    EXPECT_EQ(p->display.address, 0x3C);
    EXPECT_EQ(p->gauge.bus, 7);
    EXPECT_EQ(p->gauge.address, 0x0B);
    EXPECT_TRUE(p->led.driver_owned);
    EXPECT_EQ(p->buses, (std::vector<int>{0, 2, 7}));
}

TEST(Profile, GaugeCommandsByNameOrCodeWithSequencesFailuresAndNegativeValues) {
    std::string error;
    auto p = parse_profile(R"({"gauge": {"address": "0x0c",
        "values": {"RelativeStateOfCharge": [30, 30, 29], "0x08": 2731, "Current": -420},
        "failures": [{"command": "Temperature", "reads": [2, 3], "phase": "select"}]}})",
                           &error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->gauge.address, 0x0C);
    EXPECT_EQ(p->gauge.values.at(0x0D), (std::vector<uint16_t>{30, 30, 29}));
    EXPECT_EQ(p->gauge.values.at(0x08), (std::vector<uint16_t>{2731}));
    EXPECT_EQ(p->gauge.values.at(0x0A), (std::vector<uint16_t>{static_cast<uint16_t>(-420)}));
    ASSERT_EQ(p->gauge.failures.size(), 1u);
    EXPECT_EQ(p->gauge.failures[0].command, 0x08);
    EXPECT_EQ(p->gauge.failures[0].phase, GaugeFailure::Phase::Select);
    EXPECT_FALSE(p->gauge.failures[0].hits(1));
    EXPECT_TRUE(p->gauge.failures[0].hits(3));
}

TEST(Profile, DeviceOnAnotherBusAddsThatBus) {
    std::string error;
    auto p = parse_profile(R"({"gauge": {"bus": 1}, "nack_errno": "ENXIO"})", &error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->buses, (std::vector<int>{0, 1, 2, 7}));
    EXPECT_EQ(p->nack_errno, ENXIO);
}

struct BadCase {
    const char* name;
    const char* json;
    const char* mentions;  // the error names what is wrong
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadProfile : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadProfile, IsRefusedWithAReason) {
    std::string error;
    EXPECT_FALSE(parse_profile(GetParam().json, &error));
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadProfile,
    ::testing::Values(
        BadCase{"NotJson", "{", "parse"}, BadCase{"UnknownTopKey", R"({"dispaly": {}})", "dispaly"},
        BadCase{"UnknownDeviceKey", R"({"gauge": {"adress": 11}})", "adress"},
        BadCase{"AddressOutOfRange", R"({"display": {"address": 200}})", "display.address"},
        BadCase{"AddressNotANumber", R"({"led": {"address": "seventy"}})", "led.address"},
        BadCase{"UnknownGaugeCommand", R"({"gauge": {"values": {"Charm": 1}}})", "Charm"},
        BadCase{"BadPhase", R"({"gauge": {"failures": [{"command": 8, "phase": "both"}]}})",
                "phase"},
        BadCase{"PresentNotBoolean", R"({"gauge": {"present": "no"}})", "present"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Profile, EveryShippedProfileParses) {
    DIR* dir = opendir(DEVSIM_PROFILES);
    ASSERT_NE(dir, nullptr) << DEVSIM_PROFILES;
    int count = 0;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
        std::ifstream in(std::string(DEVSIM_PROFILES) + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        EXPECT_TRUE(parse_profile(text.str(), &error)) << name << ": " << error;
        ++count;
    }
    closedir(dir);
    EXPECT_GE(count, 5);
}

}  // namespace
}  // namespace devsim
