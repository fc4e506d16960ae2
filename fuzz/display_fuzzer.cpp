// The SSD1306 driver's text and icon drawing, with arbitrary strings,
// coordinates, field widths, icon indices and icon records.
//
// The driver talks to its panel one two-byte I2C write per byte, so a draw
// is hundreds of transfers. Through devsim's FUSE bus in the device sandbox
// that is milliseconds per draw, too slow to fuzz; this target puts the
// controller model devsim itself uses (devsim::Ssd1306Model) behind
// /dev/i2c-2 inside the process instead: open(), ioctl(), write() and
// close() are wrapped at link time (-Wl,--wrap) for this target only, and
// only the descriptor of /dev/i2c-2 is diverted. GPIO paths fail as on a
// machine without the reset line, so nothing outside the process is
// touched.
//
// Each input is a sequence of draws (FuzzedDataProvider). After every draw:
//   - the frame buffer is, pixel for pixel, what the draw should give,
//     worked out here from the font and icon tables and the previous
//     buffer: the glyphs or the bitmap where they go, the field's
//     background, and every other pixel as it was;
//   - the controller's RAM equals the frame buffer: every draw flushed
//     what it changed, to the right place.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/i2c-dev.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hw/oled_module.h"
#include "ssd1306_model.h"

namespace {

devsim::Ssd1306Model* g_panel = nullptr;
int g_bus_fd = -1;
bool g_bus_bound = false;
// Never destroyed: its destructor logs, and at exit the logger may already be
// gone (static objects of different files end in no fixed order).
oled_module* g_oled = nullptr;

using Frame = std::vector<uint8_t>;  // OLED_BUF_SIZE bytes, frame-buffer layout

void set_pixel(Frame& f, unsigned x, unsigned y, bool lit) {
    uint8_t& b = f[(y / 8) * OLED_W + x];
    const uint8_t bit = static_cast<uint8_t>(1u << (y % 8));
    b = lit ? (b | bit) : (b & ~bit);
}

// The glyph the font has for c: width and 2 * width bytes.
std::vector<uint8_t> glyph(uint8_t c, bool high) {
    const uint8_t* bytes = nullptr;
    unsigned w = other_char_w;
    bool invert = false;
    if (c >= '0' && c <= '9') {
        bytes = digit_array[high ? 1 : 0][c - '0'];
        w = digit_w;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        const CHAR_INFO& ci = c <= 'Z' ? gArryBigAlpha[c - 'A'] : gArrySmallAlpha[c - 'a'];
        bytes = ci.pucChar;
        w = ci.char_w;
        invert = high;
    } else {
        bytes = others_array[0].pucChar[high ? 1 : 0];  // not in the font: a space
        for (const CHAR_OTHER& o : others_array)
            if (static_cast<uint8_t>(o.c) == c) bytes = o.pucChar[high ? 1 : 0];
    }
    std::vector<uint8_t> g(bytes, bytes + 2 * w);
    if (invert)
        for (uint8_t& b : g) b = static_cast<uint8_t>(~b);
    return g;
}

void model_text(Frame& f, const std::string& str, unsigned x, unsigned y, bool high,
                unsigned width) {
    if (y + char_h > OLED_H) return;
    unsigned col = x;
    const unsigned limit = width == 0 ? OLED_W : std::min(x + width, unsigned{OLED_W});
    for (char ch : str) {
        const std::vector<uint8_t> g = glyph(static_cast<uint8_t>(ch), high);
        const unsigned w = g.size() / 2;
        if (col + w > limit) return;  // cut: no field either
        for (unsigned j = 0; j < w; ++j)
            for (unsigned r = 0; r < char_h; ++r)
                set_pixel(f, col + j, y + r, (g[(r / 8) * w + j] >> (r % 8)) & 1);
        col += w;
    }
    if (width != 0)
        for (; col < limit; ++col)
            for (unsigned r = 0; r < char_h; ++r) set_pixel(f, col, y + r, high);
}

void model_icon(Frame& f, const uint8_t* dat, unsigned x, unsigned y, unsigned w, unsigned h) {
    int height = static_cast<int>(h);
    while (static_cast<int>(y) + height > OLED_H) height -= PAGE_H;
    if (height <= 0) return;
    const unsigned bands = static_cast<unsigned>(height) / PAGE_H;
    // Taller than three bands at an unaligned row is not drawn at all.
    if (y % PAGE_H != 0 && bands > 3) return;
    const unsigned cols = x < OLED_W ? std::min(w, OLED_W - x) : 0;
    for (unsigned k = 0; k < bands; ++k)
        for (unsigned i = 0; i < cols; ++i)
            for (unsigned r = 0; r < PAGE_H; ++r)
                set_pixel(f, x + i, y + k * PAGE_H + r, (dat[k * w + i] >> r) & 1);
}

void model_clear(Frame& f, unsigned x, unsigned y, unsigned w, unsigned h) {
    const unsigned page = y / PAGE_H;
    const unsigned pages = page < OLED_PAGES ? std::min(h / PAGE_H, OLED_PAGES - page) : 0;
    const unsigned cols = x < OLED_W ? std::min(w, OLED_W - x) : 0;
    for (unsigned p = page; p < page + pages; ++p)
        for (unsigned c = x; c < x + cols; ++c) f[p * OLED_W + c] = 0;
}

}  // namespace

