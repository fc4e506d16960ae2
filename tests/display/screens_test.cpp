// The update screens against the simulated panel, inside the device sandbox:
// failure screens with their codes, the countdowns and their shutdown, and
// the life cycle of the one display object.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/oled_module.h"
#include "log/log_wrapper.h"
#include "panel_oracle.h"
#include "panel_wire.h"
#include "sandbox_support.h"
#include "test_logger.h"
#include "update/update_oled.h"

namespace {

using display_test::PanelRam;
using display_test::RamReplay;
using display_test::Wire;
using zvk::test::DrawText;
using zvk::test::Picture;

class Screens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zvk::test::InsideSandbox())
            << "the screen tests drive /dev/i2c-2 and GPIO 259: run them through sim/sandbox "
               "(the test binary re-executes itself there), never on the host";
        mLog = std::make_unique<zvk::test::TestLogger>("oled_log", true);
    }
    void TearDown() override {
        delete mOLEDModule;
        mOLEDModule = nullptr;
        LogWrapper::mLogger.reset();
    }

    // The panel and the display object's buffer both show `expected`.
    static void ExpectShows(const Picture& expected) {
        const std::vector<uint8_t> want = expected.Pages();
        ASSERT_NE(mOLEDModule, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(mOLEDModule->frame_buffer(),
                                       mOLEDModule->frame_buffer() + OLED_BUF_SIZE),
                  want)
            << "frame buffer";
        EXPECT_EQ(PanelRam(), want) << "panel RAM";
    }

    std::unique_ptr<zvk::test::TestLogger> mLog;
};

struct ErrorCase {
    const char* name;
    int type;
    const char* code;  // nullptr: no code shown
};

class FailureScreen : public Screens, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(FailureScreen, ReplacesTheProgressWithTitleAndCode) {
    init_oled_module();
    disp_update_icon(ICON_UPGRADE_SCHEDULE02128_64);

    disp_update_error(GetParam().type);

