// Frames: what the panel showed, kept as files. A PNG that looks like the
// panel (4x scale, lit pixels in the OLED's colour on near-black, a thin
// bezel) and the same picture as text art.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "panel_picture.h"

namespace devsim {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, row-major
};

// Geometry of the rendered image.
constexpr int kFrameScale = 4;
constexpr int kFrameBezel = 6;                            // the module's frame around the glass
constexpr int kFrameMargin = 4;                           // unlit glass between bezel and pixels
constexpr int kFrameOrigin = kFrameBezel + kFrameMargin;  // first pixel's offset

RgbImage render_picture(const PanelPicture& picture);
bool write_png(const std::string& path, const RgbImage& image, std::string* error);

class FrameWriter {
public:
    // `print` (may be null) receives each new frame as text art.
    FrameWriter(std::string frames_dir, FILE* print);

    // Writes NNNN.png and NNNN.txt for the next number; returns that number,
    // or 0 with *error set.
    unsigned write_frame(const PanelPicture& picture, double seconds, std::string* error);
    // Writes last.png and last.txt.
    bool write_last(const PanelPicture& picture, std::string* error);
    unsigned count() const { return count_; }

private:
    bool write_pair(const std::string& stem, const PanelPicture& picture, std::string* error);

    std::string dir_;
    FILE* print_;
    unsigned count_ = 0;
};

}  // namespace devsim
