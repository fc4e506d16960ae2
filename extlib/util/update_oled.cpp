#include "update/update_oled.h"

#include <cstdio>
#include <new>

#include "common/check.h"
#include "util/msg_util.h"

// A plain pointer on purpose: when the service ends without an outcome
// screen, the panel must keep showing its last picture. An owning static
// would switch it off in its destructor at exit.
oled_module* mOLEDModule = nullptr;

namespace {

// Give the panel time to settle after power-up, and after power-down before
// the device reboots, so the user sees the last screen go dark cleanly.
constexpr unsigned INIT_SETTLE_MS = 50;
constexpr unsigned DEINIT_SETTLE_MS = 500;
// How long a failure screen stays before the countdown draws over it.
constexpr unsigned ERR_STR_PAUSE_MS = 500;
constexpr unsigned ERR_CODE_PAUSE_MS = 2000;
constexpr unsigned COUNTDOWN_STEP_MS = 1000;
constexpr int BOOT_COUNTDOWN_FROM = 3;

// Screen layout, in pixels: three 16-row text lines below the top band.
constexpr u8 INFO_X = 20, INFO_Y = 16;
constexpr u8 FAIL_TITLE_X = 32, FAIL_TITLE_Y = 16;
constexpr u8 FAIL_REASON_X = 32, FAIL_REASON_Y = 32;
constexpr u8 FAIL_CODE_X = 55, FAIL_CODE_Y = 32;
constexpr u8 REBOOT_X = 32, REBOOT_Y = 48;
constexpr u8 BOOT_X = 20, BOOT_Y = 48;
constexpr const char* FAIL_TITLE = "Upgrade Fail";

const char* sys_str_of(int type) {
    for (const OLED_STR& rec : mSysStr) {
        if (rec.type == type) return rec.str;
    }
    return nullptr;
}

void countdown(const char* fmt, int times, u8 x, u8 y) {
    for (int n = times; n >= 1; n--) {
        char text[32];
        (void)snprintf(text, sizeof(text), fmt, n);
        disp_update_str(text, x, y);
        msg_util::sleep_ms(COUNTDOWN_STEP_MS);
    }
    deinit_oled_module();
}

}  // namespace

void init_oled_module() {
    if (mOLEDModule) {
        CHECK_EQ(mOLEDModule, nullptr);
        // One panel, one driver: the old object must switch the panel off
        // before the new one resets and configures it.
        delete mOLEDModule;
        mOLEDModule = nullptr;
    }
    mOLEDModule = new (std::nothrow) oled_module();
    CHECK_NE(mOLEDModule, nullptr);
    msg_util::sleep_ms(INIT_SETTLE_MS);
}

void deinit_oled_module() {
    if (!mOLEDModule) return;
    delete mOLEDModule;
    mOLEDModule = nullptr;
    msg_util::sleep_ms(DEINIT_SETTLE_MS);
}

// Without a display object there is nothing to draw on: each screen
// function reports it once, from its own line (the report names the function
// and line it comes from), and skips its screen and its pause, which only
// exists so the user can read the screen.

void disp_update_str(const char* str, u8 x, u8 y) {
    CHECK_NE(mOLEDModule, nullptr);
    if (mOLEDModule == nullptr) return;
    mOLEDModule->ssd1306_disp_16_str(str, x, y, false, 0);
}

void disp_update_icon(uint32_t icon_enum) {
    CHECK_NE(mOLEDModule, nullptr);
    if (mOLEDModule == nullptr) return;
    mOLEDModule->disp_icon(icon_enum);
}

void disp_update_info(int type) {
    const char* text = sys_str_of(type);
    if (text == nullptr) return;
    CHECK_NE(mOLEDModule, nullptr);
    if (mOLEDModule == nullptr) return;
    mOLEDModule->clear_area(0, INFO_Y, OLED_W, 2 * PAGE_H);
    disp_update_str(text, INFO_X, INFO_Y);
}

void disp_update_err_str(const char* str) {
    CHECK_NE(mOLEDModule, nullptr);
    if (mOLEDModule == nullptr) return;
    mOLEDModule->clear_area(0, 0);
    disp_update_str(FAIL_TITLE, FAIL_TITLE_X, FAIL_TITLE_Y);
    disp_update_str(str, FAIL_REASON_X, FAIL_REASON_Y);
    msg_util::sleep_ms(ERR_STR_PAUSE_MS);
}

void disp_update_error(int type) {
    CHECK_NE(mOLEDModule, nullptr);
    if (mOLEDModule == nullptr) return;
    mOLEDModule->clear_area(0, 0);
    disp_update_str(FAIL_TITLE, FAIL_TITLE_X, FAIL_TITLE_Y);
    const char* text = sys_str_of(type);
    if (text == nullptr) return;
    disp_update_str(text, FAIL_CODE_X, FAIL_CODE_Y);
    msg_util::sleep_ms(ERR_CODE_PAUSE_MS);
}

void disp_start_reboot(int times) { countdown("reboot in %ds", times, REBOOT_X, REBOOT_Y); }

void disp_start_boot() { countdown("boot in %ds", BOOT_COUNTDOWN_FROM, BOOT_X, BOOT_Y); }

void debug_oled() {}
