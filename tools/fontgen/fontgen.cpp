// fontgen: makes the status display's font and picture tables.
//
// Rasterises DejaVu Sans through FreeType (monochrome, hinted) into the
// SSD1306 page format and writes include/util/font_ascii.cpp and
// include/util/icon_ascii.cpp. The generated files are committed; run this
// again only to change the artwork:
//
//   build/tools/fontgen/fontgen --out include/util [--preview DIR]
//
// --preview also writes PNG sheets of the font and of every picture (4x, for
// review; not used by the build).

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kFontDir = "/usr/share/fonts/truetype/dejavu";
const char* const kRegenerate = "build/tools/fontgen/fontgen --out include/util";

// ---------------------------------------------------------------------------
// A monochrome pixel canvas and its conversion to the panel's page format.

struct Canvas {
    int w, h;
    std::vector<uint8_t> px;  // 1 = lit
    Canvas(int width, int height) : w(width), h(height), px(size_t(width) * height, 0) {}
    void set(int x, int y, bool on = true) {
        if (x >= 0 && y >= 0 && x < w && y < h) px[size_t(y) * w + x] = on ? 1 : 0;
    }
    bool get(int x, int y) const {
        return x >= 0 && y >= 0 && x < w && y < h && px[size_t(y) * w + x];
    }
    // Bands of 8 rows, top band first; one byte per column, bit 0 the top
    // row of the band.
    std::vector<uint8_t> pages() const {
        std::vector<uint8_t> out;
        for (int band = 0; band < h / 8; band++) {
            for (int x = 0; x < w; x++) {
                uint8_t b = 0;
                for (int bit = 0; bit < 8; bit++) {
                    if (get(x, band * 8 + bit)) b |= uint8_t(1u << bit);
                }
                out.push_back(b);
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// FreeType

struct Face {
    FT_Face face = nullptr;
};

FT_Library gLib;

Face load_face(const char* file) {
    std::string path = std::string(kFontDir) + "/" + file;
    Face f;
    if (FT_New_Face(gLib, path.c_str(), 0, &f.face) != 0) {
        fprintf(stderr, "fontgen: cannot load %s\n", path.c_str());
        exit(1);
    }
    return f;
}

struct Glyph {
    int width = 0, rows = 0, left = 0, top = 0, advance = 0;
    std::vector<uint8_t> bits;  // width * rows, 1 = ink
    bool at(int x, int y) const { return bits[size_t(y) * width + x] != 0; }
};

// One character at pw x ph pixels per em, hinted for monochrome output.
Glyph render(const Face& f, unsigned code, int pw, int ph) {
    Glyph g;
    if (FT_Set_Pixel_Sizes(f.face, pw, ph) != 0 ||
        FT_Load_Char(f.face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) {
        fprintf(stderr, "fontgen: cannot render U+%04X\n", code);
        exit(1);
    }
    const FT_GlyphSlot s = f.face->glyph;
    g.width = int(s->bitmap.width);
    g.rows = int(s->bitmap.rows);
    g.left = s->bitmap_left;
    g.top = s->bitmap_top;
    g.advance = int(s->advance.x >> 6);
    g.bits.assign(size_t(g.width) * g.rows, 0);
    for (int y = 0; y < g.rows; y++) {
        const uint8_t* row = s->bitmap.buffer + y * s->bitmap.pitch;
        for (int x = 0; x < g.width; x++) {
            g.bits[size_t(y) * g.width + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        }
    }
    return g;
}

// Trims blank columns at both sides of a glyph's bitmap.
void trim_columns(Glyph& g) {
    int l = 0, r = g.width - 1;
    auto empty = [&](int x) {
        for (int y = 0; y < g.rows; y++)
            if (g.at(x, y)) return false;
        return true;
    };
    while (l <= r && empty(l)) l++;
    while (r >= l && empty(r)) r--;
    if (l > r) {
        g.width = 0;
        g.bits.clear();
        return;
    }
    Glyph t = g;
    t.width = r - l + 1;
    t.left += l;
    t.bits.assign(size_t(t.width) * t.rows, 0);
    for (int y = 0; y < g.rows; y++)
        for (int x = 0; x < t.width; x++) t.bits[size_t(y) * t.width + x] = g.at(x + l, y);
    g = t;
}

// ---------------------------------------------------------------------------
// The 16-row font

// Rows 0..15 of a glyph cell; the baseline lies under row kBaseline - 1, so
// capitals (10 rows) sit on rows 2..11 and descenders use rows 12..14.
constexpr int kCellRows = 16;
constexpr int kBaseline = 12;
constexpr int kEm = 14;  // vertical pixels per em

struct CellSpec {
    unsigned code;
    int width;  // cell width, the blank spacing column included
};

struct CellGlyph {
    unsigned code;
    int width;
    std::vector<uint8_t> bytes;  // 2 * width, page format
    Canvas art;
};

// Renders code as wide as fits into width - 1 columns (the last column is the
// spacing), squeezing the em horizontally where the cell is narrow.
CellGlyph make_cell(const Face& face, const CellSpec& spec) {
    const int ink_max = std::max(1, spec.width - 1);
    Glyph g;
    int pw = kEm;
    for (; pw >= kEm / 4; pw--) {
        g = render(face, spec.code, pw, kEm);
        trim_columns(g);
        if (g.width <= ink_max) break;
    }
    if (g.width > ink_max) {
        fprintf(stderr, "fontgen: '%c' does not fit %d columns\n", spec.code, ink_max);
        exit(1);
    }
    Canvas c(spec.width, kCellRows);
    const int x0 = (ink_max - g.width + 1) / 2;
    const int y0 = kBaseline - g.top;
    for (int y = 0; y < g.rows; y++) {
        for (int x = 0; x < g.width; x++) {
            if (!g.at(x, y)) continue;
            if (y0 + y < 0 || y0 + y >= kCellRows) {
                fprintf(stderr, "fontgen: '%c' leaves the 16 rows\n", spec.code);
                exit(1);
            }
            c.set(x0 + x, y0 + y);
        }
    }
    return CellGlyph{spec.code, spec.width, c.pages(), c};
}

// ---------------------------------------------------------------------------
// Pictures

int text_width(const Face& f, int ph, const std::string& s) {
    int w = 0;
    for (char ch : s) w += render(f, static_cast<unsigned char>(ch), ph, ph).advance;
    return w;
}

// Draws text with its baseline at row baseline, starting at column x.
void draw_text(Canvas& c, const Face& f, int ph, const std::string& s, int x, int baseline) {
    for (char ch : s) {
        Glyph g = render(f, static_cast<unsigned char>(ch), ph, ph);
        for (int y = 0; y < g.rows; y++)
            for (int gx = 0; gx < g.width; gx++)
                if (g.at(gx, y)) c.set(x + g.left + gx, baseline - g.top + y);
        x += g.advance;
    }
}

void draw_text_centred(Canvas& c, const Face& f, int ph, const std::string& s, int cx,
                       int baseline) {
    draw_text(c, f, ph, s, cx - text_width(f, ph, s) / 2, baseline);
}

void fill_rect(Canvas& c, int x, int y, int w, int h, bool on = true) {
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++) c.set(i, j, on);
}

// A one-pixel frame with its corner pixels left out, which reads as rounded
// at this size.
void frame_rounded(Canvas& c, int x, int y, int w, int h) {
    for (int i = x + 1; i < x + w - 1; i++) {
        c.set(i, y);
        c.set(i, y + h - 1);
    }
    for (int j = y + 1; j < y + h - 1; j++) {
        c.set(x, j);
        c.set(x + w - 1, j);
    }
}

double seg_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = std::max(0.0, std::min(1.0, t));
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Pixels whose centres lie within half_width of the segment.
void thick_line(Canvas& c, double ax, double ay, double bx, double by, double half_width, bool on) {
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++)
            if (seg_distance(x + 0.5, y + 0.5, ax, ay, bx, by) <= half_width) c.set(x, y, on);
}

void disc(Canvas& c, double cx, double cy, double r) {
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++)
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r) c.set(x, y);
}

constexpr int kSteps = 5;

// Progress at step 0..5: a title, a bar of five segments filling one per
// step, the percentage, and a warning not to cut the power.
Canvas progress_picture(const Face& bold, const Face& regular, int step) {
    Canvas c(128, 64);
    draw_text_centred(c, bold, 13, "Updating...", 64, 13);

    // Bar: a rounded frame around 108 inner columns, five 20-column
    // segments with 2-column gaps.
    const int bx = 8, by = 20, bw = 112, bh = 14;
    frame_rounded(c, bx, by, bw, bh);
    for (int s = 0; s < step; s++) fill_rect(c, bx + 2 + s * 22, by + 2, 20, bh - 4);

    char pct[8];
    snprintf(pct, sizeof(pct), "%d%%", step * 100 / kSteps);
    draw_text_centred(c, bold, 12, pct, 64, 47);
    draw_text_centred(c, regular, 11, "Do not power off", 64, 61);
    return c;
}

// Success: a check mark cut out of a disc, and the words beside it. Rows
// 48..63 stay dark: the reboot countdown is drawn there.
Canvas success_picture(const Face& bold) {
    Canvas c(128, 64);
    disc(c, 24, 24, 21);
    thick_line(c, 13, 25, 21, 33, 2.6, false);
    thick_line(c, 21, 33, 36, 16, 2.6, false);
    draw_text_centred(c, bold, 14, "Update", 88, 21);
    draw_text_centred(c, bold, 14, "complete", 88, 39);
    return c;
}

// The placeholder of every record the update never shows: a small framed
// cross, valid in every way the table requires.
Canvas placeholder_picture() {
    Canvas c(8, 8);
    for (int i = 0; i < 8; i++) {
        c.set(i, 0);
        c.set(i, 7);
        c.set(0, i);
        c.set(7, i);
    }
    for (int i = 2; i < 6; i++) {
        c.set(i, i);
        c.set(7 - i, i);
    }
    return c;
}

// ---------------------------------------------------------------------------
// Output

std::string hex_bytes(const std::vector<uint8_t>& v, size_t from, size_t n) {
    std::string s;
    char b[8];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "0x%02X,", v[from + i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

std::string art_comment(const Canvas& c, const char* indent) {
    std::string s;
    for (int y = 0; y < c.h; y++) {
        s += indent;
        s += "// ";
        for (int x = 0; x < c.w; x++) s += c.get(x, y) ? '#' : '.';
        s += '\n';
    }
    return s;
}

std::string header(const char* what) {
    std::string s;
    s += "// ";
    s += what;
    s += "\n//\n// Generated by tools/fontgen from DejaVu Sans (fonts-dejavu-core). Do not edit;\n";
    s += "// regenerate with:\n//   ";
    s += kRegenerate;
    s += "\n\n// clang-format off\n";
    return s;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        fprintf(stderr, "fontgen: cannot write %s\n", path.c_str());
        exit(1);
    }
}

std::string glyph_array(const char* name, const CellGlyph& g, bool invert) {
    std::vector<uint8_t> b = g.bytes;
    if (invert)
        for (auto& x : b) x = uint8_t(~x);
    std::string s;
    s += "const uint8_t ";
    s += name;
    s += "[" + std::to_string(b.size()) + "] = {\n";
    if (!invert) s += art_comment(g.art, "    ");
    s += "    " + hex_bytes(b, 0, g.width) + "  // rows 0-7\n";
    s += "    " + hex_bytes(b, g.width, g.width) + "  // rows 8-15\n";
    s += "};\n";
    return s;
}

// Character cells: widths are fixed by the screens' layout.
const int kUpperWidths[26] = {8, 7, 7, 8, 6, 6, 7, 7, 4, 4,  6, 6, 8,
                              7, 8, 6, 8, 8, 6, 8, 8, 8, 10, 7, 8, 8};
const int kLowerWidths[26] = {6, 6, 5, 6, 6, 4, 6, 6, 2, 3, 6, 2, 8,
                              6, 6, 6, 6, 4, 6, 4, 6, 6, 8, 6, 6, 6};
const char kOthers[] = " .*!%,/:()-|?";

std::string font_source(const Face& face, std::vector<CellGlyph>& all) {
    std::ostringstream o;
    o << header("The status display's 16-row font: digits, letters and 13 other characters.");
    o << "#include \"util/font_ascii.h\"\n\n";

    std::vector<CellGlyph> digits;
    for (int d = 0; d < 10; d++) digits.push_back(make_cell(face, {unsigned('0' + d), 6}));
    for (int pass = 0; pass < 2; pass++) {
        o << (pass ? "// Highlighted: the bitwise inverse of the normal digits.\n" : "");
        o << "const uint8_t " << (pass ? "digit_6_16_e" : "digit_6_16")
          << "[10][digit_glyph_size] = {\n";
        for (const auto& g : digits) {
            std::vector<uint8_t> b = g.bytes;
            if (pass)
                for (auto& x : b) x = uint8_t(~x);
            if (!pass) o << art_comment(g.art, "    ");
            o << "    {" << hex_bytes(b, 0, b.size()) << "},  // '" << char(g.code) << "'\n";
        }
        o << "};\n\n";
    }
    o << "const uint8_t (*const digit_array[2])[digit_glyph_size] = {digit_6_16, "
         "digit_6_16_e};\n\n";
    all.insert(all.end(), digits.begin(), digits.end());

    for (int upper = 1; upper >= 0; upper--) {
        std::vector<CellGlyph> letters;
        for (int i = 0; i < 26; i++) {
            const char ch = char((upper ? 'A' : 'a') + i);
            letters.push_back(
                make_cell(face, {unsigned(ch), upper ? kUpperWidths[i] : kLowerWidths[i]}));
            const std::string name = std::string("ZvkDev_Oled_Char_") + ch + "_bin";
            o << "static " << glyph_array(name.c_str(), letters.back(), false) << "\n";
        }
        o << "const CHAR_INFO " << (upper ? "gArryBigAlpha" : "gArrySmallAlpha") << "[26] = {\n";
        for (const auto& g : letters) {
            o << "    {" << g.width << ", ZvkDev_Oled_Char_" << char(g.code) << "_bin},\n";
        }
        o << "};\n\n";
        all.insert(all.end(), letters.begin(), letters.end());
    }

    const char* names[] = {"space", "dot",    "star",   "exclaim", "percent", "comma",   "slash",
                           "colon", "lparen", "rparen", "minus",   "bar",     "question"};
    for (size_t i = 0; i < strlen(kOthers); i++) {
        CellGlyph g = make_cell(face, {unsigned(static_cast<unsigned char>(kOthers[i])), 6});
        // Parentheses read the same in both forms: they frame highlighted
        // text rather than being part of it.
        const bool paren = kOthers[i] == '(' || kOthers[i] == ')';
        o << "static " << glyph_array(("other_" + std::string(names[i])).c_str(), g, false);
        o << "static " << glyph_array(("other_" + std::string(names[i]) + "_e").c_str(), g, !paren)
          << "\n";
        all.push_back(g);
    }
    o << "const CHAR_OTHER others_array[others_num] = {\n";
    for (size_t i = 0; i < strlen(kOthers); i++) {
        const char c = kOthers[i];
        o << "    {'" << (c == '\'' ? "\\'" : std::string(1, c)) << "', {other_" << names[i]
          << ", other_" << names[i] << "_e}},\n";
    }
    o << "};\n\n";
    o << "const uint8_t fill_dat[2] = {0x00, 0xFF};\n";
    return o.str();
}

std::string bitmap_array(const char* name, const Canvas& c, bool is_static) {
    const std::vector<uint8_t> b = c.pages();
    std::ostringstream o;
    o << (is_static ? "static " : "") << "const uint8_t " << name << "[" << b.size() << "] = {\n";
    for (size_t i = 0; i < b.size(); i += 16) {
        o << "    " << hex_bytes(b, i, std::min<size_t>(16, b.size() - i)) << "\n";
    }
    o << "};\n\n";
    return o.str();
}

constexpr unsigned kIconRecords = 482;
constexpr unsigned kFirstUpdateIcon = 331;

std::string icon_source(const std::vector<Canvas>& pictures, const Canvas& placeholder) {
    static const char* const names[] = {"update_suc128_64",         "upgrade_schedule00128_64",
                                        "upgrade_schedule01128_64", "upgrade_schedule02128_64",
                                        "upgrade_schedule03128_64", "upgrade_schedule04128_64",
                                        "upgrade_schedule05128_64"};
    std::ostringstream o;
    o << header("The status display's pictures and the icon table.");
    o << "#include \"util/icon_ascii.h\"\n\n";
    o << "// Stands in for the camera application's pictures, which the update never shows.\n";
    o << art_comment(placeholder, "");
    o << bitmap_array("icon_placeholder8x8", placeholder, true);
    o << "// Index 331: the update succeeded. Rows 48-63 stay dark for the reboot countdown.\n";
    for (size_t i = 0; i < pictures.size(); i++) {
        if (i == 1) o << "// Indices 332-337: update progress, steps 0 to 5.\n";
        o << bitmap_array(names[i], pictures[i], false);
    }
    o << "const ICON_INFO oled_icons[oled_icons_num] = {\n";
    for (unsigned i = 0; i < kIconRecords; i++) {
        if (i >= kFirstUpdateIcon && i < kFirstUpdateIcon + pictures.size()) {
            o << "    {0, 0, 128, 64, 1024, " << names[i - kFirstUpdateIcon] << "},  // " << i
              << "\n";
        } else {
            o << "    {0, 0, 8, 8, 8, icon_placeholder8x8},  // " << i << "\n";
        }
    }
    o << "};\n";
    return o.str();
}

// ---------------------------------------------------------------------------
// Preview sheets (PNG, 4x, lit pixels light on dark)

void write_png(const std::string& path, const Canvas& c, int scale) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "fontgen: cannot write %s\n", path.c_str());
        exit(1);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        fprintf(stderr, "fontgen: PNG error on %s\n", path.c_str());
        exit(1);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, c.w * scale, c.h * scale, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(c.w) * scale);
    for (int y = 0; y < c.h * scale; y++) {
        for (int x = 0; x < c.w * scale; x++) row[x] = c.get(x / scale, y / scale) ? 235 : 25;
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

Canvas font_sheet(const std::vector<CellGlyph>& glyphs) {
    // Glyphs side by side as the driver draws them, one line per group.
    Canvas c(200, 5 * kCellRows);
    int line = 0, x = 0;
    unsigned prev = 0;
    for (const auto& g : glyphs) {
        const bool new_group = (prev >= '0' && prev <= '9') != (g.code >= '0' && g.code <= '9') ||
                               (prev == 'Z') || (prev == 'z') || (g.code == 'N') || (g.code == 'n');
        if (prev && new_group) {
            line++;
            x = 0;
        }
        for (int y = 0; y < kCellRows; y++)
            for (int i = 0; i < g.width; i++)
                if (g.art.get(i, y)) c.set(x + i, line * kCellRows + y);
        x += g.width;
        prev = g.code;
    }
    return c;
}

// A failure screen as the driver composes it, for judging the font in use.
Canvas sample_screen(const std::vector<CellGlyph>& glyphs) {
    Canvas c(128, 64);
    auto put = [&](const std::string& s, int x, int y) {
        for (char ch : s) {
            for (const auto& g : glyphs) {
                if (g.code != static_cast<unsigned char>(ch)) continue;
                for (int j = 0; j < kCellRows; j++)
                    for (int i = 0; i < g.width; i++)
                        if (g.art.get(i, j)) c.set(x + i, y + j);
                x += g.width;
                break;
            }
        }
    };
    put("Upgrade Fail", 32, 16);
    put("battery low", 32, 32);
    put("reboot in 5s", 32, 48);
    put("812 (?) 45%", 0, 0);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, preview;
    // Condensed: the cells are narrow (5 ink columns for most letters), and
    // the regular weight keeps counters open at that width.
    std::string font = "DejaVuSansCondensed.ttf";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--preview" && i + 1 < argc) {
            preview = argv[++i];
        } else if (a == "--font" && i + 1 < argc) {
            font = argv[++i];
        } else {
            fprintf(stderr, "usage: %s --out DIR [--preview DIR] [--font FILE]\n", argv[0]);
            return 2;
        }
    }
    if (out.empty() && preview.empty()) {
        fprintf(stderr, "usage: %s --out DIR [--preview DIR] [--font FILE]\n", argv[0]);
        return 2;
    }
    if (FT_Init_FreeType(&gLib) != 0) {
        fprintf(stderr, "fontgen: FreeType does not start\n");
        return 1;
    }
    const Face text = load_face(font.c_str());
    const Face bold = load_face("DejaVuSans-Bold.ttf");
    const Face regular = load_face("DejaVuSans.ttf");

    std::vector<CellGlyph> glyphs;
    const std::string font_cpp = font_source(text, glyphs);

    std::vector<Canvas> pictures;
    pictures.push_back(success_picture(bold));
    for (int s = 0; s <= kSteps; s++) pictures.push_back(progress_picture(bold, regular, s));
    const Canvas placeholder = placeholder_picture();
    const std::string icon_cpp = icon_source(pictures, placeholder);

    if (!out.empty()) {
        write_file(out + "/font_ascii.cpp", font_cpp);
        write_file(out + "/icon_ascii.cpp", icon_cpp);
    }
    if (!preview.empty()) {
        write_png(preview + "/font.png", font_sheet(glyphs), 4);
        write_png(preview + "/sample.png", sample_screen(glyphs), 4);
        for (size_t i = 0; i < pictures.size(); i++) {
            write_png(preview + "/icon" + std::to_string(kFirstUpdateIcon + i) + ".png",
                      pictures[i], 4);
        }
    }
    return 0;
}
