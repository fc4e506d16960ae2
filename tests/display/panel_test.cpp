// The SSD1306 driver against the simulated panel (devsim) inside the device
// sandbox: the bytes on the wire, the reset line, and what the panel's RAM
// holds afterwards, compared with a pixel model built from the font and icon
// tables.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hw/oled_module.h"
#include "log/log_wrapper.h"
#include "panel_oracle.h"
#include "panel_wire.h"
#include "sandbox_support.h"
#include "test_logger.h"

namespace {

using display_test::OledByte;
using display_test::PanelRam;
using display_test::Wire;
using zvk::test::DrawText;
using zvk::test::Picture;
using zvk::test::TextWidth;

nlohmann::json DisplayState() {
    return nlohmann::json::parse(zvk::test::ReadFileOr(
        std::string(display_test::kDevsimDir) + "/state.json", "{}"))["display"];
}

std::vector<uint8_t> FrameBuffer(const oled_module& m) {
    return std::vector<uint8_t>(m.frame_buffer(), m.frame_buffer() + OLED_BUF_SIZE);
}

// Every test drives real (simulated) hardware paths: /dev/i2c-2 and
// /sys/class/gpio. On a development machine those are the machine's own, so
// the tests refuse to run anywhere but inside the device sandbox.
class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zvk::test::InsideSandbox())
            << "the display tests drive /dev/i2c-2 and GPIO 259: run them through sim/sandbox "
               "(the test binary re-executes itself there), never on the host";
        mLog = std::make_unique<zvk::test::TestLogger>("oled_log", true);
    }
    void TearDown() override { LogWrapper::mLogger.reset(); }

    std::string Log() const { return mLog->Read().text(); }

    // Lights every pixel through the driver (highlighted empty fields), so
    // that kept and replaced pixels can be told apart.
    static void LightEverything(oled_module& m) {
        for (u8 y = 0; y < 64; y += 16) m.ssd1306_disp_16_str_fill("", 0, y, true);
        ASSERT_EQ(FrameBuffer(m), std::vector<uint8_t>(OLED_BUF_SIZE, 0xFF));
    }

    // The panel and the driver's buffer both show exactly `expected`.
    static void ExpectShows(const oled_module& m, const Picture& expected) {
        const std::vector<uint8_t> want = expected.Pages();
        EXPECT_EQ(FrameBuffer(m), want) << "frame buffer";
        EXPECT_EQ(PanelRam(), want) << "panel RAM";
    }

    std::unique_ptr<zvk::test::TestLogger> mLog;
};

// ---------------------------------------------------------------------------
// Bring-up and shutdown

TEST_F(Panel, ConstructionResetsConfiguresBlanksAndSwitchesOn) {
    Wire wire;
    oled_module m;

    EXPECT_EQ(wire.ResetLevels(), (std::vector<std::string>{"0", "1"})) << "one reset pulse";

    const std::vector<uint8_t> setup = {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14,
                                        0xA1, 0xC8, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0x1F, 0xDB, 0x30,
                                        0xA4, 0xA6, 0x20, 0x02, 0xB0, 0x00, 0x10, 0x2E};
    std::vector<uint8_t> expected = setup;
    for (uint8_t p = 0; p < 8; p++)
        expected.insert(expected.end(), {uint8_t(0xB0 + p), 0x00, 0x10});
    expected.push_back(0xAF);
    EXPECT_EQ(wire.Commands(), expected);
    EXPECT_TRUE(wire.AllTwoByteWrites()) << "every byte travels as its own control+value write";

    // The blanking: 128 zero bytes after each page's address.
    const std::vector<OledByte> bytes = wire.Oled();
    size_t data = 0;
    for (const OledByte& b : bytes) {
        if (!b.IsData()) continue;
        EXPECT_EQ(b.value, 0x00);
        data++;
    }
    EXPECT_EQ(data, 8u * 128u);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes.back().IsCommand() && bytes.back().value == 0xAF) << "ends switching on";

    EXPECT_EQ(FrameBuffer(m), std::vector<uint8_t>(OLED_BUF_SIZE, 0));
    EXPECT_EQ(PanelRam(), std::vector<uint8_t>(OLED_BUF_SIZE, 0));
    const auto state = DisplayState();
    EXPECT_TRUE(state["on"].get<bool>());
    EXPECT_TRUE(state["charge_pump"].get<bool>());
    EXPECT_EQ(state["addressing_mode"], "page");
}

