// The display's tables and frame-buffer arithmetic, without a panel: glyph
// tables, the icon table's rules, the update pictures, the placement record
// and the unaligned column merge.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hw/oled_module.h"
#include "panel_oracle.h"
#include "update/update_oled.h"
#include "util/font_ascii.h"
#include "util/icon_ascii.h"

namespace {

using zvk::test::Picture;

// ---------------------------------------------------------------------------
// Glyphs

struct GlyphCase {
    char c;
    int width;  // the cell width the screens' layout relies on
};

const uint8_t* LetterGlyph(char c, int* w) {
    const CHAR_INFO& info = (c >= 'a') ? gArrySmallAlpha[c - 'a'] : gArryBigAlpha[c - 'A'];
    *w = info.char_w;
    return info.pucChar;
}

bool ColumnBlank(const uint8_t* g, int w, int col) { return g[col] == 0 && g[w + col] == 0; }

class LetterGlyphs : public ::testing::TestWithParam<GlyphCase> {};

TEST_P(LetterGlyphs, HaveTheirCellWidthInkAndATrailingSpacingColumn) {
    int w = 0;
    const uint8_t* g = LetterGlyph(GetParam().c, &w);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(w, GetParam().width);
    EXPECT_TRUE(ColumnBlank(g, w, w - 1)) << "letters sit side by side: the last column spaces";
    int ink = 0;
    for (int i = 0; i < 2 * w; i++) ink += __builtin_popcount(g[i]);
    EXPECT_GT(ink, 0);
}

std::vector<GlyphCase> AllLetters() {
    const int upper[26] = {8, 7, 7, 8, 6, 6, 7, 7, 4, 4,  6, 6, 8,
                           7, 8, 6, 8, 8, 6, 8, 8, 8, 10, 7, 8, 8};
    const int lower[26] = {6, 6, 5, 6, 6, 4, 6, 6, 2, 3, 6, 2, 8,
                           6, 6, 6, 6, 4, 6, 4, 6, 6, 8, 6, 6, 6};
    std::vector<GlyphCase> v;
    for (int i = 0; i < 26; i++) v.push_back({char('A' + i), upper[i]});
    for (int i = 0; i < 26; i++) v.push_back({char('a' + i), lower[i]});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Font, LetterGlyphs, ::testing::ValuesIn(AllLetters()),
                         [](const auto& info) {
                             return std::string(info.param.c >= 'a' ? "small_" : "capital_") +
                                    info.param.c;
                         });

TEST(DigitGlyphs, HighlightedTableIsTheInverseOfTheNormalOne) {
    for (int d = 0; d < 10; d++) {
        SCOPED_TRACE(d);
        for (size_t i = 0; i < digit_glyph_size; i++) {
            EXPECT_EQ(digit_6_16_e[d][i], uint8_t(~digit_6_16[d][i]));
        }
        EXPECT_TRUE(ColumnBlank(digit_6_16[d], digit_w, digit_w - 1));
    }
    EXPECT_EQ(digit_array[0], digit_6_16);
    EXPECT_EQ(digit_array[1], digit_6_16_e);
}

TEST(OtherGlyphs, ComeInTheFixedOrderWithInverseHighlightsExceptParentheses) {
    const std::string order = " .*!%,/:()-|?";
    ASSERT_EQ(order.size(), others_num);
    for (size_t i = 0; i < others_num; i++) {
        const CHAR_OTHER& o = others_array[i];
        SCOPED_TRACE(std::string("'") + o.c + "'");
        EXPECT_EQ(o.c, order[i]);
        const bool paren = o.c == '(' || o.c == ')';
        for (size_t k = 0; k < 2 * other_char_w; k++) {
            EXPECT_EQ(o.pucChar[1][k], paren ? o.pucChar[0][k] : uint8_t(~o.pucChar[0][k]));
            if (o.c == ' ') {
                EXPECT_EQ(o.pucChar[0][k], 0x00);
            }
        }
    }
    EXPECT_EQ(fill_dat[0], 0x00);
    EXPECT_EQ(fill_dat[1], 0xFF);
}

// A copy-paste slip in the tables would show as two characters that look
// the same.
TEST(FontGlyphs, AreAllDifferentFromEachOther) {
    std::set<std::vector<uint8_t>> seen;
    auto add = [&](const uint8_t* g, int w, char c) {
        EXPECT_TRUE(seen.insert(std::vector<uint8_t>(g, g + 2 * w)).second) << "'" << c << "'";
    };
    for (int d = 0; d < 10; d++) add(digit_6_16[d], digit_w, char('0' + d));
    for (char c = 'A'; c <= 'Z'; c++) {
        int w = 0;
        const uint8_t* g = LetterGlyph(c, &w);
        add(g, w, c);
    }
    for (char c = 'a'; c <= 'z'; c++) {
        int w = 0;
        const uint8_t* g = LetterGlyph(c, &w);
        add(g, w, c);
    }
    for (const CHAR_OTHER& o : others_array) add(o.pucChar[0], other_char_w, o.c);
}

// ---------------------------------------------------------------------------
// Icon table

TEST(IconTable, EveryRecordLiesOnTheScreenInWholePages) {
    for (uint32_t i = 0; i < oled_icons_num; i++) {
        const ICON_INFO& r = oled_icons[i];
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_GT(r.w, 0);
        EXPECT_GT(r.h, 0);
        EXPECT_LE(r.x + r.w, 128);
        EXPECT_LE(r.y + r.h, 64);
        EXPECT_EQ(r.y % 8, 0);
        EXPECT_EQ(r.h % 8, 0);
        EXPECT_EQ(r.size, uint32_t(r.w) * r.h / 8);
        EXPECT_NE(r.dat, nullptr);
    }
    EXPECT_EQ(ICON_MAX, 515u);
    EXPECT_LT(oled_icons_num, uint32_t(ICON_MAX));
}

struct UpdatePicture {
    uint32_t index;
    const uint8_t* bitmap;
    const char* name;
};

class UpdatePictures : public ::testing::TestWithParam<UpdatePicture> {};

TEST_P(UpdatePictures, AreFullScreenRecordsOfTheirNamedBitmaps) {
    const ICON_INFO& r = oled_icons[GetParam().index];
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.w, 128);
    EXPECT_EQ(r.h, 64);
    EXPECT_EQ(r.size, 1024u);
    EXPECT_EQ(r.dat, GetParam().bitmap);
}