    Picture expected;
    DrawText(expected, "Upgrade Fail", 32, 16);
    if (GetParam().code != nullptr) DrawText(expected, GetParam().code, 55, 32);
    ExpectShows(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FailureScreen,
    ::testing::Values(ErrorCase{"bin_section_shows_812", ERR_UPAPP_BIN, "812"},
                      ErrorCase{"type_12_shows_714", ERR_UNZIP_VESK_UPDATE, "714"},
                      ErrorCase{"battery_type_shows_808", ERR_UPAPP_BATTERY_LOW, "808"},
                      ErrorCase{"update_max_has_no_code", UPDATE_MAX, nullptr},
                      ErrorCase{"minus_one_has_no_code", -1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Screens, FailureWithAReasonShowsItUnderTheTitle) {
    init_oled_module();
    disp_update_icon(ICON_UPGRADE_SCHEDULE00128_64);

    disp_update_err_str("battery low");

    Picture expected;
    DrawText(expected, "Upgrade Fail", 32, 16);
    DrawText(expected, "battery low", 32, 32);
    ExpectShows(expected);
}

TEST_F(Screens, InfoLineReplacesOnlyPages2And3) {
    init_oled_module();
    disp_update_icon(ICON_UPDATE_SUC128_64);

    disp_update_info(ERR_UPAPP_CFG);

    Picture expected = Picture::FromPages(update_suc128_64);
    expected.Rect(0, 16, 128, 16, false);
    DrawText(expected, "814", 20, 16);
    ExpectShows(expected);
}

TEST_F(Screens, InfoForAnUnknownTypeChangesNothing) {
    init_oled_module();
    disp_update_icon(ICON_UPDATE_SUC128_64);
    Wire wire;
    disp_update_info(UPDATE_MAX);
    EXPECT_TRUE(wire.Oled().empty());
    ExpectShows(Picture::FromPages(update_suc128_64));
}

// Each countdown step must have been on the panel, in order, in its place
// over the picture; the panel is then switched off and reset.
struct CountdownCase {
    const char* name;
    bool boot;
    int times;
    std::vector<std::string> texts;
    u8 x;
};

class Countdown : public Screens, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(Countdown, ShowsEveryStepThenShutsTheDisplayDown) {
    const CountdownCase& c = GetParam();
    init_oled_module();
    disp_update_icon(ICON_UPDATE_SUC128_64);
    const std::vector<uint8_t> start = PanelRam();
    Wire wire;

    if (c.boot) {
        disp_start_boot();
    } else {
        disp_start_reboot(c.times);
    }

    // Replay the wire and look for each expected picture of the bottom band
    // in turn, up to the moment the display is switched off.
    RamReplay replay(start);
    size_t next = 0;
    bool switched_off = false;
    for (const display_test::OledByte& b : wire.Oled()) {
        replay.Apply(b);
        if (b.IsCommand() && b.value == 0xAE) {
            switched_off = true;
            break;
        }
        if (next < c.texts.size()) {
            Picture want = Picture::FromPages(update_suc128_64);
            DrawText(want, c.texts[next], c.x, 48);
            if (replay.Ram() == want.Pages()) next++;
        }
    }
    EXPECT_EQ(next, c.texts.size()) << "steps seen on the panel";
    EXPECT_TRUE(switched_off);
    EXPECT_EQ(wire.ResetLevels(), (std::vector<std::string>{"0", "1"})) << "reset after 0xAE";
    EXPECT_EQ(mOLEDModule, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Countdown,
    ::testing::Values(
        CountdownCase{
            "reboot_from_3", false, 3, {"reboot in 3s", "reboot in 2s", "reboot in 1s"}, 32},
        CountdownCase{"boot_from_3", true, 3, {"boot in 3s", "boot in 2s", "boot in 1s"}, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Screens, ZeroCountdownSendsNoText) {
    init_oled_module();
    Wire wire;
    disp_start_reboot(0);
    EXPECT_EQ(wire.DataBytes(), 0u);
    EXPECT_EQ(wire.Commands(), std::vector<uint8_t>{0xAE});
    EXPECT_EQ(mOLEDModule, nullptr);
}

TEST_F(Screens, ShutdownWithoutADisplayTouchesNothing) {
    Wire wire;
    deinit_oled_module();
    EXPECT_TRUE(wire.Since().empty());
}

// Every screen function without a display object: one check report that
// names the function and its line, nothing on the bus.
struct NoDisplayCase {
    const char* name;
    void (*call)();
    const char* function;  // the screen function that must report
};

// The line of the display check in `function`'s definition, read from the
// source the library was built from; 0 when not found.
int CheckLineIn(const std::string& source, const std::string& function) {
    const std::vector<std::string> lines = zvk::test::ReadLines(source);
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("void " + function + "(", 0) == 0) inside = true;
        if (!inside) continue;
        if (lines[i].find("CHECK_NE(mOLEDModule, nullptr);") != std::string::npos)
            return static_cast<int>(i + 1);
        if (lines[i] == "}") break;
    }
    return 0;
}

class WithoutDisplay : public Screens, public ::testing::WithParamInterface<NoDisplayCase> {};

TEST_P(WithoutDisplay, ReportsOnceFromTheCalledFunctionAndDrawsNothing) {
    const char kSource[] = "extlib/util/update_oled.cpp";  // as the build names it
    const int line = CheckLineIn(zvk::test::SourceDir() + "/" + kSource, GetParam().function);
    ASSERT_GT(line, 0) << "no display check in " << GetParam().function << " of " << kSource;

    Wire wire;
    ::testing::internal::CaptureStderr();
    GetParam().call();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, std::string("CHECK_NE(mOLEDModule, nullptr) failed<null, null>(") + kSource +
                       ":" + GetParam().function + ":" + std::to_string(line) + ")");
    EXPECT_TRUE(wire.Since().empty());
    EXPECT_EQ(mOLEDModule, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WithoutDisplay,
    ::testing::Values(
        NoDisplayCase{"icon", [] { disp_update_icon(332); }, "disp_update_icon"},
        NoDisplayCase{"string", [] { disp_update_str("x", 0, 0); }, "disp_update_str"},
        NoDisplayCase{"info", [] { disp_update_info(ERR_UPAPP_BIN); }, "disp_update_info"},
        NoDisplayCase{"failure_reason", [] { disp_update_err_str("battery low"); },
                      "disp_update_err_str"},
        NoDisplayCase{"failure_code", [] { disp_update_error(ERR_UPAPP_BIN); },
                      "disp_update_error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Screens, InfoOfATypeWithoutTextNeedsNoDisplay) {
    Wire wire;
    ::testing::internal::CaptureStderr();
    disp_update_info(UPDATE_MAX);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(wire.Since().empty());
}

TEST_F(Screens, SecondInitReportsAndReplacesTheDisplay) {
    init_oled_module();
    disp_update_icon(ICON_UPGRADE_SCHEDULE04128_64);
    Wire wire;

    ::testing::internal::CaptureStderr();
    init_oled_module();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("CHECK_EQ(mOLEDModule, nullptr) failed<0x"), std::string::npos) << err;
    // The old object switches the panel off and resets it, the new one then
    // resets and configures it: two pulses, 0xAE first.
    const std::vector<uint8_t> cmds = wire.Commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), 0xAE);
    EXPECT_EQ(cmds.back(), 0xAF);
    EXPECT_EQ(wire.ResetLevels(), (std::vector<std::string>{"0", "1", "0", "1"}));
    ASSERT_NE(mOLEDModule, nullptr);
    EXPECT_EQ(PanelRam(), std::vector<uint8_t>(OLED_BUF_SIZE, 0));
}

}  // namespace
