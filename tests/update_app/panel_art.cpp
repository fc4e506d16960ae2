#include "panel_art.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "sandbox_support.h"
#include "util/font_ascii.h"
#include "util/icon_ascii.h"

namespace update_test {

Ram Blank() {
    Ram r;
    r.fill(0);
    return r;
}

Ram Icon(uint32_t index) {
    Ram r = Blank();
    const ICON_INFO& icon = oled_icons[index];
    for (int band = 0; band < icon.h / 8; ++band)
        for (int col = 0; col < icon.w; ++col)
            r[(icon.y / 8 + band) * 128 + icon.x + col] = icon.dat[band * icon.w + col];
    return r;
}

namespace {

// Glyph bytes and width of one character; unknown characters draw as a
// blank, as the display's text code does.
const uint8_t* Glyph(char c, int* w) {
    if (c >= '0' && c <= '9') {
        *w = digit_w;
        return digit_6_16[c - '0'];
    }
    if (c >= 'A' && c <= 'Z') {
        *w = gArryBigAlpha[c - 'A'].char_w;
        return gArryBigAlpha[c - 'A'].pucChar;
    }
    if (c >= 'a' && c <= 'z') {
        *w = gArrySmallAlpha[c - 'a'].char_w;
        return gArrySmallAlpha[c - 'a'].pucChar;
    }
    *w = other_char_w;
    for (size_t i = 0; i < others_num; ++i)
        if (others_array[i].c == c) return others_array[i].pucChar[0];
    return others_array[0].pucChar[0];
}

}  // namespace

void DrawText(Ram* ram, const std::string& text, int x, int y) {
    for (char c : text) {
        int w = 0;
        const uint8_t* g = Glyph(c, &w);
        for (int col = 0; col < w && x + col < 128; ++col) {
            (*ram)[(y / 8) * 128 + x + col] = g[col];
            (*ram)[(y / 8 + 1) * 128 + x + col] = g[w + col];
        }
        x += w;
    }
}

Pixels ToPixels(const Ram& ram) {
    Pixels p{};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x) p[y][x] = (ram[(y / 8) * 128 + x] >> (y % 8)) & 1;
    return p;
}

bool Dark(const Pixels& p) {
    for (const auto& row : p)
        if (std::any_of(row.begin(), row.end(), [](bool b) { return b; })) return false;
    return true;
}

bool SameRows(const Pixels& a, const Pixels& b, int r0, int r1) {
    for (int y = r0; y < r1; ++y)
        if (a[y] != b[y]) return false;
    return true;
}

bool ParseFrame(const std::string& text, Pixels* out) {
    *out = Pixels{};
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (lines.size() < 33) return false;
    for (int line = 0; line < 32; ++line) {
        const std::string& s = lines[line + 1];
        // Skip the left border, then one cell per code point.
        size_t i = s.find("\xe2\x94\x82");  // │
        if (i == std::string::npos) return false;
        i += 3;
        for (int x = 0; x < 128; ++x) {
            if (i >= s.size()) return false;
            bool top = false, bottom = false;
            if (s[i] == ' ') {
                i += 1;
            } else if (s.compare(i, 3, "\xe2\x96\x80") == 0) {  // ▀
                top = true;
                i += 3;
            } else if (s.compare(i, 3, "\xe2\x96\x84") == 0) {  // ▄
                bottom = true;
                i += 3;
            } else if (s.compare(i, 3, "\xe2\x96\x88") == 0) {  // █
                top = bottom = true;
                i += 3;
            } else {
                return false;
            }
            (*out)[2 * line][x] = top;
            (*out)[2 * line + 1][x] = bottom;
        }
    }
    return true;
}

std::vector<Pixels> ReadFrames(const std::string& frames_dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(frames_dir.c_str())) {
        while (struct dirent* de = readdir(d)) {
            std::string n = de->d_name;
            if (n.size() == 8 && n.compare(4, 4, ".txt") == 0 && isdigit(n[0])) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<Pixels> frames;
    for (const auto& n : names) {
        Pixels p;
        if (ParseFrame(zvk::test::ReadFileOr(frames_dir + "/" + n), &p)) frames.push_back(p);
    }
    return frames;
}

}  // namespace update_test
