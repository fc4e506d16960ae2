#include "panel_picture.h"

namespace devsim {

int PanelPicture::lit_count() const {
    int n = 0;
    for (uint8_t p : pixels) n += p;
    return n;
}

std::string picture_to_text(const PanelPicture& picture) {
    // Each cell stacks two pixel rows: upper alone, lower alone, both, none.
    static const char* const kCells[4] = {" ", "\u2580", "\u2584", "\u2588"};
    std::string horizontal;
    for (int x = 0; x < PanelPicture::kWidth; ++x) horizontal += "\u2500";

    std::string out;
    out.reserve(
        static_cast<size_t>((PanelPicture::kWidth * 3 + 8) * (PanelPicture::kHeight / 2 + 2)));
    out += "\u250c" + horizontal + "\u2510\n";
    for (int y = 0; y < PanelPicture::kHeight; y += 2) {
        out += "\u2502";
        for (int x = 0; x < PanelPicture::kWidth; ++x) {
            int cell = (picture.lit(x, y) ? 1 : 0) | (picture.lit(x, y + 1) ? 2 : 0);
            out += kCells[cell];
        }
        out += "\u2502\n";
    }
    out += "\u2514" + horizontal + "\u2518\n";
    return out;
}

}  // namespace devsim
