// A model of the SSD1306 OLED controller as seen over I2C: the command
// interpreter, the 1,024-byte display RAM and the settings that decide what
// the glass shows. No FUSE, no files: the camera model feeds it transfers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "panel_picture.h"

namespace devsim {

class Ssd1306Model {
public:
    static constexpr int kColumns = 128;
    static constexpr int kPages = 8;
    static constexpr int kRows = 64;
    static constexpr size_t kRamSize = kColumns * kPages;

    // Control byte of every I2C write: Co (bit 7) = only one byte follows
    // before the next control byte; D/C# (bit 6) = data rather than command.
    static constexpr uint8_t kCtrlContinuation = 0x80;
    static constexpr uint8_t kCtrlData = 0x40;

    enum class AddressingMode : uint8_t { Horizontal = 0, Vertical = 1, Page = 2 };

    struct Settings {
        bool display_on = false;     // AE / AF
        bool charge_pump = false;    // 8D 14 / 8D 10: without it the panel has no drive voltage
        bool segment_remap = false;  // A0 / A1
        bool com_remap = false;      // C0 / C8
        bool inverse = false;        // A6 / A7
        bool entire_on = false;      // A4 / A5
        bool scroll_active = false;  // 2E / 2F
        uint8_t contrast = 0x7F;     // 81 xx
        uint8_t multiplex = 63;      // A8 xx: rows driven = multiplex + 1
        uint8_t display_offset = 0;  // D3 xx
        uint8_t start_line = 0;      // 40..7F
        uint8_t clock = 0x80;        // D5 xx
        uint8_t precharge = 0x22;    // D9 xx
        uint8_t com_pins = 0x12;     // DA xx
        uint8_t vcom = 0x20;         // DB xx
        AddressingMode mode = AddressingMode::Page;  // 20 xx
        uint8_t column_start = 0, column_end = 127;  // 21 xx xx
        uint8_t page_start = 0, page_end = 7;        // 22 xx xx
        std::array<uint8_t, 7> horizontal_scroll{};  // [0] = 26 or 27, then its six parameters
        std::array<uint8_t, 6> vertical_scroll{};    // [0] = 29 or 2A, then its five parameters
        uint8_t scroll_area_top = 0, scroll_area_rows = 64;  // A3 xx xx
    };

    Ssd1306Model();

    // One I2C write addressed to the controller. Returns false when the
    // controller does not acknowledge (held in reset or an empty write).
    bool write(const uint8_t* bytes, size_t count);
    // One I2C read: the status byte (bit 6 set while the display is off),
    // repeated. False while held in reset.
    bool read(uint8_t* bytes, size_t count);

    // The RES# pin: low holds the controller in reset (RAM cleared, every
    // setting back to its power-on value, no acknowledge); high releases it.
    void set_reset_line(bool high);
    bool in_reset() const { return in_reset_; }

    const std::array<uint8_t, kRamSize>& ram() const { return ram_; }
    const Settings& settings() const { return settings_; }
    uint8_t column() const { return column_; }
    uint8_t page() const { return page_; }

    // What a viewer sees on the glass, given RAM and settings.
    PanelPicture picture() const;

    // Counters for the state report.
    uint64_t commands() const { return commands_; }
    uint64_t data_bytes() const { return data_bytes_; }
    uint64_t resets() const { return resets_; }
    // Counts what may change the picture: a RAM byte taking a new value, a
    // setting that picture() reads changing, entering or leaving reset.
    // Rewriting a byte with its own value or moving the pointer counts
    // nothing, so a caller can tell a redraw of the same picture from a new one.
    uint64_t changes() const { return changes_; }
    // Counts the ends of refreshes. A refresh is what a driver sends to put
    // one rectangle on the panel: page by page, each page run addressed by
    // the page and column commands and followed by its data, the next page
    // run one page further down at the same column. A refresh ends where
    // a write starts anything else: data at a place that neither continues
    // the current page run nor begins the next page of the rectangle, or a
    // command other than the address commands (which is a refresh of its
    // own: display on, contrast, ...).
    uint64_t refresh_ends() const { return refresh_ends_; }

private:
    void power_on_reset();
    void command_byte(uint8_t b);
    void execute(uint8_t opcode);
    void execute_command(uint8_t opcode);
    void data_byte(uint8_t b);
    uint64_t picture_settings() const;

    std::array<uint8_t, kRamSize> ram_{};
    Settings settings_;
    uint8_t column_ = 0;
    uint8_t page_ = 0;
    bool in_reset_ = false;

    // A multi-byte command in progress: its opcode, the parameters seen so
    // far and how many it needs. Parameters may arrive in later transfers.
    uint8_t pending_opcode_ = 0;
    std::array<uint8_t, 7> params_{};
    size_t params_have_ = 0;
    size_t params_need_ = 0;

    uint64_t commands_ = 0;
    uint64_t data_bytes_ = 0;
    uint64_t resets_ = 0;
    uint64_t changes_ = 0;

    // Refresh tracking (refresh_ends()).
    uint64_t refresh_ends_ = 0;
    bool refresh_open_ = false;     // something was sent since the last refresh end
    bool in_rectangle_ = false;     // the open refresh is a rectangle of data
    bool readdressed_ = false;      // an address command came after the last data byte
    uint8_t rectangle_column_ = 0;  // its first column
    uint8_t run_page_ = 0;          // the page of its current page run
};

}  // namespace devsim