// ---- the panel behind /dev/i2c-2 -------------------------------------------

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_ioctl(int fd, unsigned long request, ...);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_close(int fd);

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (path != nullptr && strcmp(path, "/dev/i2c-2") == 0) {
        g_bus_fd = memfd_create("fake-i2c-2", MFD_CLOEXEC);
        g_bus_bound = false;
        return g_bus_fd;
    }
    if (path != nullptr && strncmp(path, "/sys/class/gpio/", 16) == 0) {
        errno = ENOENT;
        return -1;
    }
    return __real_open(path, flags, mode);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fd >= 0 && fd == g_bus_fd) {
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
            g_bus_bound = reinterpret_cast<uintptr_t>(arg) == OLED_I2C_ADDR;
            if (g_bus_bound) return 0;
        }
        errno = EINVAL;
        return -1;
    }
    return __real_ioctl(fd, request, arg);
}

ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    if (fd >= 0 && fd == g_bus_fd) {
        if (g_bus_bound && g_panel->write(static_cast<const uint8_t*>(buf), count))
            return static_cast<ssize_t>(count);
        errno = EREMOTEIO;
        return -1;
    }
    return __real_write(fd, buf, count);
}

int __wrap_close(int fd) {
    if (fd >= 0 && fd == g_bus_fd) g_bus_fd = -1;
    return __real_close(fd);
}
}

