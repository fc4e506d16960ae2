// What the panel's glass shows: 128 x 64 pixels as a viewer sees them (x to
// the right, y down), plus the drive level that sets how bright lit pixels
// glow. Comparing two pictures tells whether a new frame is worth making.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace devsim {

struct PanelPicture {
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 64;

    std::array<uint8_t, kWidth * kHeight> pixels{};  // 1 = lit, row-major
    uint8_t contrast = 0;                            // 0 when the panel is dark
    bool on = false;  // driven: out of reset, display on, charge pump on

    bool lit(int x, int y) const { return pixels[static_cast<size_t>(y * kWidth + x)] != 0; }
    void set(int x, int y, bool on) { pixels[static_cast<size_t>(y * kWidth + x)] = on ? 1 : 0; }
    int lit_count() const;

    bool operator==(const PanelPicture& o) const {
        return pixels == o.pixels && contrast == o.contrast && on == o.on;
    }
    bool operator!=(const PanelPicture& o) const { return !(*this == o); }
};

// A picture the panel showed for a visible moment, and when.
struct PanelFrame {
    PanelPicture picture;
    double time = 0;   // the panel came to show it: the change that completed it
    double first = 0;  // the first change after the previous frame's picture
};

// Text art: two pixel rows per character cell (upper/lower half blocks,
// full block, blank), 128 columns by 32 lines inside a box frame, UTF-8,
// each line ending in '\n'.
std::string picture_to_text(const PanelPicture& picture);

}  // namespace devsim
