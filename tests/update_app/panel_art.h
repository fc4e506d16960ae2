#pragma once
// Expected pictures of the status display, built from the camera's own
// picture and font tables, and devsim's frames read back as pixels.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace update_test {

// Display RAM: 8 pages of 128 columns, bit 0 the top row of a page.
using Ram = std::array<uint8_t, 1024>;
// 64 rows of 128 pixels, as the viewer sees them.
using Pixels = std::array<std::array<bool, 128>, 64>;

Ram Blank();
Ram Icon(uint32_t index);  // a full-screen picture of the icon table
// Text in the display's font, glyph bytes written over what is there, at a
// page-aligned row y.
void DrawText(Ram* ram, const std::string& text, int x, int y);
Pixels ToPixels(const Ram& ram);
bool Dark(const Pixels& p);
// Rows [r0, r1) equal.
bool SameRows(const Pixels& a, const Pixels& b, int r0 = 0, int r1 = 64);

// devsim's frames/NNNN.txt of a run directory, in order.
std::vector<Pixels> ReadFrames(const std::string& frames_dir);
bool ParseFrame(const std::string& text, Pixels* out);

}  // namespace update_test