TEST_F(Panel, DestructionSwitchesOffBeforeTheResetPulse) {
    auto m = std::make_unique<oled_module>();
    Wire wire;
    m.reset();

    const std::vector<display_test::Transfer> all = wire.Since();
    std::vector<std::string> order;
    for (const auto& t : all) {
        if (t.bus == "i2c-2" && t.dir == "w") order.push_back("cmd " + std::to_string(t.bytes[1]));
        if (t.where == "gpio259/value") order.push_back(std::string("reset ") + char(t.bytes[0]));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"cmd 174", "reset 0", "reset 1"}))
        << "0xAE, then the line low and released";
    const auto state = DisplayState();
    EXPECT_FALSE(state["on"].get<bool>());
    EXPECT_FALSE(state["in_reset"].get<bool>()) << "the reset line is left released";
}

struct OnOffCase {
    const char* name;
    u8 sw;
    uint8_t command;
    bool on;
};

class DisplaySwitch : public Panel, public ::testing::WithParamInterface<OnOffCase> {};

TEST_P(DisplaySwitch, SendsOneCommandAndKeepsThePicture) {
    oled_module m;
    m.disp_icon(ICON_UPGRADE_SCHEDULE03128_64);
    const std::vector<uint8_t> before = PanelRam();
    Wire wire;

    m.display_onoff(GetParam().sw);

    EXPECT_EQ(wire.Commands(), std::vector<uint8_t>{GetParam().command});
    EXPECT_EQ(wire.DataBytes(), 0u);
    EXPECT_EQ(DisplayState()["on"].get<bool>(), GetParam().on);
    EXPECT_EQ(PanelRam(), before);
    EXPECT_EQ(FrameBuffer(m), before);
}

