#include "frame_writer.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace devsim {

namespace {

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kGlass = {0x0b, 0x0d, 0x10};  // unlit OLED: near-black
constexpr Rgb kBezel = {0x2b, 0x2e, 0x34};  // the module's dark grey frame
constexpr Rgb kBezelEdge = {0x45, 0x49, 0x50};
constexpr Rgb kLit = {0x8c, 0xe4, 0xff};  // the blue-white of a typical SSD1306 panel

uint8_t mix(uint8_t from, uint8_t to, double f) {
    return static_cast<uint8_t>(from + (to - from) * f + 0.5);
}

void put(RgbImage& img, int x, int y, Rgb c) {
    uint8_t* p = &img.rgb[static_cast<size_t>((y * img.width + x) * 3)];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

// Removes a half-written file unless committed: frames are written to a
// temporary name and renamed, so a reader never sees a partial image.
struct TempFile {
    std::string tmp, final_path;
    FILE* f = nullptr;
    bool committed = false;
    ~TempFile() {
        if (f) (void)fclose(f);
        if (!committed) (void)unlink(tmp.c_str());
    }
};

}  // namespace

RgbImage render_picture(const PanelPicture& picture) {
    RgbImage img;
    img.width = PanelPicture::kWidth * kFrameScale + 2 * kFrameOrigin;
    img.height = PanelPicture::kHeight * kFrameScale + 2 * kFrameOrigin;
    img.rgb.resize(static_cast<size_t>(img.width * img.height * 3));
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const bool edge = x == 0 || y == 0 || x == img.width - 1 || y == img.height - 1;
            const bool bezel = x < kFrameBezel || y < kFrameBezel || x >= img.width - kFrameBezel ||
                               y >= img.height - kFrameBezel;
            put(img, x, y, edge ? kBezelEdge : bezel ? kBezel : kGlass);
        }
    }
    // Brightness follows the contrast setting, never so dim that a lit
    // pixel is hard to tell from an unlit one.
    const double level = 0.55 + 0.45 * picture.contrast / 255.0;
    const Rgb lit = {mix(kGlass.r, kLit.r, level), mix(kGlass.g, kLit.g, level),
                     mix(kGlass.b, kLit.b, level)};
    // The last row and column of each pixel's cell glow less: the gap
    // between OLED pixels, visible at this scale.
    const Rgb gap = {mix(kGlass.r, lit.r, 0.45), mix(kGlass.g, lit.g, 0.45),
                     mix(kGlass.b, lit.b, 0.45)};
    for (int py = 0; py < PanelPicture::kHeight; ++py) {
        for (int px = 0; px < PanelPicture::kWidth; ++px) {
            if (!picture.lit(px, py)) continue;
            for (int dy = 0; dy < kFrameScale; ++dy) {
                for (int dx = 0; dx < kFrameScale; ++dx) {
                    const bool in_gap = dx == kFrameScale - 1 || dy == kFrameScale - 1;
                    put(img, kFrameOrigin + px * kFrameScale + dx,
                        kFrameOrigin + py * kFrameScale + dy, in_gap ? gap : lit);
                }
            }
        }
    }
    return img;
}

bool write_png(const std::string& path, const RgbImage& image, std::string* error) {
    TempFile out;
    out.final_path = path;
    out.tmp = path + ".tmp";
    out.f = fopen(out.tmp.c_str(), "wbe");
    if (!out.f) {
        const int err = errno;
        *error = "cannot create " + out.tmp + ": " + strerror(err);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        *error = "libpng: out of memory";
        return false;
    }
    // libpng reports errors by longjmp; nothing with a destructor is
    // created between here and the end of the PNG calls.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "libpng failed writing " + out.tmp;
        return false;
    }
    png_init_io(png, out.f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, &image.rgb[static_cast<size_t>(y * image.width * 3)]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);

    const int rc = fclose(out.f);
    out.f = nullptr;
    if (rc != 0) {
        const int err = errno;
        *error = "cannot write " + out.tmp + ": " + strerror(err);
        return false;
    }
    if (rename(out.tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        *error = "cannot rename " + out.tmp + " to " + path + ": " + strerror(err);
        return false;
    }
    out.committed = true;
    return true;
}

