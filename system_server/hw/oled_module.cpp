#include "hw/oled_module.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/check.h"
#include "hw/zvk_gpio.h"
#include "hw/zvk_i2c.h"
#include "log/log_wrapper.h"
#include "util/msg_util.h"

#define OLED_TAG "oled_module"

namespace {

// SSD1306 I2C control byte (datasheet 8.1.5.2): Co = 0 (no further control
// bytes follow), D/C# selects what the next byte is.
constexpr u8 CTRL_COMMAND = 0x00;  // Co = 0, D/C# = 0
constexpr u8 CTRL_DATA = 0x40;     // Co = 0, D/C# = 1

// SSD1306 command bytes (datasheet, section 9 "Command Table").
// Fundamental commands.
constexpr u8 CMD_SET_CONTRAST = 0x81;        // + 1 byte: contrast 0..255
constexpr u8 CMD_ENTIRE_DISPLAY_RAM = 0xA4;  // output follows RAM
constexpr u8 CMD_ENTIRE_DISPLAY_ON = 0xA5;   // every pixel lit, RAM ignored
constexpr u8 CMD_NORMAL_DISPLAY = 0xA6;      // set bit = lit pixel
constexpr u8 CMD_INVERSE_DISPLAY = 0xA7;     // set bit = dark pixel
constexpr u8 CMD_DISPLAY_OFF = 0xAE;         // sleep mode
constexpr u8 CMD_DISPLAY_ON = 0xAF;          // normal operation
// Scrolling commands.
constexpr u8 CMD_HORIZONTAL_SCROLL = 0x26;  // + LR: 0x26 right, 0x27 left
constexpr u8 CMD_VERT_HORIZ_SCROLL = 0x29;  // + LR: 0x29 right, 0x2A left
constexpr u8 CMD_DEACTIVATE_SCROLL = 0x2E;
constexpr u8 CMD_ACTIVATE_SCROLL = 0x2F;
constexpr u8 CMD_VERTICAL_SCROLL_AREA = 0xA3;  // + 2 bytes: fixed rows, scroll rows
constexpr u8 SCROLL_DUMMY_00 = 0x00;           // dummy bytes the scroll set-ups require
constexpr u8 SCROLL_DUMMY_FF = 0xFF;
// Addressing commands.
constexpr u8 CMD_LOWER_COLUMN = 0x00;     // | low nibble of the column (page mode)
constexpr u8 CMD_HIGHER_COLUMN = 0x10;    // | high nibble of the column (page mode)
constexpr u8 CMD_ADDRESSING_MODE = 0x20;  // + 1 byte: 0 horiz., 1 vert., 2 page
constexpr u8 CMD_COLUMN_ADDRESS = 0x21;   // + 2 bytes: start, end (horiz./vert. mode)
constexpr u8 CMD_PAGE_ADDRESS = 0x22;     // + 2 bytes: start, end (horiz./vert. mode)
constexpr u8 CMD_PAGE_START = 0xB0;       // | page 0..7 (page mode)
// Hardware configuration commands.
constexpr u8 CMD_START_LINE = 0x40;         // | display start line 0..63
constexpr u8 CMD_SEGMENT_REMAP_OFF = 0xA0;  // column 0 on SEG0
constexpr u8 CMD_SEGMENT_REMAP_ON = 0xA1;   // column 127 on SEG0
constexpr u8 CMD_MULTIPLEX_RATIO = 0xA8;    // + 1 byte: rows - 1
constexpr u8 CMD_COM_SCAN_NORMAL = 0xC0;    // COM0 -> COM[N-1]
constexpr u8 CMD_COM_SCAN_REMAPPED = 0xC8;  // COM[N-1] -> COM0
constexpr u8 CMD_DISPLAY_OFFSET = 0xD3;     // + 1 byte: vertical shift
constexpr u8 CMD_COM_PINS = 0xDA;           // + 1 byte: 0x02 | remap << 5 | alternative << 4
constexpr u8 COM_PINS_BASE = 0x02;
// Timing and driving scheme commands.
constexpr u8 CMD_DISPLAY_CLOCK = 0xD5;     // + 1 byte: oscillator << 4 | (divide - 1)
constexpr u8 CMD_PRECHARGE_PERIOD = 0xD9;  // + 1 byte: phase 2 << 4 | phase 1
constexpr u8 CMD_VCOMH_LEVEL = 0xDB;       // + 1 byte: deselect level
constexpr u8 CMD_NOP = 0xE3;
// Charge pump (application note "Charge Pump Regulator").
constexpr u8 CMD_CHARGE_PUMP = 0x8D;     // + 1 byte
constexpr u8 CHARGE_PUMP_ENABLE = 0x14;  // the panel has no external VCC: always on

constexpr u8 ADDRESSING_MODE_PAGE = 0x02;
constexpr unsigned RESET_PULSE_MS = 50;
constexpr unsigned POWER_ON_SETTLE_MS = 20;

// One command with its parameter bytes, sent byte by byte.
struct InitCommand {
    u8 len;
    u8 bytes[2];
};

// Power-up configuration for this 128 x 64 panel, in the order of the
// datasheet's "Software Configuration" flow chart. The panel is mounted
// upside down, so both the segment and the COM scan order are remapped:
// together they show the frame buffer upright.
constexpr InitCommand kInitSequence[] = {
    {1, {CMD_DISPLAY_OFF}},                      // sleep while configuring
    {2, {CMD_DISPLAY_CLOCK, 0x80}},              // divide ratio 1, oscillator 8 (reset value)
    {2, {CMD_MULTIPLEX_RATIO, 0x3F}},            // 64 multiplexed rows
    {2, {CMD_DISPLAY_OFFSET, 0x00}},             // no vertical offset
    {1, {CMD_START_LINE | 0}},                   // RAM row 0 at the top
    {2, {CMD_CHARGE_PUMP, CHARGE_PUMP_ENABLE}},  // internal charge pump on
    {1, {CMD_SEGMENT_REMAP_ON}},                 // column 127 on SEG0
    {1, {CMD_COM_SCAN_REMAPPED}},                // scan COM[N-1] to COM0
    {2, {CMD_COM_PINS, COM_PINS_BASE | (0 << 5) | (1 << 4)}},  // alternative pins, no L/R remap
    {2, {CMD_SET_CONTRAST, 0xCF}},                             // contrast 0xCF
    {2, {CMD_PRECHARGE_PERIOD, 0x1F}},                         // phase 1 = 15, phase 2 = 1 clocks
    {2, {CMD_VCOMH_LEVEL, 0x30}},                              // VCOMH deselect level 0x30
    {1, {CMD_ENTIRE_DISPLAY_RAM}},                             // output follows RAM
    {1, {CMD_NORMAL_DISPLAY}},                                 // set bit = lit pixel
    {2, {CMD_ADDRESSING_MODE, ADDRESSING_MODE_PAGE}},          // page addressing throughout
    {1, {CMD_PAGE_START | 0}},                                 // write pointer: page 0 ...
    {1, {CMD_LOWER_COLUMN | 0}},                               // ... column 0, low nibble
    {1, {CMD_HIGHER_COLUMN | 0}},                              // ... column 0, high nibble
    {1, {CMD_DEACTIVATE_SCROLL}},                              // no scrolling
};

inline unsigned buf_index(unsigned page, unsigned col) { return page * OLED_W + col; }

// Columns of a rectangle from col that lie on the screen.
inline u8 clip_cols(unsigned col, unsigned col_w) {
    return col < OLED_W ? static_cast<u8>(std::min(col_w, OLED_W - col)) : 0;
}
// Pages of a rectangle from page that lie on the screen.
inline u8 clip_pages(unsigned page, unsigned page_num) {
    return page < OLED_PAGES ? static_cast<u8>(std::min(page_num, OLED_PAGES - page)) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame-buffer arithmetic

_page_info_ oled_fb::page_info_convert(u8 y, u8 h) {
    _page_info_ info;
    info.delta_y = y & (PAGE_H - 1);
    info.page_start = y >> 3;
    info.dat_page_num = h >> 3;
    info.page_num = info.delta_y == 0 ? info.dat_page_num : info.dat_page_num + 1;
    return info;
}

// An object at an unaligned row straddles page boundaries: with delta_y = 3
// and two bands of data the column looks like this (F = kept rows of the
// first page, L = kept rows of the last page, D = the object's rows):
//
//   page_start     bits 0..2 F, bits 3..7 D
//   page_start+1   bits 0..7 D
//   page_start+2   bits 0..2 D, bits 3..7 L
//
// so the column is assembled as one 64-bit word and cut into bytes again.
void oled_fb::set_buf_by_page_info(u8* buf, u8 col, uint64_t ucMid, const _page_info_& info) {
    if (col >= OLED_W) return;
    const unsigned first = info.page_start;
    const unsigned last = first + info.dat_page_num;
    const unsigned mid_bits = 8u * info.dat_page_num;

    const uint64_t ucFirst =
        first < OLED_PAGES ? (buf[buf_index(first, col)] & (0xFFu >> (8 - info.delta_y))) : 0;
    const uint64_t ucLast =
        last < OLED_PAGES ? (buf[buf_index(last, col)] & (0xFFu << info.delta_y) & 0xFFu) : 0;
    const uint64_t ucDat =
        (mid_bits < 64 ? ucLast << mid_bits : 0) |
        (mid_bits < 64 ? ucMid & ((uint64_t{1} << mid_bits) - 1) : ucMid) << info.delta_y | ucFirst;

    for (unsigned k = 0; k < info.page_num && k < 8; k++) {
        if (first + k >= OLED_PAGES) break;
        buf[buf_index(first + k, col)] = static_cast<u8>(ucDat >> (8 * k));
    }
}

// ---------------------------------------------------------------------------
// Life cycle

oled_module::oled_module() { init(); }

oled_module::~oled_module() {
    deinit();
    mPageInfo.reset();
    pstI2C_OLED.reset();
}

void oled_module::init() {
    memset(ucBuf, 0, sizeof(ucBuf));
    memset(ucBufLast, 0, sizeof(ucBufLast));
    memset(mTmpBuf, 0, sizeof(mTmpBuf));

    pstI2C_OLED.reset(new (std::nothrow) zvk_i2c(OLED_I2C_BUS, OLED_I2C_ADDR, false));
    CHECK_NE(pstI2C_OLED, nullptr);

    mPageInfo.reset(new (std::nothrow) _page_info_{0, 0, 0, 0});
    CHECK_NE(mPageInfo, nullptr);

    ssd1306_init();
}

void oled_module::deinit() {
    ssd1306_set_off();
    ssd1306_reset();
}

// The controller is held in reset while the line is low; released, it comes
// up with its power-on defaults, display off and RAM undefined.
void oled_module::ssd1306_reset() {
    if (gpio_is_requested(OLED_RESET_GPIO) != 1) (void)gpio_request(OLED_RESET_GPIO);
    (void)gpio_direction_output(OLED_RESET_GPIO, 0);
    msg_util::sleep_ms(RESET_PULSE_MS);
    (void)gpio_direction_output(OLED_RESET_GPIO, 1);
}

void oled_module::ssd1306_init() {
    ssd1306_reset();
    for (const InitCommand& c : kInitSequence) {
        for (u8 i = 0; i < c.len; i++) ssd1306_write_cmd(c.bytes[i]);
    }
    // RAM content after reset is undefined: blank it before lighting up.
    ssd1306_fill(0);
    ssd1306_set_on();
    msg_util::sleep_ms(POWER_ON_SETTLE_MS);
}

void oled_module::ssd1306_set_on() { ssd1306_write_cmd(CMD_DISPLAY_ON); }

void oled_module::ssd1306_set_off() { ssd1306_write_cmd(CMD_DISPLAY_OFF); }

void oled_module::ssd1306_fill(u8 dat) {
    memcpy(ucBufLast, ucBuf, sizeof(ucBuf));
    for (u8 p = 0; p < OLED_PAGES; p++) {
        SSD_Set_RAM_Address(p, 0);
        for (u8 x = 0; x < OLED_W; x++) ssd1306_write_dat(dat);
        memset(ucBuf + buf_index(p, 0), dat, OLED_W);
    }
}

// ---------------------------------------------------------------------------
// Bus framing: every byte is its own two-byte write, control byte first.
// The panel is write-only and a failed byte only costs a pixel column, so
// results are not examined.

void oled_module::ssd1306_write(u8 control, u8 value) {
    if (pstI2C_OLED) (void)pstI2C_OLED->i2c_write_byte(control, value);
}

void oled_module::ssd1306_write_cmd(u8 cmd) { ssd1306_write(CTRL_COMMAND, cmd); }

void oled_module::ssd1306_write_dat(u8 dat) { ssd1306_write(CTRL_DATA, dat); }

// ---------------------------------------------------------------------------
// Commands

void oled_module::SSD_Set_Start_Column(u8 addr) {
    ssd1306_write_cmd(CMD_LOWER_COLUMN | (addr & 0x0F));
    ssd1306_write_cmd(CMD_HIGHER_COLUMN | ((addr >> 4) & 0x0F));
}

void oled_module::SSD_Set_Start_Page(u8 addr) { ssd1306_write_cmd(CMD_PAGE_START + addr); }

void oled_module::SSD_Set_RAM_Address(u8 pag, u8 col) {
    SSD_Set_Start_Page(pag);
    SSD_Set_Start_Column(col);
}

void oled_module::SSD_Set_Column_Address(u8 start, u8 end) {
    ssd1306_write_cmd(CMD_COLUMN_ADDRESS);
    ssd1306_write_cmd(start);
    ssd1306_write_cmd(end);
}

void oled_module::SSD_Set_Page_Address(u8 start, u8 end) {
    ssd1306_write_cmd(CMD_PAGE_ADDRESS);
    ssd1306_write_cmd(start);
    ssd1306_write_cmd(end);
}

void oled_module::SSD_Set_Display_ON_OFF(u8 attr) {
    ssd1306_write_cmd(attr ? CMD_DISPLAY_ON : CMD_DISPLAY_OFF);
}

void oled_module::SSD_Set_Start_Line(u8 line) { ssd1306_write_cmd(CMD_START_LINE + line); }

void oled_module::SSD_Set_Address_Mode(u8 mode) {
    ssd1306_write_cmd(CMD_ADDRESSING_MODE);
    ssd1306_write_cmd(mode);
}

void oled_module::SSD_Set_Contrast(u8 dat) {
    ssd1306_write_cmd(CMD_SET_CONTRAST);
    ssd1306_write_cmd(dat);
}

void oled_module::SSD_Set_Segment_Remap(u8 attr) {
    ssd1306_write_cmd(attr ? CMD_SEGMENT_REMAP_ON : CMD_SEGMENT_REMAP_OFF);
}

void oled_module::SSD_Set_Common_Remap(u8 attr) {
    ssd1306_write_cmd(attr ? CMD_COM_SCAN_REMAPPED : CMD_COM_SCAN_NORMAL);
}

void oled_module::SSD_Set_Multiplex_Ratio(u8 dat) {
    ssd1306_write_cmd(CMD_MULTIPLEX_RATIO);
    ssd1306_write_cmd(dat);
}

void oled_module::SSD_Set_Entire_Display(u8 attr) {
    ssd1306_write_cmd(attr ? CMD_ENTIRE_DISPLAY_ON : CMD_ENTIRE_DISPLAY_RAM);
}

void oled_module::SSD_Set_Inverse_Display(u8 attr) {
    ssd1306_write_cmd(attr ? CMD_INVERSE_DISPLAY : CMD_NORMAL_DISPLAY);
}

void oled_module::SSD_Set_Display_Offset(u8 dat) {
    ssd1306_write_cmd(CMD_DISPLAY_OFFSET);
    ssd1306_write_cmd(dat);
}

void oled_module::SSD_Set_Display_Clock(u8 dat) {
    ssd1306_write_cmd(CMD_DISPLAY_CLOCK);
    ssd1306_write_cmd(dat);
}

void oled_module::SSD_Set_Precharge_Period(u8 dat) {
    ssd1306_write_cmd(CMD_PRECHARGE_PERIOD);
    ssd1306_write_cmd(dat);
}

void oled_module::SSD_Set_Segment_Config(u8 left_right, u8 alternative) {
    ssd1306_write_cmd(CMD_COM_PINS);
    ssd1306_write_cmd(static_cast<u8>((left_right << 5) | (alternative << 4) | COM_PINS_BASE));
}

void oled_module::SSD_Set_VCOM_Level(u8 level) {
    ssd1306_write_cmd(CMD_VCOMH_LEVEL);
    ssd1306_write_cmd(level);
}

// The panel has no external VCC supply, so the pump is always switched on.
void oled_module::SSD_Set_Charge_Pump(u8 /*val*/) {
    ssd1306_write_cmd(CMD_CHARGE_PUMP);
    ssd1306_write_cmd(CHARGE_PUMP_ENABLE);
}

void oled_module::SSD_Set_Deactivate_Scroll() { ssd1306_write_cmd(CMD_DEACTIVATE_SCROLL); }

void oled_module::SSD_Set_Activate_Scroll() { ssd1306_write_cmd(CMD_ACTIVATE_SCROLL); }

void oled_module::SSD_Set_Nop() { ssd1306_write_cmd(CMD_NOP); }

void oled_module::SSD_Set_Horizontal_Scroll(u8 LR, u8 start_page, u8 interval, u8 end_page) {
    ssd1306_write_cmd(CMD_HORIZONTAL_SCROLL + LR);
    ssd1306_write_cmd(SCROLL_DUMMY_00);
    ssd1306_write_cmd(start_page);
    ssd1306_write_cmd(interval);
    ssd1306_write_cmd(end_page);
    ssd1306_write_cmd(SCROLL_DUMMY_00);
    ssd1306_write_cmd(SCROLL_DUMMY_FF);
}

void oled_module::SSD_Set_Vertical_Scroll(u8 LR, u8 start_page, u8 interval, u8 end_page,
                                          u8 offset) {
    ssd1306_write_cmd(CMD_VERT_HORIZ_SCROLL + LR);
    ssd1306_write_cmd(SCROLL_DUMMY_00);
    ssd1306_write_cmd(start_page);
    ssd1306_write_cmd(interval);
    ssd1306_write_cmd(end_page);
    ssd1306_write_cmd(offset);
}

void oled_module::SSD_Set_Vertical_Scroll_Area(u8 offset, u8 pages) {
    ssd1306_write_cmd(CMD_VERTICAL_SCROLL_AREA);
    ssd1306_write_cmd(offset);
    ssd1306_write_cmd(pages);
}

// ---------------------------------------------------------------------------
// Flushing and clearing. In page addressing mode the controller advances the
// column by one per data byte within the page, so each page of a rectangle
// is one address set-up followed by its bytes.

void oled_module::disp_dat(u8 col, u8 page, u8 col_w, u8 page_num) {
    col_w = clip_cols(col, col_w);
    page_num = clip_pages(page, page_num);
    for (u8 i = 0; i < page_num; i++) {
        SSD_Set_RAM_Address(page + i, col);
        // Indexed per byte: with col past the edge (col_w 0) not even a
        // pointer into ucBuf may be formed.
        for (u8 j = 0; j < col_w; j++) ssd1306_write_dat(ucBuf[buf_index(page + i, col + j)]);
    }
}

void oled_module::clear_area_page(u8 col, u8 page, u8 col_w, u8 page_num) {
    col_w = clip_cols(col, col_w);
    page_num = clip_pages(page, page_num);
    for (u8 i = 0; i < page_num; i++) {
        SSD_Set_RAM_Address(page + i, col);
        for (u8 j = 0; j < col_w; j++) ssd1306_write_dat(0);
        if (col_w != 0) memset(ucBuf + buf_index(page + i, col), 0, col_w);
    }
}

void oled_module::clear_area(u8 x, u8 y, u8 w, u8 h) {
    clear_area_page(x, y / PAGE_H, w, h / PAGE_H);
}

void oled_module::clear_area(u8 x, u8 y) {
    clear_area(x, y, clip_cols(x, OLED_W), y < OLED_H ? OLED_H - y : 0);
}

void oled_module::clear_area_w(u8 x, u8 y, u8 w) {
    clear_area(x, y, w, y < OLED_H ? OLED_H - y : 0);
}

void oled_module::clear_area_h(u8 x, u8 y, u8 h) { clear_area(x, y, clip_cols(x, OLED_W), h); }

void oled_module::display_onoff(u8 sw) { SSD_Set_Display_ON_OFF(sw); }

// ---------------------------------------------------------------------------
// Frame buffer writes, bounded to the screen.

void oled_module::set_buf(u8 col, u8 page, u8 dat) {
    if (col < OLED_W && page < OLED_PAGES) ucBuf[buf_index(page, col)] = dat;
}

void oled_module::set_buf(u8 col, u8 page, const u8* dat, u8 len) {
    if (page >= OLED_PAGES) return;
    memcpy(ucBuf + buf_index(page, 0) + std::min<unsigned>(col, OLED_W), dat, clip_cols(col, len));
}

void oled_module::set_buf(u8 dat, u8 col, u8 page_start, u8 col_w, u8 page_num) {
    col_w = clip_cols(col, col_w);
    page_num = clip_pages(page_start, page_num);
    if (col_w == 0) return;  // col may lie past the edge: no pointer to form
    for (u8 i = 0; i < page_num; i++) memset(ucBuf + buf_index(page_start + i, col), dat, col_w);
}

void oled_module::get_page_info_convert(u8 y, u8 h, const std::shared_ptr<_page_info_>& pageInfo) {
    *pageInfo = oled_fb::page_info_convert(y, h);
    if (pageInfo->delta_y != 0 && pageInfo->page_num > 3) {
        ZLOG(3, OLED_TAG, "warning: page occupy more than 4");
    }
}

void oled_module::set_buf_by_page_info(u8 col_start, uint64_t ucMid,
                                       const std::shared_ptr<_page_info_>& pageInfo) {
    oled_fb::set_buf_by_page_info(ucBuf, col_start, ucMid, *pageInfo);
}

// ---------------------------------------------------------------------------
// Text

void oled_module::get_char_info(u8 c, CHAR_INFO& info, bool high) {
    memset(mTmpBuf, 0, sizeof(mTmpBuf));

    if (c >= '0' && c <= '9') {
        info.char_w = digit_w;
        info.pucChar = digit_array[high ? 1 : 0][c - '0'];
        return;
    }

    const CHAR_INFO* letter = nullptr;
    if (c >= 'A' && c <= 'Z') letter = &gArryBigAlpha[c - 'A'];
    if (c >= 'a' && c <= 'z') letter = &gArrySmallAlpha[c - 'a'];
    if (letter != nullptr) {
        info.char_w = letter->char_w;
        info.pucChar = letter->pucChar;
        if (high) {
            // Letters store no inverted glyph: build one in the scratch
            // buffer, valid until the next lookup.
            const unsigned n = std::min<unsigned>(2u * letter->char_w, sizeof(mTmpBuf));
            for (unsigned i = 0; i < n; i++) mTmpBuf[i] = static_cast<u8>(~letter->pucChar[i]);
            info.pucChar = mTmpBuf;
        }
        return;
    }

    for (const CHAR_OTHER& other : others_array) {
        if (static_cast<u8>(other.c) == c) {
            info.char_w = other_char_w;
            info.pucChar = other.pucChar[high ? 1 : 0];
            return;
        }
    }

    ZLOG(6, OLED_TAG, "not found char 0x%x", c);
    info.char_w = other_char_w;
    info.pucChar = others_array[0].pucChar[high ? 1 : 0];
}

void oled_module::ssd1306_disp_16_str(const char* str, u8 x, u8 y, bool bHigh, u8 width) {
    if (str == nullptr || !mPageInfo) return;
    // Drawn by its real length: the field bounds it, not a byte-sized count.
    const size_t len = strlen(str);
    unsigned col_start = x;
    const unsigned col_limit = width == 0 ? OLED_W : std::min<unsigned>(x + width, OLED_W);

    if (y + char_h > OLED_H) {
        ZLOG(3, OLED_TAG, "page %d exceed %d\n", y + char_h, OLED_H);
        return;
    }

    get_page_info_convert(y, char_h, mPageInfo);
    const _page_info_ pi = *mPageInfo;
    const bool bAligned = pi.delta_y == 0;

    bool bCut = false;
    for (size_t i = 0; i < len; i++) {
        CHAR_INFO info;
        get_char_info(static_cast<u8>(str[i]), info, bHigh);
        const u8 w = info.char_w;
        if (col_start + w > col_limit) {
            ZLOG(3, OLED_TAG, bAligned ? "!!!exceed %d\n" : "***exceed %d\n",
                 static_cast<int>(col_start + w));
            bCut = true;
            break;
        }
        if (bAligned) {
            // Whole bands: the glyph replaces its 16 rows outright.
            for (u8 k = 0; k < 2; k++)
                set_buf(col_start, pi.page_start + k, info.pucChar + k * w, w);
        } else {
            for (u8 j = 0; j < w; j++) {
                const uint64_t ucMid = info.pucChar[j] | (uint64_t{info.pucChar[w + j]} << 8);
                set_buf_by_page_info(col_start + j, ucMid, mPageInfo);
            }
        }
        col_start += w;
    }

    if (!bCut && width != 0 && col_start < col_limit) {
        const u8 fill = fill_dat[bHigh ? 1 : 0];
        if (bAligned) {
            set_buf(fill, col_start, pi.page_start, col_limit - col_start, pi.page_num);
        } else {
            const uint64_t ucMid = fill | (uint64_t{fill} << 8);
            for (unsigned col = col_start; col < col_limit; col++) {
                set_buf_by_page_info(col, ucMid, mPageInfo);
            }
        }
        col_start = col_limit;
    }

    disp_dat(x, pi.page_start, col_start > x ? col_start - x : 0, pi.page_num);
}

void oled_module::ssd1306_disp_16_str_fill(const char* str, u8 x, u8 y, bool bHigh) {
    ssd1306_disp_16_str(str, x, y, bHigh, clip_cols(x, OLED_W));
}

void oled_module::disp_ip(const char* ip) { ssd1306_disp_16_str(ip, 12, 0, false, 90); }

// ---------------------------------------------------------------------------
// Icons

void oled_module::disp_icon(uint32_t icon_type) {
    if (icon_type >= oled_icons_num) {
        ZLOG(6, OLED_TAG, "disp_icon exceed icon_type %d", static_cast<int>(icon_type));
        return;
    }
    if (icon_type == 0) ZLOG(5, OLED_TAG, "disp icon 0 happen");
    disp_icon(&oled_icons[icon_type]);
}

void oled_module::disp_icon(const _icon_info_* pstTmp) {
    if (pstTmp == nullptr) return;
    ssd1306_disp_icon(pstTmp->dat, pstTmp->x, pstTmp->y, pstTmp->w, pstTmp->h);
}

void oled_module::clear_icon(uint32_t icon_type) {
    if (icon_type >= oled_icons_num) return;
    const ICON_INFO& icon = oled_icons[icon_type];
    clear_area(icon.x, icon.y, icon.w, icon.h);
}

void oled_module::ssd1306_disp_icon(const u8* dat, u8 x, u8 y, u8 w, u8 h) {
    u8 width = w;
    u8 height = h;
    CHECK_NE(width, 0);
    CHECK_NE(height, 0);
    if (dat == nullptr || !mPageInfo) return;

    // Bands that would reach below the bottom row are dropped.
    int iHeight = height;
    while (y + iHeight > OLED_H) iHeight -= PAGE_H;
    if (iHeight <= 0) return;
    height = static_cast<u8>(iHeight);
    // Columns past the right edge are cut; the bitmap's stride stays w.
    width = clip_cols(x, w);

    get_page_info_convert(y, height, mPageInfo);
    const _page_info_ pi = *mPageInfo;
    if (pi.delta_y == 0) {
        for (u8 i = 0; i < pi.page_num; i++) set_buf(x, pi.page_start + i, dat + i * w, width);
    } else {
        // An unaligned column is merged as one 64-bit word (see
        // oled_fb::set_buf_by_page_info); taller objects than 3 bands are not
        // needed by any screen and are refused rather than half-drawn.
        if (pi.dat_page_num > 3) return;
        for (u8 i = 0; i < width; i++) {
            uint64_t ucMid = 0;
            for (u8 k = 0; k < pi.dat_page_num; k++) {
                ucMid |= uint64_t{dat[k * w + i]} << (8 * k);
            }
            set_buf_by_page_info(x + i, ucMid, mPageInfo);
        }
    }
    disp_dat(x, pi.page_start, width, pi.page_num);
}
