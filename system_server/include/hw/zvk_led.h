#pragma once
// The camera's LED driver chip (I2C adapter 0, address 0x77). Register 3
// holds six LED bits (0x3F, two groups of three) and two control bits (0xC0).

#include <memory>

#include "hw/zvk_i2c.h"
#include "hw/zvk_types.h"

class zvk_led {
public:
    zvk_led();
    ~zvk_led();
    zvk_led(const zvk_led&) = delete;
    zvk_led& operator=(const zvk_led&) = delete;

    // Sets the LED bits, keeping the control bits as read.
    void set_light_val(u8 val);
    // As above; with bOwner both control bits are set as well.
    void set_light_val(u8 val, bool bOwner);
    // 1 switches all LEDs on, any other value off; control bits kept.
    void setAllLight(int iOnOff);
    // LEDs off, control bits set.
    void close_all();
    // Everything off, control bits included.
    void power_off_all();
    // Cycles the test pattern at least three times, one second per step.
    int factory_test(int icnt);

private:
    void init();
    void deinit();

    // Restore values for the chip, set at construction; nothing reads them
    // yet.
    [[maybe_unused]] u8 mRestoreLedVal;
    [[maybe_unused]] u8 light_restore_val;
    std::shared_ptr<zvk_i2c> mI2CLight;
};