INSTANTIATE_TEST_SUITE_P(
    Icons, UpdatePictures,
    ::testing::Values(
        UpdatePicture{ICON_UPDATE_SUC128_64, update_suc128_64, "success"},
        UpdatePicture{ICON_UPGRADE_SCHEDULE00128_64, upgrade_schedule00128_64, "step0"},
        UpdatePicture{ICON_UPGRADE_SCHEDULE01128_64, upgrade_schedule01128_64, "step1"},
        UpdatePicture{ICON_UPGRADE_SCHEDULE02128_64, upgrade_schedule02128_64, "step2"},
        UpdatePicture{ICON_UPGRADE_SCHEDULE03128_64, upgrade_schedule03128_64, "step3"},
        UpdatePicture{ICON_UPGRADE_SCHEDULE04128_64, upgrade_schedule04128_64, "step4"},
        UpdatePicture{ICON_UPGRADE_SCHEDULE05128_64, upgrade_schedule05128_64, "step5"}),
    [](const auto& info) { return std::string(info.param.name); });

// The user must see the update advance: each step lights more of the screen
// than the one before (the bar grows), and no two steps look alike.
TEST(ProgressPictures, GrowStepByStep) {
    const uint8_t* steps[] = {upgrade_schedule00128_64, upgrade_schedule01128_64,
                              upgrade_schedule02128_64, upgrade_schedule03128_64,
                              upgrade_schedule04128_64, upgrade_schedule05128_64};
    int previous = -1;
    for (int s = 0; s < 6; s++) {
        SCOPED_TRACE(s);
        const int lit = Picture::FromPages(steps[s]).Lit(0, 0, 128, 64);
        EXPECT_GT(lit, previous);
        previous = lit;
    }
}

// The countdown is drawn over the success picture's bottom band.
TEST(SuccessPicture, LeavesTheCountdownBandDark) {
    const Picture s = Picture::FromPages(update_suc128_64);
    EXPECT_EQ(s.Lit(0, 48, 128, 16), 0);
    EXPECT_GT(s.Lit(0, 0, 128, 48), 500) << "a big picture, not a speck";
}

// ---------------------------------------------------------------------------
// Placement record

