#include "frame_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "files.h"

namespace devsim {
namespace {

using zvk::test::TempDir;

// Reads a PNG back with libpng as 8-bit RGB.
bool read_png(const std::string& path, RgbImage* out) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    out->width = static_cast<int>(img.width);
    out->height = static_cast<int>(img.height);
    out->rgb.resize(PNG_IMAGE_SIZE(img));
    return png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

int brightness(const RgbImage& img, int x, int y) {
    const uint8_t* p = &img.rgb[static_cast<size_t>((y * img.width + x) * 3)];
    return p[0] + p[1] + p[2];
}

TEST(FrameWriter, PngReadsBackWithLitPixelBrightAndUnlitDark) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    PanelPicture pic;
    pic.contrast = 0xCF;
    pic.set(5, 3, true);
    FrameWriter frames(dir.path(), nullptr);
    std::string error;
    ASSERT_EQ(frames.write_frame(PanelFrame{pic, 0.0, 0.0}, &error), 1u) << error;

    RgbImage img;
    ASSERT_TRUE(read_png(dir.path() + "/0001.png", &img));
    EXPECT_EQ(img.width, 128 * kFrameScale + 2 * kFrameOrigin);
    EXPECT_EQ(img.height, 64 * kFrameScale + 2 * kFrameOrigin);
    const int lit =
        brightness(img, kFrameOrigin + 5 * kFrameScale + 1, kFrameOrigin + 3 * kFrameScale + 1);
    const int unlit =
        brightness(img, kFrameOrigin + 6 * kFrameScale + 1, kFrameOrigin + 3 * kFrameScale + 1);
    EXPECT_GT(lit, 400);
    EXPECT_LT(unlit, 60);
    EXPECT_NE(brightness(img, 0, 0), unlit);  // the bezel is not glass
}

TEST(FrameWriter, FramesAreNumberedAndLastIsSeparate) {
    TempDir dir;
    FrameWriter frames(dir.path(), nullptr);
    std::string error;
    PanelPicture pic;
    ASSERT_EQ(frames.write_frame(PanelFrame{pic, 0.0, 0.0}, &error), 1u);
    ASSERT_EQ(frames.write_frame(PanelFrame{pic, 0.1, 0.1}, &error), 2u);
    ASSERT_TRUE(frames.write_last(pic, &error)) << error;
    for (const char* f : {"0001.png", "0001.txt", "0002.png", "last.png", "last.txt"})
        EXPECT_EQ(access((dir.path() + "/" + f).c_str(), R_OK), 0) << f;
    EXPECT_NE(access((dir.path() + "/0003.png").c_str(), F_OK), 0);
}

TEST(FrameWriter, MissingDirectoryIsReportedNotCounted) {
    FrameWriter frames("/nonexistent/devsim/frames", nullptr);
    std::string error;
    EXPECT_EQ(frames.write_frame(PanelFrame{}, &error), 0u);
    EXPECT_NE(error.find("/nonexistent/devsim/frames"), std::string::npos);
    EXPECT_EQ(frames.count(), 0u);
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

PanelPicture lit_picture(std::initializer_list<std::pair<int, int>> pixels, uint8_t contrast) {
    PanelPicture p;
    p.on = true;
    p.contrast = contrast;
    for (auto [x, y] : pixels) p.set(x, y, true);
    return p;
}

struct IndexCase {
    const char* name;
    PanelPicture previous;
    PanelPicture picture;
    std::string expected;  // the fields after frame, time, first and file
};

class FrameIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(FrameIndex, LineSaysWhatTheFrameShowsAndWhatChanged) {
    const auto& c = GetParam();
    const std::string line = frame_index_line(12, PanelFrame{c.picture, 4.25, 4.0625}, c.previous);
    EXPECT_EQ(line, "12\t4.250000\t4.062500\t0012.png\t" + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FrameIndex,
    ::testing::Values(IndexCase{"FirstPictureAgainstTheDarkPanel", PanelPicture{},
                                lit_picture({{5, 3}, {10, 7}}, 0xCF), "on\t2\t2\t6x5+5+3\t207"},
                      IndexCase{
                          "PixelsGoneAndComeCountBoth", lit_picture({{0, 0}, {127, 63}}, 0xCF),
                          lit_picture({{0, 0}, {64, 32}}, 0xCF), "on\t2\t2\t64x32+64+32\t207"},
                      IndexCase{"ContrastAloneChangesNoPixel", lit_picture({{1, 1}}, 0xCF),
                                lit_picture({{1, 1}}, 0x10), "on\t1\t0\t-\t16"},
                      IndexCase{"LitButBlankPanelIsOnWithNothingLit", PanelPicture{},
                                lit_picture({}, 0xCF), "on\t0\t0\t-\t207"},
                      IndexCase{"SwitchedOffPanelIsDark", lit_picture({{3, 60}}, 0xCF),
                                PanelPicture{}, "off\t0\t1\t1x1+3+60\t0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameWriter, IndexHasAHeaderAndALinePerFrameNamingItsFile) {
    TempDir dir;
    FrameWriter frames(dir.path(), nullptr);
    std::string error;
    ASSERT_TRUE(frames.open_index(&error)) << error;
    ASSERT_EQ(frames.write_frame(PanelFrame{lit_picture({}, 0xCF), 0.5, 0.25}, &error), 1u);
    ASSERT_EQ(frames.write_frame(PanelFrame{lit_picture({{2, 2}}, 0xCF), 1.5, 1.0}, &error), 2u);
    ASSERT_EQ(frames.write_frame(PanelFrame{PanelPicture{}, 2.5, 2.5}, &error), 3u);
    EXPECT_TRUE(error.empty()) << error;

    std::ifstream in(dir.path() + "/index.tsv");
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) rows.push_back(split(line, '\t'));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], split(kFrameIndexHeader, '\t'));
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), rows[0].size()) << "line " << i;
        EXPECT_EQ(rows[i][0], std::to_string(i));
        EXPECT_EQ(access((dir.path() + "/" + rows[i][3]).c_str(), R_OK), 0) << rows[i][3];
    }
    // Each frame is compared with the one before it, not with the start.
    EXPECT_EQ(rows[2][6], "1");
    EXPECT_EQ(rows[3][4], "off");
    EXPECT_EQ(rows[3][6], "1");
}

TEST(PanelText, TwoPixelRowsPerCellInsideAFrame) {
    PanelPicture pic;
    pic.set(0, 0, true);  // upper half of cell (0, 0)
    pic.set(1, 1, true);  // lower half of cell (1, 0)
    pic.set(2, 0, true);  // both halves of cell (2, 0)
    pic.set(2, 1, true);
    pic.set(127, 63, true);  // lower half of the last cell
    const std::string text = picture_to_text(pic);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines[0].rfind("\u250c", 0), 0u);
    EXPECT_EQ(lines[1].rfind("\u2502\u2580\u2584\u2588 ", 0), 0u);
    EXPECT_NE(lines[32].find("\u2584\u2502"), std::string::npos);
    EXPECT_EQ(lines[33].rfind("\u2514", 0), 0u);
}

}  // namespace
}  // namespace devsim
