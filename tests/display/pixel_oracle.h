#pragma once
// A pixel-level model of the 128 x 64 screen for the display tests: what a
// screen should look like, built pixel by pixel from the font and icon
// tables, independent of the driver's band copies and 64-bit merges.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/font_ascii.h"

namespace display_test {

struct Screen {
    std::array<std::array<bool, 128>, 64> px{};  // [row][column]

    static Screen FromPages(const uint8_t* buf) {
        Screen s;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 128; x++) s.px[y][x] = (buf[(y / 8) * 128 + x] >> (y % 8)) & 1;
        return s;
    }
    std::vector<uint8_t> Pages() const {
        std::vector<uint8_t> out(1024, 0);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 128; x++)
                if (px[y][x]) out[(y / 8) * 128 + x] |= uint8_t(1u << (y % 8));
        return out;
    }
    void Fill(bool on) {
        for (auto& row : px) row.fill(on);
    }
    // A w x h bitmap in band format (h / 8 bands of w bytes) at (x, y).
    void Blit(const uint8_t* dat, int x, int y, int w, int h) {
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                if (x + c < 128 && y + r < 64)
                    px[y + r][x + c] = (dat[(r / 8) * w + c] >> (r % 8)) & 1;
    }
    void Rect(int x, int y, int w, int h, bool on) {
        for (int r = y; r < y + h && r < 64; r++)
            for (int c = x; c < x + w && c < 128; c++) px[r][c] = on;
    }
    int Lit(int x, int y, int w, int h) const {
        int n = 0;
        for (int r = y; r < y + h; r++)
            for (int c = x; c < x + w; c++) n += px[r][c];
        return n;
    }
};

// The glyph of c as the font tables hold it (normal form), with its width.
inline const uint8_t* GlyphOf(char c, int* w) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') {
        *w = digit_w;
        return digit_6_16[u - '0'];
    }
    if (u >= 'A' && u <= 'Z') {
        *w = gArryBigAlpha[u - 'A'].char_w;
        return gArryBigAlpha[u - 'A'].pucChar;
    }
    if (u >= 'a' && u <= 'z') {
        *w = gArrySmallAlpha[u - 'a'].char_w;
        return gArrySmallAlpha[u - 'a'].pucChar;
    }
    *w = other_char_w;
    for (const CHAR_OTHER& o : others_array)
        if (o.c == c) return o.pucChar[0];
    return others_array[0].pucChar[0];
}

// Text as it should appear: glyphs side by side from (x, y), inverted when
// high; returns the column after the last glyph.
inline int DrawText(Screen& s, const std::string& text, int x, int y, bool high = false) {
    for (char c : text) {
        int w = 0;
        const uint8_t* g = GlyphOf(c, &w);
        const bool paren = c == '(' || c == ')';
        for (int r = 0; r < 16; r++)
            for (int j = 0; j < w; j++) {
                const bool on = (g[(r / 8) * w + j] >> (r % 8)) & 1;
                s.px[y + r][x + j] = (high && !paren) ? !on : on;
            }
        x += w;
    }
    return x;
}

inline int TextWidth(const std::string& text) {
    int total = 0;
    for (char c : text) {
        int w = 0;
        (void)GlyphOf(c, &w);
        total += w;
    }
    return total;
}

}  // namespace display_test
