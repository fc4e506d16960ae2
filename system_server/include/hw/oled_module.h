#pragma once
// Driver of the camera's 128 x 64 monochrome OLED status panel: an SSD1306
// controller on I2C bus 2 (address 0x3C) with its reset input on GPIO 259.
//
// The panel is write-only for us: nothing is ever read back, so the frame
// buffer ucBuf is the only record of what the panel shows. Every draw changes
// ucBuf and then flushes the rectangle it touched.
//
// Frame buffer layout (the controller's own page format, so bytes go to the
// panel unchanged):
//
//            column 0    column 1         column 127
//          +-----------+-----------+ ... +-----------+
//   page 0 | byte 0    | byte 1    |     | byte 127  |   rows 0..7
//          +-----------+-----------+ ... +-----------+
//   page 1 | byte 128  | byte 129  |     | byte 255  |   rows 8..15
//          +-----------+-----------+ ... +-----------+
//     ...                                                 ...
//   page 7 | byte 896  | byte 897  |     | byte 1023 |   rows 56..63
//          +-----------+-----------+ ... +-----------+
//
//   one byte = one column of one page:   bit 0 -> row 8p     (top)
//                                        bit 1 -> row 8p + 1
//                                         ...
//                                        bit 7 -> row 8p + 7 (bottom)
//   a set bit is a lit pixel; index = page * 128 + column.
//
// No draw writes outside the 1024 bytes or past column 127, whatever the
// caller passes: text that does not fit is cut at its field, pictures at the
// screen's edges.

#include <cstdint>
#include <memory>

#include "hw/zvk_types.h"
#include "util/font_ascii.h"
#include "util/icon_ascii.h"

class zvk_i2c;

constexpr u8 OLED_W = 128;  // columns
constexpr u8 OLED_H = 64;   // rows
constexpr u8 PAGE_H = 8;    // rows per page
constexpr u8 OLED_PAGES = OLED_H / PAGE_H;
constexpr unsigned OLED_BUF_SIZE = OLED_W * OLED_PAGES;

constexpr unsigned OLED_I2C_BUS = 2;
constexpr unsigned OLED_I2C_ADDR = 0x3C;
constexpr unsigned OLED_RESET_GPIO = 259;

// Vertical placement of an object h rows high whose top is at row y.
typedef struct _page_info_ {
    u8 delta_y;       // y mod 8: the object's first row inside its first page
    u8 page_start;    // y / 8: the first page touched
    u8 dat_page_num;  // h / 8: 8-row bands of source data
    u8 page_num;      // screen pages touched: dat_page_num, +1 when unaligned
} PAGE_INFO;

// Frame-buffer arithmetic without a panel behind it; oled_module draws
// through these.
namespace oled_fb {

// The placement record for an object h rows high at row y.
_page_info_ page_info_convert(u8 y, u8 h);

// Merges one column of new pixels into buf (OLED_BUF_SIZE bytes) at column
// col for an object placed by info. ucMid holds band 0 in its lowest byte,
// band 1 in the next, and so on (info.dat_page_num bands). The rows of the
// first and last touched page outside the object keep their pixels. Pages
// or bands beyond the buffer are left alone.
void set_buf_by_page_info(u8* buf, u8 col, uint64_t ucMid, const _page_info_& info);

}  // namespace oled_fb

class oled_module {
public:
    // Resets, configures, blanks and switches on the panel.
    oled_module();
    // Switches the panel off and gives it a reset pulse.
    ~oled_module();
    oled_module(const oled_module&) = delete;
    oled_module& operator=(const oled_module&) = delete;

    // Blanks a rectangle on the panel and in the frame buffer, in whole
    // pages: y and h are rounded down to multiples of 8 (a height of 12
    // clears one page, below 8 nothing).
    void clear_area(u8 x, u8 y, u8 w, u8 h);
    // From (x, y) to the bottom-right corner.
    void clear_area(u8 x, u8 y);
    // w columns wide, down to the bottom.
    void clear_area_w(u8 x, u8 y, u8 w);
    // h rows high, across to the right edge.
    void clear_area_h(u8 x, u8 y, u8 h);
    // Non-zero switches the panel on, 0 off; RAM and frame buffer stay.
    void display_onoff(u8 sw);

