#include "gauge_model.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace devsim {
namespace {

// One SMBus word read as the product does it: select, then a 2-byte read.
// Returns -1 when either phase is refused.
int read_word(GaugeModel& g, uint8_t command) {
    if (!g.write(&command, 1)) return -1;
    uint8_t b[2] = {0, 0};
    if (!g.read(b, 2)) return -1;
    return b[0] | (b[1] << 8);
}

struct SequenceCase {
    const char* name;
    std::vector<uint16_t> script;
    std::vector<int> reads;  // what successive reads return
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class GaugeScript : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(GaugeScript, KthReadReturnsKthValueAndTheLastRepeats) {
    GaugeConfig cfg;
    cfg.values[sbs::kRelativeStateOfCharge] = GetParam().script;
    GaugeModel g(cfg);
    std::vector<int> got;
    for (size_t i = 0; i < GetParam().reads.size(); ++i)
        got.push_back(read_word(g, sbs::kRelativeStateOfCharge));
    EXPECT_EQ(got, GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(StateOfCharge, GaugeScript,
                         ::testing::Values(SequenceCase{"Thirties", {30, 30, 30}, {30, 30, 30, 30}},
                                           SequenceCase{
                                               "LastSampleLower", {30, 30, 29}, {30, 30, 29, 29}},
                                           SequenceCase{"OneHighSample", {100, 0, 0}, {100, 0, 0}},
                                           SequenceCase{"SingleValue", {85}, {85, 85}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GaugeModel, WordArrivesLowByteFirst) {
    GaugeConfig cfg;
    cfg.values[sbs::kTemperature] = {2982};  // 0x0BA6
    GaugeModel g(cfg);
    const uint8_t cmd = sbs::kTemperature;
    ASSERT_TRUE(g.write(&cmd, 1));
    uint8_t b[2];
    ASSERT_TRUE(g.read(b, 2));
    EXPECT_EQ(b[0], 0xA6);
    EXPECT_EQ(b[1], 0x0B);
}

TEST(GaugeModel, UnscriptedCommandsAnswerAHealthyBattery) {
    GaugeModel g(GaugeConfig{});
    EXPECT_EQ(read_word(g, sbs::kTemperature), 2982);
    EXPECT_EQ(read_word(g, sbs::kRelativeStateOfCharge), 85);
    EXPECT_EQ(read_word(g, sbs::kBatteryStatus) & sbs::kStatusDischarging, 0);
}

TEST(GaugeModel, FailureOnEveryDataReadOfOneCommandLeavesOthersAnswering) {
    GaugeConfig cfg;
    cfg.failures.push_back(GaugeFailure{sbs::kTemperature, GaugeFailure::Phase::Data, true, {}});
    GaugeModel g(cfg);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_word(g, sbs::kTemperature), -1);
    EXPECT_EQ(read_word(g, sbs::kBatteryStatus), sbs::kStatusInitialized);
    EXPECT_EQ(g.counters().at(sbs::kTemperature).failed, 3u);
    EXPECT_EQ(g.counters().at(sbs::kTemperature).answered, 0u);
}

TEST(GaugeModel, NthDataReadFailureDoesNotUseUpAScriptedValue) {
    GaugeConfig cfg;
    cfg.values[sbs::kRelativeStateOfCharge] = {30, 29};
    cfg.failures.push_back(
        GaugeFailure{sbs::kRelativeStateOfCharge, GaugeFailure::Phase::Data, false, {2}});
    GaugeModel g(cfg);
    EXPECT_EQ(read_word(g, sbs::kRelativeStateOfCharge), 30);
    EXPECT_EQ(read_word(g, sbs::kRelativeStateOfCharge), -1);
    EXPECT_EQ(read_word(g, sbs::kRelativeStateOfCharge),
              29);  // the retry gets the value that failed
    const auto& c = g.counters().at(sbs::kRelativeStateOfCharge);
    EXPECT_EQ(c.data_reads, 3u);
    EXPECT_EQ(c.answered, 2u);
}

TEST(GaugeModel, SelectFailureRefusesTheRegisterWriteAndKeepsTheOldSelection) {
    GaugeConfig cfg;
    cfg.failures.push_back(
        GaugeFailure{sbs::kTemperature, GaugeFailure::Phase::Select, false, {1}});
    GaugeModel g(cfg);
    EXPECT_EQ(read_word(g, sbs::kBatteryMode), 0x6001);
    const uint8_t cmd = sbs::kTemperature;
    EXPECT_FALSE(g.write(&cmd, 1));
    EXPECT_EQ(g.selected(), sbs::kBatteryMode);
    EXPECT_EQ(read_word(g, sbs::kTemperature), 2982);  // second select is acknowledged
}

TEST(GaugeModel, WriteWordStoresTheCommandsValue) {
    GaugeModel g(GaugeConfig{});
    const uint8_t w[3] = {sbs::kBatteryMode, 0x34, 0x12};
    ASSERT_TRUE(g.write(w, 3));
    EXPECT_EQ(read_word(g, sbs::kBatteryMode), 0x1234);
}

}  // namespace
}  // namespace devsim
