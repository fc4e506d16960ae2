#include "led_model.h"

#include <gtest/gtest.h>

namespace devsim {
namespace {

int read_reg(LedModel& led, uint8_t reg) {
    if (!led.write(&reg, 1)) return -1;
    uint8_t v = 0;
    return led.read(&v, 1) ? v : -1;
}

TEST(LedModel, RegisterThreeStartsAtTheProfilesValue) {
    LedConfig cfg;
    cfg.registers[3] = 0x80;
    LedModel led(cfg);
    EXPECT_EQ(read_reg(led, 3), 0x80);
    EXPECT_EQ(read_reg(led, 6), 0x00);
}

TEST(LedModel, RegisterWriteIsRegisterThenValue) {
    LedModel led(LedConfig{});
    const uint8_t w6[2] = {6, 0x11}, w7[2] = {7, 0x22}, w3[2] = {3, 0xBF};
    ASSERT_TRUE(led.write(w6, 2));
    ASSERT_TRUE(led.write(w7, 2));
    ASSERT_TRUE(led.write(w3, 2));
    EXPECT_EQ(led.reg(6), 0x11);
    EXPECT_EQ(led.reg(7), 0x22);
    EXPECT_EQ(read_reg(led, 3), 0xBF);
    EXPECT_EQ(led.writes_of(3), 1u);
    EXPECT_EQ(led.reads_of(3), 1u);
}

TEST(LedModel, FailedRegisterReadsAreNotAcknowledgedButWritesAre) {
    LedConfig cfg;
    cfg.fail_reads = {3};
    LedModel led(cfg);
    EXPECT_EQ(read_reg(led, 3), -1);
    const uint8_t w3[2] = {3, 0xC0};
    EXPECT_TRUE(led.write(w3, 2));
    EXPECT_EQ(led.reg(3), 0xC0);
    EXPECT_EQ(read_reg(led, 7), 0);
}

TEST(LedModel, WriteToARegisterTheChipLacksIsRefused) {
    LedModel led(LedConfig{});
    const uint8_t w[2] = {0x40, 1};
    EXPECT_FALSE(led.write(w, 2));
}

}  // namespace
}  // namespace devsim
