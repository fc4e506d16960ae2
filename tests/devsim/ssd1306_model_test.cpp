#include "ssd1306_model.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace devsim {
namespace {

// The driver's wire form: every command byte its own [0x00, byte] write.
void commands(Ssd1306Model& m, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
        const uint8_t w[2] = {0x00, b};
        ASSERT_TRUE(m.write(w, 2));
    }
}
void data(Ssd1306Model& m, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
        const uint8_t w[2] = {0x40, b};
        ASSERT_TRUE(m.write(w, 2));
    }
}
uint8_t ram_at(const Ssd1306Model& m, int page, int column) {
    return m.ram()[static_cast<size_t>(page * 128 + column)];
}

// The driver's bring-up: panel on, mounted upright (A1, C8).
void bring_up(Ssd1306Model& m) {
    commands(m, {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14,
                 0xA1, 0xC8, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0x1F, 0xDB, 0x30,
                 0xA4, 0xA6, 0x20, 0x02, 0xB0, 0x00, 0x10, 0x2E, 0xAF});
}

struct SettingCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int (*field)(const Ssd1306Model::Settings&);
    int expected;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class Ssd1306Setting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(Ssd1306Setting, CommandSentByteByByteSetsIt) {
    Ssd1306Model m;
    for (uint8_t b : GetParam().bytes) commands(m, {b});
    EXPECT_EQ(GetParam().field(m.settings()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Ssd1306Setting,
    ::testing::Values(
        SettingCase{"DisplayOn", {0xAF}, [](const auto& s) { return int(s.display_on); }, 1},
        SettingCase{
            "DisplayOffAfterOn", {0xAF, 0xAE}, [](const auto& s) { return int(s.display_on); }, 0},
        SettingCase{"Contrast", {0x81, 0xCF}, [](const auto& s) { return int(s.contrast); }, 0xCF},
        SettingCase{
            "ChargePumpOn", {0x8D, 0x14}, [](const auto& s) { return int(s.charge_pump); }, 1},
        SettingCase{"ChargePumpOff",
                    {0x8D, 0x14, 0x8D, 0x10},
                    [](const auto& s) { return int(s.charge_pump); },
                    0},
        SettingCase{"SegmentRemap", {0xA1}, [](const auto& s) { return int(s.segment_remap); }, 1},
        SettingCase{"ComRemap", {0xC8}, [](const auto& s) { return int(s.com_remap); }, 1},
        SettingCase{"Inverse", {0xA7}, [](const auto& s) { return int(s.inverse); }, 1},
        SettingCase{"EntireOn", {0xA5}, [](const auto& s) { return int(s.entire_on); }, 1},
        SettingCase{
            "Multiplex", {0xA8, 0x1F}, [](const auto& s) { return int(s.multiplex); }, 0x1F},
        SettingCase{
            "DisplayOffset", {0xD3, 0x08}, [](const auto& s) { return int(s.display_offset); }, 8},
        SettingCase{"StartLine", {0x45}, [](const auto& s) { return int(s.start_line); }, 5},
        SettingCase{"Clock", {0xD5, 0xF0}, [](const auto& s) { return int(s.clock); }, 0xF0},
        SettingCase{
            "Precharge", {0xD9, 0x1F}, [](const auto& s) { return int(s.precharge); }, 0x1F},
        SettingCase{"ComPins", {0xDA, 0x02}, [](const auto& s) { return int(s.com_pins); }, 0x02},
        SettingCase{"Vcom", {0xDB, 0x30}, [](const auto& s) { return int(s.vcom); }, 0x30},
        SettingCase{"HorizontalMode", {0x20, 0x00}, [](const auto& s) { return int(s.mode); }, 0},
        SettingCase{
            "InvalidModeIgnored", {0x20, 0x03}, [](const auto& s) { return int(s.mode); }, 2},
        SettingCase{"ScrollActive", {0x2F}, [](const auto& s) { return int(s.scroll_active); }, 1},
        // The scroll set-up's six parameters are consumed: the AF after
        // them is a command, not a seventh parameter.
        SettingCase{"ScrollSetUpConsumesItsParameters",
                    {0x26, 0x00, 0x00, 0x07, 0x07, 0x00, 0xFF, 0xAF},
                    [](const auto& s) { return int(s.display_on); },
                    1},
        SettingCase{"VerticalScrollSetUpConsumesItsParameters",
                    {0x29, 0x00, 0x00, 0x07, 0x07, 0x01, 0xAF},
                    [](const auto& s) { return int(s.display_on); },
                    1},
        SettingCase{"ScrollAreaConsumesItsParameters",
                    {0xA3, 0x00, 0x40, 0xA1},
                    [](const auto& s) { return int(s.segment_remap); },
                    1},
        SettingCase{
            "NopChangesNothing", {0xE3, 0xAF}, [](const auto& s) { return int(s.display_on); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ssd1306Model, PageAddressingWritesAtPageAndColumnAndAdvancesTheColumn) {
    Ssd1306Model m;
    commands(m, {0xB2, 0x05, 0x13});  // page 2, column 0x35
    data(m, {0x11, 0x22, 0x33});
    EXPECT_EQ(ram_at(m, 2, 0x35), 0x11);
    EXPECT_EQ(ram_at(m, 2, 0x36), 0x22);
    EXPECT_EQ(ram_at(m, 2, 0x37), 0x33);
    EXPECT_EQ(ram_at(m, 2, 0x34), 0x00);
    EXPECT_EQ(m.column(), 0x38);
    EXPECT_EQ(m.page(), 2);
}

TEST(Ssd1306Model, PageAddressingWrapsTheColumnWithinThePage) {
    Ssd1306Model m;
    commands(m, {0xB5, 0x0F, 0x17});  // page 5, column 127
    data(m, {0xAA, 0xBB});
    EXPECT_EQ(ram_at(m, 5, 127), 0xAA);
    EXPECT_EQ(ram_at(m, 5, 0), 0xBB);
    EXPECT_EQ(ram_at(m, 6, 0), 0x00);
    EXPECT_EQ(m.page(), 5);
}

TEST(Ssd1306Model, HorizontalAddressingMovesToTheNextPageAtTheRangeEnd) {
    Ssd1306Model m;
    commands(m, {0x20, 0x00, 0x21, 10, 11, 0x22, 3, 4});
    data(m, {1, 2, 3, 4});
    EXPECT_EQ(ram_at(m, 3, 10), 1);
    EXPECT_EQ(ram_at(m, 3, 11), 2);
    EXPECT_EQ(ram_at(m, 4, 10), 3);
    EXPECT_EQ(ram_at(m, 4, 11), 4);
    data(m, {5});  // past the last page of the range: back to its start
    EXPECT_EQ(ram_at(m, 3, 10), 5);
    EXPECT_EQ(m.page(), 3);
    EXPECT_EQ(m.column(), 11);
}

TEST(Ssd1306Model, VerticalAddressingMovesDownThenRight) {
    Ssd1306Model m;
    commands(m, {0x20, 0x01, 0x21, 0, 127, 0x22, 0, 1});
    data(m, {7, 8, 9});
    EXPECT_EQ(ram_at(m, 0, 0), 7);
    EXPECT_EQ(ram_at(m, 1, 0), 8);
    EXPECT_EQ(ram_at(m, 0, 1), 9);
}

TEST(Ssd1306Model, ControlByteWithoutCoMakesTheRestOfTheTransferOneRun) {
    Ssd1306Model m;
    const uint8_t cmds[] = {0x00, 0xB1, 0x04, 0x10};
    ASSERT_TRUE(m.write(cmds, sizeof cmds));
    const uint8_t run[] = {0x40, 0xC0, 0x80, 0xAE};  // 0x80 and 0xAE are data here
    ASSERT_TRUE(m.write(run, sizeof run));
    EXPECT_EQ(ram_at(m, 1, 4), 0xC0);
    EXPECT_EQ(ram_at(m, 1, 5), 0x80);
    EXPECT_EQ(ram_at(m, 1, 6), 0xAE);
    EXPECT_FALSE(m.settings().display_on);
}

TEST(Ssd1306Model, ContinuationControlBytesAlternateCommandsAndData) {
    Ssd1306Model m;
    // Co=1 command B3, Co=1 command 02, Co=0 data run 5A A5.
    const uint8_t w[] = {0x80, 0xB3, 0x80, 0x02, 0x40, 0x5A, 0xA5};
    ASSERT_TRUE(m.write(w, sizeof w));
    EXPECT_EQ(ram_at(m, 3, 2), 0x5A);
    EXPECT_EQ(ram_at(m, 3, 3), 0xA5);
}

TEST(Ssd1306Model, ResetLineLowClearsRamAndSettingsAndRefusesTransfers) {
    Ssd1306Model m;
    bring_up(m);
    data(m, {0xFF, 0xFF});
    m.set_reset_line(false);
    EXPECT_TRUE(m.in_reset());
    const uint8_t w[2] = {0x00, 0xAF};
    EXPECT_FALSE(m.write(w, 2));
    m.set_reset_line(true);
    EXPECT_FALSE(m.in_reset());
    EXPECT_EQ(ram_at(m, 0, 0), 0);
    EXPECT_FALSE(m.settings().display_on);
    EXPECT_FALSE(m.settings().segment_remap);
    EXPECT_EQ(m.settings().contrast, 0x7F);
    EXPECT_EQ(m.resets(), 1u);
    EXPECT_TRUE(m.write(w, 2));
}

TEST(Ssd1306Model, ParameterInterruptedByResetIsForgotten) {
    Ssd1306Model m;
    commands(m, {0x81});
    m.set_reset_line(false);
    m.set_reset_line(true);
    commands(m, {0xAF});  // a command again, not the contrast value
    EXPECT_TRUE(m.settings().display_on);
    EXPECT_EQ(m.settings().contrast, 0x7F);
}

struct OrientationCase {
    const char* name;
    uint8_t segment, com;  // A0/A1, C0/C8
    int x, y;              // where RAM column 0, row 0 appears to the viewer
};
void PrintTo(const OrientationCase& c, std::ostream* os) { *os << c.name; }

class Ssd1306Orientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(Ssd1306Orientation, FirstRamPixelAppearsWhereThePanelPutsIt) {
    const auto& c = GetParam();
    Ssd1306Model m;
    bring_up(m);
    commands(m, {c.segment, c.com, 0xB0, 0x00, 0x10});
    data(m, {0x01});
    const PanelPicture pic = m.picture();
    EXPECT_TRUE(pic.lit(c.x, c.y));
    EXPECT_EQ(pic.lit_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Remaps, Ssd1306Orientation,
                         ::testing::Values(OrientationCase{"UprightWithA1C8", 0xA1, 0xC8, 0, 0},
                                           OrientationCase{"MirroredWithA0C8", 0xA0, 0xC8, 127, 0},
                                           OrientationCase{"UpsideDownWithA1C0", 0xA1, 0xC0, 0, 63},
                                           OrientationCase{"RotatedWithA0C0", 0xA0, 0xC0, 127, 63}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a driver sends, as a list of steps: runs of data at an address,
// more data without addressing, commands.
struct WireStep {
    enum Kind { kRun, kMore, kCommand } kind;
    int page = 0, column = 0;
    std::vector<uint8_t> bytes;  // the data of a run, or the command bytes
};
WireStep run(int page, int column, std::vector<uint8_t> bytes) {
    return {WireStep::kRun, page, column, std::move(bytes)};
}
WireStep more(std::vector<uint8_t> bytes) { return {WireStep::kMore, 0, 0, std::move(bytes)}; }
WireStep command(std::vector<uint8_t> bytes) {
    return {WireStep::kCommand, 0, 0, std::move(bytes)};
}

void send(Ssd1306Model& m, const WireStep& step) {
    if (step.kind == WireStep::kCommand) {
        for (uint8_t b : step.bytes) commands(m, {b});
        return;
    }
    if (step.kind == WireStep::kRun)  // the page, then the column's two nibbles
        commands(m,
                 {static_cast<uint8_t>(0xB0 + step.page), static_cast<uint8_t>(step.column & 0x0F),
                  static_cast<uint8_t>(0x10 | (step.column >> 4))});
    for (uint8_t b : step.bytes) data(m, {b});
}

struct RefreshCase {
    const char* name;
    std::vector<WireStep> steps;  // sent after bring-up
    uint64_t ends;                // refresh ends among the steps
    uint64_t changes;             // picture changes among the steps
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class Ssd1306Refresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(Ssd1306Refresh, EndsWhereTheDriverStartsSomethingElse) {
    Ssd1306Model m;
    bring_up(m);
    data(m, {0x00});  // a first refresh is open, as after the driver's clear
    const uint64_t ends = m.refresh_ends(), changes = m.changes();
    for (const auto& step : GetParam().steps) send(m, step);
    EXPECT_EQ(m.refresh_ends() - ends, GetParam().ends);
    EXPECT_EQ(m.changes() - changes, GetParam().changes);
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, Ssd1306Refresh,
    ::testing::Values(
        // The open refresh is a rectangle at page 0, column 0 (the 0x00).
        RefreshCase{"NextPageAtTheSameColumnContinuesTheRectangle",
                    {run(1, 0, {1, 2}), run(2, 0, {3, 4})},
                    0,
                    4},
        RefreshCase{"DataWithoutNewAddressContinuesTheRun", {more({1}), more({2, 3})}, 0, 3},
        RefreshCase{"AddressingTheSamePageAgainStartsANewRectangle", {run(0, 1, {1})}, 1, 1},
        RefreshCase{"AnotherColumnStartsANewRectangle", {run(1, 1, {1}), run(2, 9, {2})}, 2, 2},
        RefreshCase{"GoingBackToPage0StartsANewRectangle",
                    {run(1, 1, {1}), run(2, 1, {2}), run(0, 0, {3})},
                    2,
                    3},
        RefreshCase{"RewritingTheSameBytesIsARefreshButNoChange",
                    {run(0, 0, {7}), run(0, 0, {7}), run(0, 0, {7})},
                    3,
                    1},
        RefreshCase{"DisplayOffIsARefreshOfItsOwn", {command({0xAE}), command({0xAF})}, 2, 2},
        RefreshCase{"ContrastIsARefreshAndAChangeOnlyIfItDiffers",
                    {command({0x81, 0xCF}), command({0x81, 0x10})},
                    2,
                    1},
        RefreshCase{
            "NopAndAddressCommandsAloneEndNothing", {command({0xE3, 0xB3, 0x05, 0x12})}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ssd1306Model, PictureShowsABitAtItsRowWithinThePage) {
    Ssd1306Model m;
    bring_up(m);
    commands(m, {0xB3, 0x0A, 0x14});  // page 3, column 74
    data(m, {0x80});                  // bit 7: row 31
    EXPECT_TRUE(m.picture().lit(74, 31));
    EXPECT_EQ(m.picture().lit_count(), 1);
}

struct DarkCase {
    const char* name;
    std::vector<uint8_t> after_bring_up;
    int lit;  // pixels lit with one RAM byte of 0x01 written
};
void PrintTo(const DarkCase& c, std::ostream* os) { *os << c.name; }

class Ssd1306Lighting : public ::testing::TestWithParam<DarkCase> {};

TEST_P(Ssd1306Lighting, SettingsDecideHowManyPixelsLight) {
    Ssd1306Model m;
    bring_up(m);
    commands(m, {0xB0, 0x00, 0x10});
    data(m, {0x01});
    for (uint8_t b : GetParam().after_bring_up) commands(m, {b});
    EXPECT_EQ(m.picture().lit_count(), GetParam().lit);
}

INSTANTIATE_TEST_SUITE_P(
    Lighting, Ssd1306Lighting,
    ::testing::Values(DarkCase{"NormalShowsRam", {}, 1}, DarkCase{"DisplayOffIsDark", {0xAE}, 0},
                      DarkCase{"NoChargePumpIsDark", {0x8D, 0x10}, 0},
                      DarkCase{"InverseLightsAllButOne", {0xA7}, 128 * 64 - 1},
                      DarkCase{"EntireOnLightsAll", {0xA5}, 128 * 64},
                      DarkCase{"EntireOnOffFollowsRamAgain", {0xA5, 0xA4}, 1},
                      DarkCase{"ShorterMultiplexLeavesRowsDark", {0xA7, 0xA8, 31}, 128 * 32 - 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ssd1306Model, StartLineMovesThePictureUp) {
    Ssd1306Model m;
    bring_up(m);
    commands(m, {0xB1, 0x00, 0x10});
    data(m, {0x01});  // row 8
    commands(m, {0x48});
    EXPECT_TRUE(m.picture().lit(0, 0));
}

}  // namespace
}  // namespace devsim
