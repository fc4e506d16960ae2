// What the 128 x 64 status display should show, built pixel by pixel from
// the camera's font and icon tables, independent of the driver's band
// copies and 64-bit merges; and devsim's text frames read back as pictures.
//
// Display RAM, as Pages() and FromPages() hold it: 8 pages of 128 columns,
// one byte per column of a page, bit 0 the page's top row.
//
//          column 0   column 1        column 127
//   page 0 [byte 0]   [byte 1]   ...  [byte 127]     rows 0..7, bit n = row n
//   page 1 [byte 128] [byte 129] ...  [byte 255]     rows 8..15
//   ...
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zvk::test {

struct Picture {
    std::array<std::array<bool, 128>, 64> px{};  // [row][column]

    static Picture FromPages(const uint8_t* ram);
    std::vector<uint8_t> Pages() const;

    void Fill(bool on);
    // A w x h bitmap in band format (h / 8 bands of w bytes) at (x, y),
    // clipped at the panel's edges.
    void Blit(const uint8_t* dat, int x, int y, int w, int h);
    void Rect(int x, int y, int w, int h, bool on);
    // Lit pixels in a rectangle.
    int Lit(int x, int y, int w, int h) const;
    bool Dark() const;
    // Rows [r0, r1) equal.
    bool SameRows(const Picture& other, int r0 = 0, int r1 = 64) const;

    bool operator==(const Picture& other) const { return px == other.px; }
    bool operator!=(const Picture& other) const { return px != other.px; }
};

// One entry of the icon table on an otherwise dark panel.
Picture Icon(uint32_t index);

// The glyph of c as the font tables hold it (normal form), with its width;
// characters the font lacks draw as its first "other" glyph.
const uint8_t* GlyphOf(char c, int* w);
// Text as it should appear: 16-row glyphs side by side from (x, y),
// replacing what is under them, inverted when `high` (parentheses never
// are); returns the column after the last glyph.
int DrawText(Picture& p, const std::string& text, int x, int y, bool high = false);
int TextWidth(const std::string& text);

// One of devsim's text frames (frames/NNNN.txt: a border, then 32 lines of
// half-block characters, two rows each).
bool ParseFrame(const std::string& text, Picture* out);
// Every NNNN.txt of a frames directory, in order.
std::vector<Picture> ReadFrames(const std::string& frames_dir);

}  // namespace zvk::test
