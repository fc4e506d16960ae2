#pragma once
// The screens an update shows on the status display, and the update result
// types with the short codes a failure screen shows for them.
//
// These functions own the process's one display object: init_oled_module
// brings the panel up, disp_start_reboot (or deinit_oled_module) takes it
// down. Every function is safe to call without a display object: drawing
// functions then report and draw nothing.

#include <cstdint>
#include <memory>

#include "hw/oled_module.h"

// Results of an update. 0..19 name failures of an earlier package-checking
// stage that this service never produces; 20..28 are the service's own
// failure results. UPDATE_MAX counts the others.
typedef enum _update_type_ {
    START_CHECK = 0,
    ERR_SPACE_LIMIT,
    ERR_RDONLY_DEV,
    ERR_CHECK,
    ERR_OPEN_BIN,
    ERR_READ_KEY,
    ERR_KEY_MISMATCH,
    ERR_READ_VER_LEN,
    ERR_READ_APP_LEN,
    ERR_GET_APP_ZIP,
    ERR_UNZIP_APP,
    ERR_GET_VESK_UPDATE,
    ERR_UNZIP_VESK_UPDATE,
    ERR_APP_HEADER_MID_MISMATCH,
    ERR_APP_HEADER_CID_MISMATCH,
    ERR_APP_READ_APP_CONTENT,
    ERR_APP_READ_HEADER_LEN,
    ERR_APP_HEADER_LEN_MISMATCH1,
    ERR_APP_HEADER_LEN_MISMATCH2,
    ERR_APP_CHECK_BILL,
    ERR_UPAPP_BATTERY_LOW,  // 20
    ERR_UPAPP_GET_APP_TAR,  // 21
    ERR_UPAPP_BILL,         // 22
    ERR_UPAPP_MODUE,        // 23
    ERR_UPAPP_BIN,          // 24
    ERR_UPAPP_LIB,          // 25
    ERR_UPAPP_CFG,          // 26
    ERR_UPAPP_DATA,         // 27
    ERR_UPAPP_DEFAULT,      // 28
    UPDATE_MAX,             // 29
} UPDATE_TYPE;

static_assert(ERR_UPAPP_BATTERY_LOW == 20 && ERR_UPAPP_DEFAULT == 28 && UPDATE_MAX == 29,
              "result codes are the process's exit status: their values are fixed");

// The short text a failure screen shows for one result type.
typedef struct _oled_str_ {
    int32_t type;
    const char* str;
} OLED_STR;

// The short code of every result type, as the failure screen shows it.
// Lookups search in order and compare type. The codes skip 712 and 713.
inline constexpr OLED_STR mSysStr[] = {
    {START_CHECK, "check..."},
    {ERR_SPACE_LIMIT, "701"},
    {ERR_RDONLY_DEV, "702"},
    {ERR_CHECK, "703"},
    {ERR_OPEN_BIN, "704"},
    {ERR_READ_KEY, "705"},
    {ERR_KEY_MISMATCH, "706"},
    {ERR_READ_VER_LEN, "707"},
    {ERR_READ_APP_LEN, "708"},
    {ERR_GET_APP_ZIP, "709"},
    {ERR_UNZIP_APP, "710"},
    {ERR_GET_VESK_UPDATE, "711"},
    {ERR_UNZIP_VESK_UPDATE, "714"},
    {ERR_APP_HEADER_MID_MISMATCH, "801"},
    {ERR_APP_HEADER_CID_MISMATCH, "802"},
    {ERR_APP_READ_APP_CONTENT, "803"},
    {ERR_APP_READ_HEADER_LEN, "804"},
    {ERR_APP_HEADER_LEN_MISMATCH1, "805"},
    {ERR_APP_HEADER_LEN_MISMATCH2, "806"},
    {ERR_APP_CHECK_BILL, "807"},
    {ERR_UPAPP_BATTERY_LOW, "808"},
    {ERR_UPAPP_GET_APP_TAR, "809"},
    {ERR_UPAPP_BILL, "810"},
    {ERR_UPAPP_MODUE, "811"},
    {ERR_UPAPP_BIN, "812"},
    {ERR_UPAPP_LIB, "813"},
    {ERR_UPAPP_CFG, "814"},
    {ERR_UPAPP_DATA, "815"},
    {ERR_UPAPP_DEFAULT, "816"},
};

namespace update_oled_detail {
constexpr bool sys_str_in_type_order() {
    for (int i = 0; i < UPDATE_MAX; i++) {
        if (mSysStr[i].type != i || mSysStr[i].str == nullptr) return false;
    }
    return true;
}
}  // namespace update_oled_detail

static_assert(sizeof(mSysStr) / sizeof(mSysStr[0]) == UPDATE_MAX, "one short code per result type");
static_assert(update_oled_detail::sys_str_in_type_order(), "short codes in result type order");

// The process's display object; null while the display is down. Only
// init_oled_module() and deinit_oled_module() create and destroy it.
extern oled_module* mOLEDModule;

// Brings the panel up (reset, configured, blank, on). Called while a display
// object exists, it reports, replaces the old object and carries on.
void init_oled_module();
// Switches the panel off and releases it; does nothing without a display.
void deinit_oled_module();
// Normal text at (x, y), no field.
void disp_update_str(const char* str, u8 x, u8 y);
// Picture icon_enum of the icon table (see ICON_TYPE).
void disp_update_icon(uint32_t icon_enum);
// The short text of a result type on the second text line.
void disp_update_info(int type);
// "Upgrade Fail" with a free reason below it.
void disp_update_err_str(const char* str);
// "Upgrade Fail" with the short code of a result type below it.
void disp_update_error(int type);
// "reboot in Ns" for N = times .. 1, a second each, then the display goes
// down.
void disp_start_reboot(int times);
// "boot in Ns" for N = 3 .. 1, a second each, then the display goes down.
void disp_start_boot();
void debug_oled();
