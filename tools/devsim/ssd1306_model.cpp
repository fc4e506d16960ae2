#include "ssd1306_model.h"

namespace devsim {

namespace {

// Opcodes that take parameter bytes, and how many. Everything else is a
// single-byte command. The parameters follow as further command bytes,
// possibly in later I2C transfers (the driver sends one byte per transfer).
struct MultiByteCommand {
    uint8_t opcode;
    uint8_t params;
};
constexpr MultiByteCommand kMultiByte[] = {
    {0x20, 1},  // memory addressing mode
    {0x21, 2},  // column address range
    {0x22, 2},  // page address range
    {0x26, 6},  // right horizontal scroll set-up
    {0x27, 6},  // left horizontal scroll set-up
    {0x29, 5},  // vertical + right horizontal scroll set-up
    {0x2A, 5},  // vertical + left horizontal scroll set-up
    {0x81, 1},  // contrast
    {0x8D, 1},  // charge pump
    {0xA3, 2},  // vertical scroll area
    {0xA8, 1},  // multiplex ratio
    {0xD3, 1},  // display offset
    {0xD5, 1},  // clock divide / oscillator
    {0xD9, 1},  // pre-charge period
    {0xDA, 1},  // COM pins configuration
    {0xDB, 1},  // VCOMH deselect level
};

size_t params_of(uint8_t opcode) {
    for (const auto& c : kMultiByte)
        if (c.opcode == opcode) return c.params;
    return 0;
}

}  // namespace

Ssd1306Model::Ssd1306Model() { power_on_reset(); }

void Ssd1306Model::power_on_reset() {
    ram_.fill(0);
    in_rectangle_ = false;
    readdressed_ = false;
    settings_ = Settings{};
    column_ = 0;
    page_ = 0;
    pending_opcode_ = 0;
    params_have_ = 0;
    params_need_ = 0;
}

void Ssd1306Model::set_reset_line(bool high) {
    if (!high && !in_reset_) {
        power_on_reset();
        ++resets_;
    }
    if (in_reset_ == high) ++changes_;
    in_reset_ = !high;
}

// The settings picture() depends on, packed so that two states compare in
// one step.
uint64_t Ssd1306Model::picture_settings() const {
    const Settings& s = settings_;
    uint64_t key = 0;
    for (bool b :
         {s.display_on, s.charge_pump, s.segment_remap, s.com_remap, s.inverse, s.entire_on})
        key = key << 1 | (b ? 1 : 0);
    for (uint8_t v : {s.contrast, s.multiplex, s.display_offset, s.start_line}) key = key << 8 | v;
    return key;
}

bool Ssd1306Model::write(const uint8_t* bytes, size_t count) {
    if (in_reset_ || count == 0) return false;
    // Stream of [control, byte] pairs while Co is set; the first control
    // byte with Co clear makes all remaining bytes of the transfer one run
    // of commands or data. A transfer ending right after a control byte is
    // harmless: nothing follows to interpret.
    size_t i = 0;
    while (i < count) {
        uint8_t control = bytes[i++];
        bool data = (control & kCtrlData) != 0;
        if (control & kCtrlContinuation) {
            if (i < count) {
                if (data)
                    data_byte(bytes[i]);
                else
                    command_byte(bytes[i]);
                ++i;
            }
            continue;
        }
        for (; i < count; ++i) {
            if (data)
                data_byte(bytes[i]);
            else
                command_byte(bytes[i]);
        }
    }
    return true;
}

bool Ssd1306Model::read(uint8_t* bytes, size_t count) {
    if (in_reset_) return false;
    uint8_t status = settings_.display_on ? 0x00 : 0x40;
    for (size_t i = 0; i < count; ++i) bytes[i] = status;
    return true;
}

void Ssd1306Model::command_byte(uint8_t b) {
    ++commands_;
    if (params_need_ > 0) {
        params_[params_have_++] = b;
        if (params_have_ == params_need_) {
            params_need_ = 0;
            execute(pending_opcode_);
        }
        return;
    }
    size_t need = params_of(b);
    if (need > 0) {
        pending_opcode_ = b;
        params_have_ = 0;
        params_need_ = need;
        return;
    }
    execute(b);
}

void Ssd1306Model::execute(uint8_t op) {
    const uint64_t before = picture_settings();
    execute_command(op);
    if (picture_settings() != before) ++changes_;

    // The address commands only move the pointer within a refresh; a NOP
    // does nothing at all. Everything else ends the refresh before it and
    // is one of its own.
    const bool address = op <= 0x1F || (op >= 0xB0 && op <= 0xB7) || op == 0x21 || op == 0x22;
    if (address) {
        readdressed_ = true;
    } else if (op != 0xE3) {
        if (refresh_open_) ++refresh_ends_;
        refresh_open_ = true;
        in_rectangle_ = false;
    }
}

void Ssd1306Model::execute_command(uint8_t op) {
    Settings& s = settings_;
    if (op <= 0x0F) {  // lower column nibble (page addressing)
        column_ = static_cast<uint8_t>((column_ & 0xF0) | op);
        return;
    }
    if (op <= 0x1F) {  // higher column nibble (page addressing)
        column_ = static_cast<uint8_t>(((op & 0x07) << 4) | (column_ & 0x0F));
        return;
    }
    if (op >= 0x40 && op <= 0x7F) {
        s.start_line = op & 0x3F;
        return;
    }
    if (op >= 0xB0 && op <= 0xB7) {
        page_ = op & 0x07;
        return;
    }
    switch (op) {
        case 0x20:
            if (params_[0] <= 2) s.mode = static_cast<AddressingMode>(params_[0]);
            break;
        case 0x21:
            s.column_start = params_[0] & 0x7F;
            s.column_end = params_[1] & 0x7F;
            if (s.mode != AddressingMode::Page) column_ = s.column_start;
            break;
        case 0x22:
            s.page_start = params_[0] & 0x07;
            s.page_end = params_[1] & 0x07;
            if (s.mode != AddressingMode::Page) page_ = s.page_start;
            break;
        case 0x26:
        case 0x27:
            s.horizontal_scroll[0] = op;
            for (size_t i = 0; i < 6; ++i) s.horizontal_scroll[i + 1] = params_[i];
            break;
        case 0x29:
        case 0x2A:
            s.vertical_scroll[0] = op;
            for (size_t i = 0; i < 5; ++i) s.vertical_scroll[i + 1] = params_[i];
            break;
        case 0x2E:
            s.scroll_active = false;
            break;
        case 0x2F:
            s.scroll_active = true;
            break;
        case 0x81:
            s.contrast = params_[0];
            break;
        case 0x8D:
            s.charge_pump = (params_[0] & 0x04) != 0;
            break;
        case 0xA0:
            s.segment_remap = false;
            break;
        case 0xA1:
            s.segment_remap = true;
            break;
        case 0xA3:
            s.scroll_area_top = params_[0] & 0x3F;
            s.scroll_area_rows = params_[1] & 0x7F;
            break;
        case 0xA4:
            s.entire_on = false;
            break;
        case 0xA5:
            s.entire_on = true;
            break;
        case 0xA6:
            s.inverse = false;
            break;
        case 0xA7:
            s.inverse = true;
            break;
        case 0xA8:
            // Ratios below 16 rows are invalid and leave the setting alone.
            if ((params_[0] & 0x3F) >= 15) s.multiplex = params_[0] & 0x3F;
            break;
        case 0xAE:
            s.display_on = false;
            break;
        case 0xAF:
            s.display_on = true;
            break;
        case 0xC0:
            s.com_remap = false;
            break;
        case 0xC8:
            s.com_remap = true;
            break;
        case 0xD3:
            s.display_offset = params_[0] & 0x3F;
            break;
        case 0xD5:
            s.clock = params_[0];
            break;
        case 0xD9:
            s.precharge = params_[0];
            break;
        case 0xDA:
            s.com_pins = params_[0];
            break;
        case 0xDB:
            s.vcom = params_[0];
            break;
        case 0xE3:
            break;  // NOP
        default:
            break;  // undefined opcodes are ignored by the controller
    }
}

void Ssd1306Model::data_byte(uint8_t b) {
    ++data_bytes_;
    if (!in_rectangle_ || readdressed_) {
        const bool next_page =
            in_rectangle_ && page_ == run_page_ + 1 && column_ == rectangle_column_;
        if (!next_page) {
            if (refresh_open_) ++refresh_ends_;
            refresh_open_ = true;
            in_rectangle_ = true;
            rectangle_column_ = column_;
        }
        run_page_ = page_;
        readdressed_ = false;
    }
    uint8_t& cell = ram_[static_cast<size_t>(page_) * kColumns + column_];
    if (cell != b) ++changes_;
    cell = b;
    const Settings& s = settings_;
    switch (s.mode) {
        case AddressingMode::Page:
            // The column pointer advances within the page and wraps to the
            // start of the column range; the page never changes.
            column_ = column_ >= s.column_end ? s.column_start : static_cast<uint8_t>(column_ + 1);
            break;
        case AddressingMode::Horizontal:
            if (column_ >= s.column_end) {
                column_ = s.column_start;
                page_ = page_ >= s.page_end ? s.page_start : static_cast<uint8_t>(page_ + 1);
            } else {
                ++column_;
            }
            break;
        case AddressingMode::Vertical:
            if (page_ >= s.page_end) {
                page_ = s.page_start;
                column_ =
                    column_ >= s.column_end ? s.column_start : static_cast<uint8_t>(column_ + 1);
            } else {
                ++page_;
            }
            break;
    }
    column_ &= 0x7F;
    page_ &= 0x07;
}

// The module is mounted rotated by 180 degrees relative to the controller's
// SEG0/COM0 corner, which is why the driver sets A1 and C8:
//
//   viewer x = 0 ........ 127          viewer pixel (x, y) sits on
//   y = 0  +---------------+            SEG(127 - x), COM(63 - y)
//          |               |
//   y = 63 +---------------+            A1: SEGs maps to RAM column 127 - s
//                   SEG0/COM0 corner    C8: COMi scans row N - 1 - i
//
// With both set, viewer (x, y) shows RAM column x, row y: the frame buffer
// appears upright. Without them the picture is mirrored or upside down, as
// on the real panel.
PanelPicture Ssd1306Model::picture() const {
    PanelPicture pic;
    const Settings& s = settings_;
    if (in_reset_ || !s.display_on || !s.charge_pump) return pic;
    pic.on = true;
    pic.contrast = s.contrast;
    const int driven = s.multiplex + 1;
    for (int y = 0; y < kRows; ++y) {
        const int com = kRows - 1 - y;
        if (com >= driven) continue;  // COM lines beyond the multiplex ratio stay dark
        const int scan = s.com_remap ? driven - 1 - com : com;
        const int row = (scan + s.display_offset + s.start_line) % kRows;
        for (int x = 0; x < kColumns; ++x) {
            const int seg = kColumns - 1 - x;
            const int col = s.segment_remap ? kColumns - 1 - seg : seg;
            const uint8_t byte =
                ram_[static_cast<size_t>(row / 8) * kColumns + static_cast<size_t>(col)];
            bool on = (byte >> (row % 8)) & 1;
            if (s.inverse) on = !on;
            if (s.entire_on) on = true;
            pic.set(x, y, on);
        }
    }
    return pic;
}

}  // namespace devsim