struct PlacementCase {
    const char* name;
    u8 y, h;
    _page_info_ expected;
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, ComesFromRowAndHeight) {
    const _page_info_ got = oled_fb::page_info_convert(GetParam().y, GetParam().h);
    EXPECT_EQ(got.delta_y, GetParam().expected.delta_y);
    EXPECT_EQ(got.page_start, GetParam().expected.page_start);
    EXPECT_EQ(got.dat_page_num, GetParam().expected.dat_page_num);
    EXPECT_EQ(got.page_num, GetParam().expected.page_num);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Placement,
    ::testing::Values(PlacementCase{"text_at_top", 0, 16, {0, 0, 2, 2}},
                      PlacementCase{"text_on_last_line", 48, 16, {0, 6, 2, 2}},
                      PlacementCase{"text_at_row_20_spans_three_pages", 20, 16, {4, 2, 2, 3}},
                      PlacementCase{"icon_at_row_4", 4, 16, {4, 0, 2, 3}},
                      PlacementCase{"three_bands_at_row_7", 7, 24, {7, 0, 3, 4}},
                      PlacementCase{"height_rounds_down_to_bands", 8, 12, {0, 1, 1, 1}},
                      PlacementCase{"one_band_at_bottom", 56, 8, {0, 7, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Unaligned column merge, checked pixel by pixel against the screen model.

struct MergeCase {
    const char* name;
    u8 col, y, bands;
    uint64_t ucMid;
    uint8_t background;  // every byte of the buffer before the merge
};

class ColumnMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ColumnMerge, ReplacesOnlyTheObjectsRows) {
    const MergeCase& c = GetParam();
    std::vector<uint8_t> buf(OLED_BUF_SIZE, c.background);
    const _page_info_ info = oled_fb::page_info_convert(c.y, u8(8 * c.bands));

    oled_fb::set_buf_by_page_info(buf.data(), c.col, c.ucMid, info);

    const Picture before =
        Picture::FromPages(std::vector<uint8_t>(OLED_BUF_SIZE, c.background).data());
    const Picture after = Picture::FromPages(buf.data());
    for (int row = 0; row < 64; row++) {
        for (int x = 0; x < 128; x++) {
            bool expected = before.px[row][x];
            if (x == c.col && row >= c.y && row < c.y + 8 * c.bands) {
                expected = (c.ucMid >> (row - c.y)) & 1;
            }
            ASSERT_EQ(after.px[row][x], expected) << "row " << row << " column " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Merges, ColumnMerge,
    ::testing::Values(MergeCase{"two_bands_at_row_20_over_lit_pixels", 5, 20, 2, 0x0000, 0xFF},
                      MergeCase{"two_bands_at_row_20_over_dark_pixels", 5, 20, 2, 0xFFFF, 0x00},
                      MergeCase{"pattern_at_row_4_over_a_pattern", 0, 4, 2, 0xA55A, 0x3C},
                      MergeCase{"one_band_at_row_1", 127, 1, 1, 0x81, 0xFF},
                      MergeCase{"three_bands_at_row_7", 64, 7, 3, 0x00F00F, 0xAA},
                      MergeCase{"two_bands_ending_on_the_last_row", 10, 47, 2, 0xFFFF, 0x00},
                      MergeCase{"aligned_rows_touch_no_neighbour", 3, 16, 2, 0x1234, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnMerge, IgnoresAColumnOffTheScreen) {
    std::vector<uint8_t> buf(OLED_BUF_SIZE + 8, 0x00);
    const _page_info_ info = oled_fb::page_info_convert(4, 16);
    oled_fb::set_buf_by_page_info(buf.data(), 128, 0xFFFF, info);
    for (uint8_t b : buf) ASSERT_EQ(b, 0x00);
}

// ---------------------------------------------------------------------------
// Short codes of the failure screen

struct CodeCase {
    int type;
    const char* text;
};

class ShortCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ShortCodes, BelongToTheirResultType) {
    EXPECT_EQ(mSysStr[GetParam().type].type, GetParam().type);
    EXPECT_STREQ(mSysStr[GetParam().type].str, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ShortCodes,
    ::testing::Values(CodeCase{START_CHECK, "check..."}, CodeCase{ERR_GET_VESK_UPDATE, "711"},
                      CodeCase{ERR_UNZIP_VESK_UPDATE, "714"},
                      CodeCase{ERR_APP_HEADER_MID_MISMATCH, "801"},
                      CodeCase{ERR_UPAPP_BATTERY_LOW, "808"}, CodeCase{ERR_UPAPP_BIN, "812"},
                      CodeCase{ERR_UPAPP_DEFAULT, "816"}),
    [](const auto& info) { return "type_" + std::to_string(info.param.type); });

// Every short code is drawable in the font: no character falls back to a
// blank.
TEST(ShortCodes, UseOnlyCharactersOfTheFont) {
    const std::string font = "0123456789 .*!%,/:()-|?";
    for (const OLED_STR& rec : mSysStr) {
        for (const char* p = rec.str; *p; p++) {
            const bool letter = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z');
            EXPECT_TRUE(letter || font.find(*p) != std::string::npos) << rec.str;
        }
    }
}

}  // namespace
