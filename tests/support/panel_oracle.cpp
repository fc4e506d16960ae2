#include "panel_oracle.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "files.h"
#include "util/font_ascii.h"
#include "util/icon_ascii.h"

namespace zvk::test {

Picture Picture::FromPages(const uint8_t* ram) {
    Picture p;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 128; x++) p.px[y][x] = (ram[(y / 8) * 128 + x] >> (y % 8)) & 1;
    return p;
}

std::vector<uint8_t> Picture::Pages() const {
    std::vector<uint8_t> out(1024, 0);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 128; x++)
            if (px[y][x]) out[(y / 8) * 128 + x] |= uint8_t(1u << (y % 8));
    return out;
}

void Picture::Fill(bool on) {
    for (auto& row : px) row.fill(on);
}

void Picture::Blit(const uint8_t* dat, int x, int y, int w, int h) {
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            if (x + c < 128 && y + r < 64) px[y + r][x + c] = (dat[(r / 8) * w + c] >> (r % 8)) & 1;
}

void Picture::Rect(int x, int y, int w, int h, bool on) {
    for (int r = y; r < y + h && r < 64; r++)
        for (int c = x; c < x + w && c < 128; c++) px[r][c] = on;
}

int Picture::Lit(int x, int y, int w, int h) const {
    int n = 0;
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++) n += px[r][c];
    return n;
}

bool Picture::Dark() const {
    for (const auto& row : px)
        if (std::any_of(row.begin(), row.end(), [](bool b) { return b; })) return false;
    return true;
}

bool Picture::SameRows(const Picture& other, int r0, int r1) const {
    for (int y = r0; y < r1; ++y)
        if (px[y] != other.px[y]) return false;
    return true;
}

Picture Icon(uint32_t index) {
    const ICON_INFO& icon = oled_icons[index];
    Picture p;
    p.Blit(icon.dat, icon.x, icon.y, icon.w, icon.h);
    return p;
}

const uint8_t* GlyphOf(char c, int* w) {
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

int DrawText(Picture& p, const std::string& text, int x, int y, bool high) {
    for (char c : text) {
        int w = 0;
        const uint8_t* g = GlyphOf(c, &w);
        const bool paren = c == '(' || c == ')';
        for (int r = 0; r < 16 && y + r < 64; r++)
            for (int j = 0; j < w && x + j < 128; j++) {
                const bool on = (g[(r / 8) * w + j] >> (r % 8)) & 1;
                p.px[y + r][x + j] = (high && !paren) ? !on : on;
            }
        x += w;
    }
    return x;
}

int TextWidth(const std::string& text) {
    int total = 0;
    for (char c : text) {
        int w = 0;
        (void)GlyphOf(c, &w);
        total += w;
    }
    return total;
}

bool ParseFrame(const std::string& text, Picture* out) {
    *out = Picture{};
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
            out->px[2 * line][x] = top;
            out->px[2 * line + 1][x] = bottom;
        }
    }
    return true;
}

std::vector<Picture> ReadFrames(const std::string& frames_dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(frames_dir.c_str())) {
        while (struct dirent* de = readdir(d)) {
            std::string n = de->d_name;
            if (n.size() == 8 && n.compare(4, 4, ".txt") == 0 && isdigit(n[0])) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<Picture> frames;
    for (const auto& n : names) {
        Picture p;
        if (ParseFrame(ReadFileOr(frames_dir + "/" + n), &p)) frames.push_back(p);
    }
    return frames;
}

}  // namespace zvk::test
