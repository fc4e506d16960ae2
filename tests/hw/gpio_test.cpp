// The sysfs GPIO functions against devsim's /sys/class/gpio: the exact
// texts written (with their NUL bytes), results and failure messages.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hw/zvk_gpio.h"
#include "hw_fixture.h"

namespace hwtest {
namespace {

using ::testing::ElementsAreArray;

constexpr const char* kTag = "HwGpio";

// State of the line before the call, made with plain sysfs writes.
enum class Line { Unexported, Input, Output };

void SysfsWrite(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ssize_t n = write(fd, text.data(), text.size());
    (void)close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(text.size())) << path;
}

void Prepare(unsigned gpio, Line line) {
    if (line == Line::Unexported) return;
    SysfsWrite("/sys/class/gpio/export", std::to_string(gpio));
    SysfsWrite("/sys/class/gpio/gpio" + std::to_string(gpio) + "/direction",
               line == Line::Output ? "low" : "in");
}

struct GpioCase {
    const char* name;
    unsigned gpio;
    Line line;
    std::function<int(unsigned)> op;
    int result;
    std::vector<std::string> writes;    // "<file> w <len> <hex> <result>"
    std::vector<std::string> messages;  // "<level> <message>"
};

// Line 300 is pulled high on the test camera; 5000 is beyond its 1024 lines.
const GpioCase kGpioCases[] = {
    {"RequestExportsNumberWithNewline",
     300,
     Line::Unexported,
     gpio_request,
     0,
     {"export w 4 3330300a ok"},
     {}},
    {"RequestOfExportedLineWritesNothing", 300, Line::Input, gpio_request, 0, {}, {}},
    {"RequestOfLineBeyondTheChipFailsWithItsText",
     5000,
     Line::Unexported,
     gpio_request,
     -1,
     {"export w 5 353030300a einval"},
     {"3 gpio_write_value write path /sys/class/gpio/export buf 5000\n count 5 error"}},
    {"FreeUnexportsExportedLine", 300, Line::Input, gpio_free, 0, {"unexport w 4 3330300a ok"}, {}},
    {"FreeRefusesUnexportedLineWithoutWriting",
     300,
     Line::Unexported,
     gpio_free,
     -1,
     {},
     {"6 gpio_free gpio 300 error"}},
    {"DirectionInputSendsInWithNul",
     300,
     Line::Output,
     gpio_direction_input,
     0,
     {"gpio300/direction w 3 696e00 ok"},
     {}},
    {"DirectionOutputSendsOutThenHighForAnyNonZero",
     300,
     Line::Input,
     [](unsigned g) { return gpio_direction_output(g, 5); },
     0,
     {"gpio300/direction w 4 6f757400 ok", "gpio300/value w 2 3100 ok"},
     {}},
    {"DirectionOutputSendsOutThenLow",
     300,
     Line::Input,
     [](unsigned g) { return gpio_direction_output(g, 0); },
     0,
     {"gpio300/direction w 4 6f757400 ok", "gpio300/value w 2 3000 ok"},
     {}},
    {"DirectionOutputOnUnexportedLineFailsBothOpens",
     300,
     Line::Unexported,
     [](unsigned g) { return gpio_direction_output(g, 1); },
     -1,
     {},
     {"3 gpio_write_value open path /sys/class/gpio/gpio300/direction buf out count 4 error",
      "3 gpio_write_value open path /sys/class/gpio/gpio300/value buf 1 count 2 error"}},
    {"SetValueSendsLevelWithNul",
     300,
     Line::Output,
     [](unsigned g) { return gpio_set_value(g, 1); },
     0,
     {"gpio300/value w 2 3100 ok"},
     {}},
    {"SetValueOnInputLineIsAShortWrite",
     300,
     Line::Input,
     [](unsigned g) { return gpio_set_value(g, 0); },
     -1,
     {"gpio300/value w 2 3000 eperm"},
     {"3 gpio_write_value write path /sys/class/gpio/gpio300/value buf 0 count 2 error"}},
    {"IsRequestedOnExportedLineIsOne", 300, Line::Input, gpio_is_requested, 1, {}, {}},
    {"IsRequestedOnUnexportedLineIsMinusOneNotZero",
     300,
     Line::Unexported,
     gpio_is_requested,
     -1,
     {},
     {}},
    {"GetValueReadsThePull", 300, Line::Input, gpio_get_value, 1, {}, {}},
    {"GetValueReadsTheDrivenLevel", 300, Line::Output, gpio_get_value, 0, {}, {}},
    {"GetValueOfUnexportedLineFails",
     300,
     Line::Unexported,
     gpio_get_value,
     -1,
     {},
     {"6 gpio_get_value open gpio 300 error\n"}},
};

class Gpio : public DevsimTest, public ::testing::WithParamInterface<GpioCase> {};

TEST_P(Gpio, WritesExactlyTheseTexts) {
    const GpioCase& c = GetParam();
    ApplyProfile(R"({"gpio": {"levels": {"300": 1}}})");
    Prepare(c.gpio, c.line);
    MarkTransfers();

    EXPECT_EQ(c.op(c.gpio), c.result);
    EXPECT_THAT(NewTransferTexts("gpio"), ElementsAreArray(c.writes));
    EXPECT_THAT(Messages(kTag), ElementsAreArray(c.messages));
}

INSTANTIATE_TEST_SUITE_P(Sysfs, Gpio, ::testing::ValuesIn(kGpioCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hwtest
