#include "hw/zvk_led.h"

#include "log/log_wrapper.h"
#include "util/msg_util.h"

namespace {

// The LED driver shares the display module's log tag.
constexpr const char* TAG = "HwOled";

constexpr unsigned int kAdapter = 0;
constexpr unsigned int kAddr = 0x77;

constexpr u8 kRegCtrl = 3;  // LED bits and control bits
constexpr u8 kRegInitA = 6;
constexpr u8 kRegInitB = 7;

constexpr u8 kLedMask = 0x3F;   // six LEDs, two groups of three
constexpr u8 kCtrlMask = 0xC0;  // the chip's two control bits

// One factory-test cycle: all on, then the same position in both groups,
// then all off.
constexpr u8 kTestPattern[] = {0x3F, 0x09, 0x12, 0x24, 0x00};
constexpr int kMinTestCycles = 3;
constexpr unsigned int kTestStepMs = 1000;

}  // namespace

zvk_led::zvk_led() : mRestoreLedVal(0), light_restore_val(7) { init(); }

zvk_led::~zvk_led() { deinit(); }

void zvk_led::init() {
    // A kernel driver may claim the chip's address; we drive it from user
    // space anyway, hence the forced binding.
    mI2CLight = std::make_shared<zvk_i2c>(kAdapter, kAddr, true);
    (void)mI2CLight->i2c_write_byte(kRegInitA, 0);
    (void)mI2CLight->i2c_write_byte(kRegInitB, 0);
}

void zvk_led::deinit() {}

void zvk_led::set_light_val(u8 val) { set_light_val(val, false); }

void zvk_led::set_light_val(u8 val, bool bOwner) {
    u8 uLed = val & kLedMask;
    u8 uCur = 0;
    if (mI2CLight->i2c_read(kRegCtrl, &uCur, 1) != 0) {
        ZLOG(6, TAG, "set_light_val [0x%x] failed ...", uLed);
        return;
    }
    if (bOwner) uCur |= kCtrlMask;
    u8 uNew = static_cast<u8>((uCur & kCtrlMask) | uLed);
    if (mI2CLight->i2c_write_byte(kRegCtrl, uNew) != 0) {
        ZLOG(6, TAG, "led write val 0x%x fail", uLed);
    }
}

void zvk_led::setAllLight(int iOnOff) {
    u8 uCur = 0;
    if (mI2CLight->i2c_read(kRegCtrl, &uCur, 1) != 0) {
        ZLOG(6, TAG, ">>>> read i2c 0x2 failed...");
        return;
    }
    uCur = (iOnOff == 1) ? static_cast<u8>(uCur | kLedMask) : static_cast<u8>(uCur & kCtrlMask);
    (void)mI2CLight->i2c_write_byte(kRegCtrl, uCur);
}

void zvk_led::close_all() { (void)mI2CLight->i2c_write_byte(kRegCtrl, kCtrlMask); }

void zvk_led::power_off_all() { (void)mI2CLight->i2c_write_byte(kRegCtrl, 0x00); }

int zvk_led::factory_test(int icnt) {
    ZLOG(3, TAG, "factory_test ....");
    int iCycles = icnt < kMinTestCycles ? kMinTestCycles : icnt;
    for (int i = 0; i < iCycles; i++) {
        for (u8 uPattern : kTestPattern) {
            (void)mI2CLight->i2c_write_byte(kRegCtrl, uPattern);
            msg_util::sleep_ms(kTestStepMs);
        }
    }
    return 0;
}