INSTANTIATE_TEST_SUITE_P(Switch, DisplaySwitch,
                         ::testing::Values(OnOffCase{"off", 0, 0xAE, false},
                                           OnOffCase{"on", 1, 0xAF, true},
                                           OnOffCase{"any_non_zero_is_on", 2, 0xAF, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Clearing, in whole pages

enum class ClearForm { Rect, ToCorner, Width, Height };

struct ClearCase {
    const char* name;
    ClearForm form;
    u8 x, y, w, h;
    // The rectangle that must go dark, in pixels (w 0: nothing).
    int cx, cy, cw, ch;
};

class ClearArea : public Panel, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearArea, BlanksWholePagesOnPanelAndBuffer) {
    const ClearCase& c = GetParam();
    oled_module m;
    LightEverything(m);

    switch (c.form) {
        case ClearForm::Rect:
            m.clear_area(c.x, c.y, c.w, c.h);
            break;
        case ClearForm::ToCorner:
            m.clear_area(c.x, c.y);
            break;
        case ClearForm::Width:
            m.clear_area_w(c.x, c.y, c.w);
            break;
        case ClearForm::Height:
            m.clear_area_h(c.x, c.y, c.h);
            break;
    }

    Picture expected;
    expected.Fill(true);
    expected.Rect(c.cx, c.cy, c.cw, c.ch, false);
    ExpectShows(m, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ClearArea,
    ::testing::Values(
        ClearCase{"whole_screen_from_the_corner", ClearForm::ToCorner, 0, 0, 0, 0, 0, 0, 128, 64},
        ClearCase{"pages_2_and_3", ClearForm::Rect, 0, 16, 128, 16, 0, 16, 128, 16},
        ClearCase{"height_12_at_row_20_clears_page_2_only", ClearForm::Rect, 0, 20, 128, 12, 0, 16,
                  128, 8},
        ClearCase{"height_below_8_clears_nothing", ClearForm::Rect, 0, 0, 128, 7, 0, 0, 0, 0},
        ClearCase{"width_form_runs_to_the_bottom", ClearForm::Width, 10, 40, 20, 0, 10, 40, 20, 24},
        ClearCase{"height_form_runs_to_the_right_edge", ClearForm::Height, 100, 8, 0, 8, 100, 8, 28,
                  8},
        ClearCase{"rectangle_past_the_right_edge_is_cut", ClearForm::Rect, 120, 0, 50, 8, 120, 0, 8,
                  8},
        ClearCase{"rectangle_below_the_bottom_is_cut", ClearForm::Rect, 0, 48, 16, 64, 0, 48, 16,
                  16},
        // Nothing on the screen. The driver used to address its buffer past
        // the end here (fuzz/display_fuzzer; the input is kept in its corpus,
        // where clang's bounds check sees the fault).
        ClearCase{"rectangle_starting_past_the_right_edge_clears_nothing", ClearForm::Rect, 200, 56,
                  10, 8, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Text

struct TextCase {
    const char* name;
    std::string str;
    u8 x, y;
    bool high;
    int width;          // field width; -1: the _fill form
    std::string drawn;  // the part of str that must appear
    std::string log;    // a line the driver must log ("" none)
    size_t data_bytes;  // flushed display bytes
};

class Text : public Panel, public ::testing::WithParamInterface<TextCase> {};

TEST_P(Text, ShowsTheGlyphsAndKeepsEverythingElse) {
    const TextCase& c = GetParam();
    oled_module m;
    LightEverything(m);
    Wire wire;

    if (c.width < 0) {
        m.ssd1306_disp_16_str_fill(c.str.c_str(), c.x, c.y, c.high);
    } else {
        m.ssd1306_disp_16_str(c.str.c_str(), c.x, c.y, c.high, u8(c.width));
    }

    Picture expected;
    expected.Fill(true);
    if (c.y + 16 <= 64) {
        const int end = DrawText(expected, c.drawn, c.x, c.y, c.high);
        const int limit = c.width < 0 ? 128 : std::min(c.x + c.width, 128);
        const bool field = c.width != 0 && c.drawn == c.str;
        if (field) expected.Rect(end, c.y, limit - end, 16, c.high);
    }
    ExpectShows(m, expected);
    EXPECT_EQ(wire.DataBytes(), c.data_bytes);
    if (!c.log.empty()) {
        EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
}

std::string Repeat(char c, int n) { return std::string(size_t(n), c); }

INSTANTIATE_TEST_SUITE_P(
    Strings, Text,
    ::testing::Values(
        // 12 glyphs, 64 columns: columns 32..95 of pages 6 and 7.
        TextCase{"countdown_line_at_32_48", "reboot in 5s", 32, 48, false, 0, "reboot in 5s", "",
                 64 * 2},
        TextCase{"unaligned_row_20_keeps_rows_above_and_below", "Fail", 10, 20, false, 0, "Fail",
                 "", 16 * 3},
        TextCase{"third_glyph_ending_at_129_is_dropped", "00W", 107, 0, false, 0, "00",
                 "!!!exceed 129", 12 * 2},
        TextCase{"unaligned_overflow_is_reported_apart", "00W", 107, 4, false, 0, "00",
                 "***exceed 129", 12 * 3},
        TextCase{"wide_W_at_120_is_refused_even_first", "W", 120, 0, false, 0, "", "!!!exceed 130",
                 0},
        TextCase{"field_is_painted_dark_after_normal_text", "ab", 0, 0, false, 20, "ab", "",
                 20 * 2},
        TextCase{"field_is_painted_lit_after_highlighted_text", "ab", 0, 0, true, 20, "ab", "",
                 20 * 2},
        TextCase{"unaligned_highlighted_field", "ab", 0, 36, true, 20, "ab", "", 20 * 3},
        TextCase{"fill_form_paints_to_the_right_edge", "OK", 0, 16, false, -1, "OK", "", 128 * 2},
        TextCase{"field_past_the_edge_stops_at_column_127", "7", 100, 32, false, 200, "7", "",
                 28 * 2},
        TextCase{"row_49_is_refused", "abc", 0, 49, false, 0, "", "page 65 exceed 64", 0},
        TextCase{"unknown_character_is_a_blank_cell", "a~b", 0, 0, false, 0, "a b",
                 "not found char 0x7e", 12 * 2 + 6 * 2},
        TextCase{"unknown_character_highlighted_is_a_lit_cell", "~", 0, 0, true, 0, " ",
                 "not found char 0x7e", 6 * 2},
        TextCase{"parentheses_stay_normal_when_highlighted", "(1)", 0, 0, true, 0, "(1)", "",
                 18 * 2},
        // Longer than a byte can count: its field still bounds it.
        TextCase{"string_of_300_bytes_is_cut_by_its_field", Repeat('i', 300), 0, 0, false, 100,
                 Repeat('i', 50), "!!!exceed 102", 100 * 2},
        // Nothing on the screen; the flush used to address the buffer past its
        // end (fuzz/display_fuzzer, as above).
        TextCase{"text_starting_past_the_right_edge_draws_nothing", "A", 200, 48, false, 0, "",
                 "!!!exceed 208", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Panel, IpLineIsAFieldOfColumns12To101) {
    oled_module m;
    LightEverything(m);
    m.disp_ip("10.0.0.1");
    Picture expected;
    expected.Fill(true);
    const int end = DrawText(expected, "10.0.0.1", 12, 0);
    expected.Rect(end, 0, 102 - end, 16, false);
    ExpectShows(m, expected);
}

// ---------------------------------------------------------------------------
// Icons

TEST_F(Panel, FullScreenPictureLandsByteForByte) {
    oled_module m;
    Wire wire;
    m.disp_icon(ICON_UPGRADE_SCHEDULE00128_64);
    const std::vector<uint8_t> want(upgrade_schedule00128_64, upgrade_schedule00128_64 + 1024);
    EXPECT_EQ(FrameBuffer(m), want);
    EXPECT_EQ(PanelRam(), want);
    EXPECT_EQ(wire.DataBytes(), 1024u);
    EXPECT_EQ(wire.Commands().size(), 8u * 3u) << "one page address per page";
}

TEST_F(Panel, IconIndexBeyondTheTableIsRefused) {
    oled_module m;
    LightEverything(m);
    Wire wire;
    m.disp_icon(oled_icons_num);
    EXPECT_TRUE(wire.Oled().empty());
    EXPECT_EQ(PanelRam(), std::vector<uint8_t>(OLED_BUF_SIZE, 0xFF));
    EXPECT_NE(Log().find("disp_icon exceed icon_type 482"), std::string::npos) << Log();
}

TEST_F(Panel, IconZeroIsWarnedAndDrawn) {
    oled_module m;
    LightEverything(m);
    m.disp_icon(0u);
    const ICON_INFO& r = oled_icons[0];
    Picture expected;
    expected.Fill(true);
    expected.Blit(r.dat, r.x, r.y, r.w, r.h);
    ExpectShows(m, expected);
    EXPECT_NE(Log().find("disp icon 0 happen"), std::string::npos) << Log();
}

TEST_F(Panel, ClearingTheSuccessIconBlanksTheScreen) {
    oled_module m;
    LightEverything(m);
    m.clear_icon(ICON_UPDATE_SUC128_64);
    EXPECT_EQ(PanelRam(), std::vector<uint8_t>(OLED_BUF_SIZE, 0));
    EXPECT_EQ(FrameBuffer(m), std::vector<uint8_t>(OLED_BUF_SIZE, 0));
}

struct IconCase {
    const char* name;
    u8 x, y, w, h;
    int vw, vh;  // the visible part: vw x vh pixels from (x, y); 0 = nothing drawn
    std::string log;
};

class IconPlacement : public Panel, public ::testing::WithParamInterface<IconCase> {};

TEST_P(IconPlacement, DrawsOnlyWhatFitsAndKeepsTheRest) {
    const IconCase& c = GetParam();
    std::vector<uint8_t> bitmap(size_t(c.w) * (c.h / 8));
    for (size_t i = 0; i < bitmap.size(); i++) bitmap[i] = uint8_t(i * 37 + 11);
    const ICON_INFO rec = {c.x, c.y, c.w, c.h, uint32_t(bitmap.size()), bitmap.data()};

    oled_module m;
    LightEverything(m);
    m.disp_icon(&rec);

    Picture expected;
    expected.Fill(true);
    if (c.vw > 0) {
        Picture picture;
        picture.Blit(bitmap.data(), 0, 0, c.w, c.h);
        for (int r = 0; r < c.vh; r++)
            for (int i = 0; i < c.vw; i++) expected.px[c.y + r][c.x + i] = picture.px[r][i];
    }
    ExpectShows(m, expected);
    if (!c.log.empty()) {
        EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, IconPlacement,
    ::testing::Values(IconCase{"aligned_bitmap", 40, 8, 16, 16, 16, 16, ""},
                      IconCase{"bottom_band_below_row_63_is_dropped", 0, 56, 8, 16, 8, 8, ""},
                      IconCase{"unaligned_row_4_keeps_rows_0_3_and_20_23", 10, 4, 8, 16, 8, 16, ""},
                      IconCase{"wider_than_the_screen_is_cut_at_column_127", 120, 0, 16, 8, 8, 8,
                               ""},
                      IconCase{"three_bands_unaligned_are_drawn_with_a_warning", 0, 4, 8, 24, 8, 24,
                               "warning: page occupy more than 4"},
                      IconCase{"four_bands_unaligned_are_refused", 0, 4, 8, 32, 0, 0,
                               "warning: page occupy more than 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Panel, ZeroSizedIconIsReportedAndChangesNothing) {
    const uint8_t dot = 0xFF;
    const ICON_INFO rec = {0, 0, 0, 8, 0, &dot};
    oled_module m;
    LightEverything(m);
    ::testing::internal::CaptureStderr();
    m.disp_icon(&rec);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CHECK_NE(width, 0) failed<unknown_obj, 0>"), std::string::npos) << err;
    EXPECT_EQ(PanelRam(), std::vector<uint8_t>(OLED_BUF_SIZE, 0xFF));
}

}  // namespace
