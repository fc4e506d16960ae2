// zvk_led against devsim's LED chip (i2c-0, 0x77, claimed by a kernel
// driver): initialisation and the read-modify-write of register 3.
#include <functional>
#include <string>
#include <vector>

#include "hw/zvk_led.h"
#include "hw_fixture.h"

namespace hwtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kTag = "HwOled";

// Data writes to register 3 among the new transfers: "03bf" and so on.
std::vector<std::string> Reg3Writes(const std::vector<Transfer>& transfers) {
    std::vector<std::string> out;
    for (const Transfer& t : transfers)
        if (t.bus == "i2c-0" && t.dir == "w" && t.len == "2" && t.bytes.rfind("03", 0) == 0)
            out.push_back(t.bytes);
    return out;
}

class LedTest : public DevsimTest {};

TEST_F(LedTest, ConstructionBindsForcedAndClearsRegistersSixAndSeven) {
    ApplyProfile(R"({"led": {"registers": {"6": 85, "7": 170}}})");
    zvk_led led;
    EXPECT_THAT(NewTransferTexts("i2c-0"),
                ElementsAre("0x77 I2C_SLAVE_FORCE - - ok", "0x77 w 2 0600 ok", "0x77 w 2 0700 ok"));
    EXPECT_THAT(Messages("zvk_i2c"), IsEmpty());
}

TEST_F(LedTest, FactoryTestRunsAtLeastThreeCyclesOfThePattern) {
    zvk_led led;
    MarkTransfers();
    EXPECT_EQ(led.factory_test(0), 0);  // fifteen seconds: one case only

    std::vector<std::string> cycle = {"033f", "0309", "0312", "0324", "0300"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; i++) expected.insert(expected.end(), cycle.begin(), cycle.end());
    EXPECT_THAT(Reg3Writes(NewTransfers()), ElementsAreArray(expected));
    EXPECT_THAT(Messages(kTag), ElementsAre("3 factory_test ...."));
}

struct RmwCase {
    const char* name;
    int reg3;         // register 3 before the call
    bool unreadable;  // reads of register 3 are not acknowledged
    std::function<void(zvk_led&)> op;
    std::vector<std::string> writes;  // data writes to register 3
    std::vector<std::string> messages;
};

const RmwCase kRmwCases[] = {
    {"SetKeepsTheControlBitsAsRead",
     0x80,
     false,
     [](zvk_led& l) { l.set_light_val(0xff); },
     {"03bf"},
     {}},
    {"OwnerSetsBothControlBits",
     0x00,
     false,
     [](zvk_led& l) { l.set_light_val(0x05, true); },
     {"03c5"},
     {}},
    {"NonOwnerLeavesControlBitsClear",
     0x00,
     false,
     [](zvk_led& l) { l.set_light_val(0x05, false); },
     {"0305"},
     {}},
    {"AllOnKeepsControlBits", 0x40, false, [](zvk_led& l) { l.setAllLight(1); }, {"037f"}, {}},
    {"AnyOtherValueSwitchesAllOff",
     0x40,
     false,
     [](zvk_led& l) { l.setAllLight(2); },
     {"0340"},
     {}},
    {"CloseAllLeavesControlBitsSet", 0x15, false, [](zvk_led& l) { l.close_all(); }, {"03c0"}, {}},
    {"PowerOffClearsEverything", 0xff, false, [](zvk_led& l) { l.power_off_all(); }, {"0300"}, {}},
    {"UnreadableRegisterMeansNoSet",
     0x80,
     true,
     [](zvk_led& l) { l.set_light_val(0xff, true); },
     {},
     {"6 set_light_val [0x3f] failed ..."}},
    {"UnreadableRegisterMeansNoAllOn",
     0x80,
     true,
     [](zvk_led& l) { l.setAllLight(1); },
     {},
     {"6 >>>> read i2c 0x2 failed..."}},
};

class LedRegister : public DevsimTest, public ::testing::WithParamInterface<RmwCase> {};

TEST_P(LedRegister, WritesTheExpectedByte) {
    const RmwCase& c = GetParam();
    ApplyProfile(R"({"led": {"registers": {"3": )" + std::to_string(c.reg3) + "}" +
                 (c.unreadable ? R"(, "fail_reads": [3])" : "") + "}}");
    zvk_led led;
    MarkTransfers();

    c.op(led);
    EXPECT_THAT(Reg3Writes(NewTransfers()), ElementsAreArray(c.writes));
    EXPECT_THAT(Messages(kTag), ElementsAreArray(c.messages));
}

INSTANTIATE_TEST_SUITE_P(ReadModifyWrite, LedRegister, ::testing::ValuesIn(kRmwCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hwtest