    // Draws str in the 16-row font with its top-left corner at (x, y),
    // inverted when bHigh. width 0: only the text; otherwise the rest of a
    // field width columns wide (cut at the right edge) is painted with the
    // background. A glyph that would pass the field or the screen ends the
    // string there.
    void ssd1306_disp_16_str(const char* str, u8 x, u8 y, bool bHigh, u8 width);
    // A field that runs to the right edge.
    void ssd1306_disp_16_str_fill(const char* str, u8 x, u8 y, bool bHigh);
    // Normal text in the field of columns 12..101 of the top band.
    void disp_ip(const char* ip);

    // Draws record icon_type of oled_icons; an index beyond the table is
    // logged and ignored.
    void disp_icon(uint32_t icon_type);
    void disp_icon(const _icon_info_* pstTmp);
    // Blanks the rectangle of record icon_type.
    void clear_icon(uint32_t icon_type);

    // What the driver has put on the panel (OLED_BUF_SIZE bytes, layout
    // above).
    const u8* frame_buffer() const { return ucBuf; }

private:
    void init();
    void deinit();
    void ssd1306_reset();
    void ssd1306_init();
    void ssd1306_set_on();
    void ssd1306_set_off();
    void ssd1306_fill(u8 dat);

    void disp_dat(u8 col, u8 page, u8 col_w, u8 page_num);
    void clear_area_page(u8 col, u8 page, u8 col_w, u8 page_num);

    void ssd1306_write_cmd(u8 cmd);
    void ssd1306_write_dat(u8 dat);
    // The one place that frames a byte for the bus.
    void ssd1306_write(u8 control, u8 value);

    void SSD_Set_Start_Column(u8 addr);
    void SSD_Set_Start_Page(u8 addr);
    void SSD_Set_RAM_Address(u8 pag, u8 col);
    void SSD_Set_Column_Address(u8 start, u8 end);
    void SSD_Set_Page_Address(u8 start, u8 end);
    void SSD_Set_Display_ON_OFF(u8 attr);
    void SSD_Set_Start_Line(u8 line);
    void SSD_Set_Address_Mode(u8 mode);
    void SSD_Set_Contrast(u8 dat);
    void SSD_Set_Segment_Remap(u8 attr);
    void SSD_Set_Common_Remap(u8 attr);
    void SSD_Set_Multiplex_Ratio(u8 dat);
    void SSD_Set_Entire_Display(u8 attr);
    void SSD_Set_Inverse_Display(u8 attr);
    void SSD_Set_Display_Offset(u8 dat);
    void SSD_Set_Display_Clock(u8 dat);
    void SSD_Set_Precharge_Period(u8 dat);
    void SSD_Set_Segment_Config(u8 left_right, u8 alternative);
    void SSD_Set_VCOM_Level(u8 level);
    void SSD_Set_Charge_Pump(u8 val);
    void SSD_Set_Deactivate_Scroll();
    void SSD_Set_Activate_Scroll();
    void SSD_Set_Nop();
    void SSD_Set_Horizontal_Scroll(u8 LR, u8 start_page, u8 interval, u8 end_page);
    void SSD_Set_Vertical_Scroll(u8 LR, u8 start_page, u8 interval, u8 end_page, u8 offset);
    void SSD_Set_Vertical_Scroll_Area(u8 offset, u8 pages);

    // Text and icon placement, shared by both kinds of drawing.
    void get_char_info(u8 c, CHAR_INFO& info, bool high);
    void get_page_info_convert(u8 y, u8 h, const std::shared_ptr<_page_info_>& pageInfo);
    void set_buf_by_page_info(u8 col_start, uint64_t ucMid,
                              const std::shared_ptr<_page_info_>& pageInfo);
    void set_buf(u8 col, u8 page, u8 dat);
    void set_buf(u8 col, u8 page, const u8* dat, u8 len);
    void set_buf(u8 dat, u8 col, u8 page_start, u8 col_w, u8 page_num);

    void ssd1306_disp_icon(const u8* dat, u8 x, u8 y, u8 w, u8 h);

    std::shared_ptr<zvk_i2c> pstI2C_OLED;
    u8 ucBuf[OLED_BUF_SIZE];
    u8 ucBufLast[OLED_BUF_SIZE];
    u8 mTmpBuf[32];
    std::shared_ptr<_page_info_> mPageInfo;
};
