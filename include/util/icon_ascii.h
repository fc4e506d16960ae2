#pragma once
// The status display's pictures: one fixed table of icon records, indexed by
// the names below. A record says where on the 128 x 64 screen its bitmap
// belongs, so callers name a picture by its index alone.
//
// Bitmap format: h / 8 bands of w bytes, top band first; one byte per column,
// bit 0 the top row of the band, a set bit a lit pixel (the SSD1306 page
// format). The byte for band k, column i is at index k * w + i.
//
// The bitmaps and the table are generated (tools/fontgen) into icon_ascii.cpp.

#include <cstdint>

typedef struct _icon_info_ {
    uint8_t x;      // left column
    uint8_t y;      // top row, a multiple of 8
    uint8_t w;      // width in columns
    uint8_t h;      // height in rows, a multiple of 8
    uint32_t size;  // bitmap length in bytes, w * h / 8
    const uint8_t* dat;
} ICON_INFO;

// Picture names; the value of a name is its index in oled_icons. The table
// serves the camera's whole user interface: the update service shows only
// the progress and success pictures, the other indices are reserved for
// screens of the camera's own application and hold placeholders here.
enum ICON_TYPE : uint32_t {
    ICON_RESERVED_FIRST = 0,  // 0..330: the camera application's pictures
    ICON_RESERVED_LAST_BEFORE_UPDATE = 330,
    ICON_UPDATE_SUC128_64 = 331,          // update succeeded
    ICON_UPGRADE_SCHEDULE00128_64 = 332,  // progress, step 0: the update starts
    ICON_UPGRADE_SCHEDULE01128_64 = 333,
    ICON_UPGRADE_SCHEDULE02128_64 = 334,
    ICON_UPGRADE_SCHEDULE03128_64 = 335,
    ICON_UPGRADE_SCHEDULE04128_64 = 336,
    ICON_UPGRADE_SCHEDULE05128_64 = 337,     // progress, step 5: the last
    ICON_RESERVED_FIRST_AFTER_UPDATE = 338,  // 338..481: the camera application's pictures
    ICON_RESERVED_LAST = 481,
    // 482..514 are named by the camera application but have no record here:
    // an index is valid when it is below oled_icons_num, not below ICON_MAX.
    ICON_UNRECORDED_FIRST = 482,
    ICON_MAX = 515,
};

constexpr uint32_t oled_icons_num = 482;
extern const ICON_INFO oled_icons[oled_icons_num];

// The update service's full-screen pictures, 1024 bytes each.
extern const uint8_t update_suc128_64[1024];
extern const uint8_t upgrade_schedule00128_64[1024];
extern const uint8_t upgrade_schedule01128_64[1024];
extern const uint8_t upgrade_schedule02128_64[1024];
extern const uint8_t upgrade_schedule03128_64[1024];
extern const uint8_t upgrade_schedule04128_64[1024];
extern const uint8_t upgrade_schedule05128_64[1024];