static bool write_text(const std::string& path, const std::string& text, std::string* error) {
    TempFile out;
    out.tmp = path + ".tmp";
    out.f = fopen(out.tmp.c_str(), "we");
    if (!out.f) {
        const int err = errno;
        *error = "cannot create " + out.tmp + ": " + strerror(err);
        return false;
    }
    const size_t n = fwrite(text.data(), 1, text.size(), out.f);
    const int rc = fclose(out.f);
    out.f = nullptr;
    if (n != text.size() || rc != 0 || rename(out.tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        *error = "cannot write " + path + ": " + strerror(err);
        return false;
    }
    out.committed = true;
    return true;
}

const char kFrameIndexHeader[] = "frame\ttime\tfirst\tfile\tdisplay\tlit\tchanged\tbox\tcontrast";

std::string frame_index_line(unsigned number, const PanelFrame& frame,
                             const PanelPicture& previous) {
    const PanelPicture& pic = frame.picture;
    int changed = 0;
    int x0 = PanelPicture::kWidth, y0 = PanelPicture::kHeight, x1 = -1, y1 = -1;
    for (int y = 0; y < PanelPicture::kHeight; ++y) {
        for (int x = 0; x < PanelPicture::kWidth; ++x) {
            if (pic.lit(x, y) == previous.lit(x, y)) continue;
            ++changed;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    // The changed pixels' bounding box as an X geometry: WxH+X+Y.
    char box[32] = "-";
    if (changed > 0)
        (void)snprintf(box, sizeof box, "%dx%d+%d+%d", x1 - x0 + 1, y1 - y0 + 1, x0, y0);
    char line[160];
    (void)snprintf(line, sizeof line, "%u\t%.6f\t%.6f\t%04u.png\t%s\t%d\t%d\t%s\t%u", number,
                   frame.time, frame.first, number, pic.on ? "on" : "off", pic.lit_count(), changed,
                   box, static_cast<unsigned>(pic.contrast));
    return line;
}

FrameWriter::FrameWriter(std::string frames_dir, FILE* print)
    : dir_(std::move(frames_dir)), print_(print) {}

bool FrameWriter::open_index(std::string* error) {
    const std::string path = dir_ + "/index.tsv";
    index_.reset(fopen(path.c_str(), "we"));
    if (!index_) {
        const int err = errno;
        *error = "cannot create " + path + ": " + strerror(err);
        return false;
    }
    if (fprintf(index_.get(), "%s\n", kFrameIndexHeader) < 0 || fflush(index_.get()) != 0) {
        const int err = errno;
        *error = "cannot write " + path + ": " + strerror(err);
        return false;
    }
    return true;
}

bool FrameWriter::write_pair(const std::string& stem, const PanelPicture& picture,
                             std::string* error) {
    return write_png(dir_ + "/" + stem + ".png", render_picture(picture), error) &&
           write_text(dir_ + "/" + stem + ".txt", picture_to_text(picture), error);
}

unsigned FrameWriter::write_frame(const PanelFrame& frame, std::string* error) {
    const PanelPicture& picture = frame.picture;
    char stem[16];
    (void)snprintf(stem, sizeof stem, "%04u", count_ + 1);
    if (!write_pair(stem, picture, error)) return 0;
    ++count_;
    // The line goes in after the files exist, so whatever the index names
    // can be read.
    if (index_) {
        const std::string line = frame_index_line(count_, frame, previous_) + "\n";
        if (fputs(line.c_str(), index_.get()) < 0 || fflush(index_.get()) != 0) {
            const int err = errno;
            *error = "cannot write " + dir_ + "/index.tsv: " + strerror(err);
        }
    }
    previous_ = picture;
    if (print_) {
        (void)fprintf(print_, "frame %s at %.3f s\n%s", stem, frame.time,
                      picture_to_text(picture).c_str());
        (void)fflush(print_);
    }
    return count_;
}

bool FrameWriter::write_last(const PanelPicture& picture, std::string* error) {
    return write_pair("last", picture, error);
}

}  // namespace devsim