// ---- the draws ---------------------------------------------------------------

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvk_fuzz::install_null_logger();
    g_panel = new devsim::Ssd1306Model();
    g_oled = new oled_module();
    FUZZ_CHECK(g_bus_fd >= 0 && g_bus_bound, "the driver did not open and bind /dev/i2c-2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Each input starts on a blank screen.
    g_oled->clear_area(0, 0);
    const uint8_t* fb = g_oled->frame_buffer();
    FUZZ_CHECK(std::all_of(fb, fb + OLED_BUF_SIZE, [](uint8_t b) { return b == 0; }),
               "clear_area(0, 0) left pixels lit");

    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
        Frame want(fb, fb + OLED_BUF_SIZE);
        std::string what;
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: {
                const std::string s = in.ConsumeRandomLengthString(300);
                const uint8_t x = in.ConsumeIntegral<uint8_t>(), y = in.ConsumeIntegral<uint8_t>();
                const bool high = in.ConsumeBool();
                const uint8_t width = in.ConsumeIntegral<uint8_t>();
                g_oled->ssd1306_disp_16_str(s.c_str(), x, y, high, width);
                model_text(want, s.c_str(), x, y, high, width);
                what = "text at " + std::to_string(x) + "," + std::to_string(y) + " width " +
                       std::to_string(width);
                break;
            }
            case 1: {
                const std::string s = in.ConsumeRandomLengthString(300);
                const uint8_t x = in.ConsumeIntegral<uint8_t>(), y = in.ConsumeIntegral<uint8_t>();
                const bool high = in.ConsumeBool();
                g_oled->ssd1306_disp_16_str_fill(s.c_str(), x, y, high);
                model_text(want, s.c_str(), x, y, high, x < OLED_W ? OLED_W - x : 0);
                what = "filled text at " + std::to_string(x) + "," + std::to_string(y);
                break;
            }
            case 2: {
                const std::string s = in.ConsumeRandomLengthString(300);
                g_oled->disp_ip(s.c_str());
                model_text(want, s.c_str(), 12, 0, false, 90);
                what = "ip text";
                break;
            }
            case 3: {
                // Mostly inside the table, sometimes anywhere.
                const uint32_t index =
                    in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>()
                                     : in.ConsumeIntegralInRange<uint32_t>(0, oled_icons_num - 1);
                g_oled->disp_icon(index);
                if (index < oled_icons_num) {
                    const ICON_INFO& r = oled_icons[index];
                    model_icon(want, r.dat, r.x, r.y, r.w, r.h);
                }
                what = "icon " + std::to_string(index);
                break;
            }
            case 4: {
                ICON_INFO r{};
                r.x = in.ConsumeIntegral<uint8_t>();
                r.y = in.ConsumeIntegral<uint8_t>();
                r.w = in.ConsumeIntegral<uint8_t>();
                r.h = in.ConsumeIntegralInRange<uint8_t>(0, 72);
                // Exactly the bytes the bitmap format gives such a picture.
                std::vector<uint8_t> bitmap = in.ConsumeBytes<uint8_t>(size_t{r.w} * (r.h / 8));
                bitmap.resize(size_t{r.w} * (r.h / 8));
                std::unique_ptr<uint8_t[]> exact(new uint8_t[bitmap.size()]);
                if (!bitmap.empty()) memcpy(exact.get(), bitmap.data(), bitmap.size());
                r.dat = exact.get();
                r.size = static_cast<uint32_t>(bitmap.size());
                g_oled->disp_icon(&r);
                model_icon(want, r.dat, r.x, r.y, r.w, r.h);
                what = "bitmap " + std::to_string(r.w) + "x" + std::to_string(r.h) + " at " +
                       std::to_string(r.x) + "," + std::to_string(r.y);
                break;
            }
            case 5: {
                const uint32_t index = in.ConsumeIntegralInRange<uint32_t>(0, oled_icons_num + 8);
                g_oled->clear_icon(index);
                if (index < oled_icons_num) {
                    const ICON_INFO& r = oled_icons[index];
                    model_clear(want, r.x, r.y, r.w, r.h);
                }
                what = "clear icon " + std::to_string(index);
                break;
            }
            default: {
                const uint8_t x = in.ConsumeIntegral<uint8_t>(), y = in.ConsumeIntegral<uint8_t>();
                const uint8_t w = in.ConsumeIntegral<uint8_t>(), h = in.ConsumeIntegral<uint8_t>();
                g_oled->clear_area(x, y, w, h);
                model_clear(want, x, y, w, h);
                what = "clear " + std::to_string(w) + "x" + std::to_string(h) + " at " +
                       std::to_string(x) + "," + std::to_string(y);
                break;
            }
        }
        for (unsigned i = 0; i < OLED_BUF_SIZE; ++i) {
            FUZZ_CHECK(fb[i] == want[i],
                       "step %d (%s): frame buffer page %u column %u is 0x%02x, "
                       "expected 0x%02x",
                       step, what.c_str(), i / OLED_W, i % OLED_W, fb[i], want[i]);
            FUZZ_CHECK(g_panel->ram()[i] == fb[i],
                       "step %d (%s): panel RAM page %u column %u is 0x%02x, frame buffer 0x%02x",
                       step, what.c_str(), i / OLED_W, i % OLED_W, g_panel->ram()[i], fb[i]);
        }
    }
    return 0;
}
