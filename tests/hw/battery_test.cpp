// BatteryManager against devsim's BQ40Z50: the snapshot, the temperature
// conversion, the update verdict and the gauge's bus and address.
#include <cstring>
#include <string>
#include <vector>

#include "hw/bq40z50.h"
#include "hw_fixture.h"
#include "system_properties.h"

namespace hwtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kTag = "bq40z50";

// Every read of the data phase of `command` fails: five attempts, so the
// whole word read fails.
std::string FailingCommand(const char* command) {
    return std::string(R"({"command": ")") + command + R"(", "phase": "data"})";
}

// Number of register selects of `command` (as two hex digits) on i2c-7.
size_t Selects(const std::vector<std::string>& transfers, const char* hex) {
    size_t n = 0;
    for (const std::string& t : transfers)
        if (t == std::string("0x0b w 1 ") + hex + " ok") n++;
    return n;
}

// A record whose fields the snapshot must leave alone are pre-set to
// values no read produces.
tBaterryInfo Prefilled() {
    tBaterryInfo info;
    info.bIsCharge = true;
    info.uBatLevelPer = 777;
    info.uBatCapacity = 0x5a01;
    info.uBatFullChareRemainTime = 0x5a02;
    info.uBatRuntime2Empty = 0x5a03;
    info.uChargingCurrent = 0x5a04;
    info.uChargingVoltage = 0x5a05;
    info.uBatDesignCapacity = 0x5a06;
    info.dBatTemp = -55.5;
    info.bIsExist = true;
    return info;
}

void ExpectUnfilledFieldsKept(const tBaterryInfo& info) {
    EXPECT_EQ(info.uBatCapacity, 0x5a01);
    EXPECT_EQ(info.uBatFullChareRemainTime, 0x5a02);
    EXPECT_EQ(info.uBatRuntime2Empty, 0x5a03);
    EXPECT_EQ(info.uChargingCurrent, 0x5a04);
    EXPECT_EQ(info.uChargingVoltage, 0x5a05);
    EXPECT_EQ(info.uBatDesignCapacity, 0x5a06);
}

// ---------------------------------------------------------------------------
// One snapshot: what each failing read leaves behind.

struct SnapshotCase {
    const char* name;
    const char* gauge;  // devsim "gauge" object
    int result;
    bool is_exist;
    double temp;
    bool is_charge;
    unsigned level;
    std::vector<std::string> messages;  // after construction
};

const SnapshotCase kSnapshotCases[] = {
    {"CompleteSnapshot",
     R"({"values": {"Temperature": [2982], "BatteryStatus": [0], "RelativeStateOfCharge": [42]}})",
     GET_BATINFO_OK,
     true,
     25.05,
     true,
     42,
     {"3 ---> Battery temperature: 2982[K], 25.050000[C]", "3 ---> Battery Remain Capacity: 42%"}},
    {"DischargingFlagOnlyClearsCharging",
     R"({"values": {"Temperature": [2982], "BatteryStatus": [192], "RelativeStateOfCharge": [42]}})",
     GET_BATINFO_OK,
     true,
     25.05,
     false,
     42,
     {"3 ---> Battery temperature: 2982[K], 25.050000[C]", "3 bq40z50 in discharge mode.",
      "3 ---> Battery Remain Capacity: 42%"}},
    {"UnreadableModeOnlyClearsExistence",
     R"({"failures": [{"command": "BatteryMode", "phase": "data"}]})",
     GET_BATINFO_ERR_NO_EXIST,
     false,
     -55.5,
     true,
     777,
     {}},
    {"UnreadableTemperatureStopsWithItsSentinel",
     R"({"failures": [{"command": "Temperature", "phase": "data"}]})",
     GET_BATINFO_ERR_TEMPERATURE,
     true,
     1000.0,
     true,
     777,
     {"6 ---> Read Temperature failed."}},
    {"UnreadableStatusStopsNotCharging",
     R"({"values": {"Temperature": [2731]}, "failures": [{"command": "BatteryStatus", "phase": "data"}]})",
     GET_BATINFO_ERR_BATSTATUS,
     true,
     -0.04,
     false,
     777,
     {"3 ---> Battery temperature: 2731[K], -0.040000[C]", "6 ---> Read Battery Status failed."}},
    {"UnreadableChargeStopsWithItsSentinel",
     R"({"values": {"Temperature": [2982], "BatteryStatus": [0]}, "failures": [{"command": "RelativeStateOfCharge", "phase": "data"}]})",
     GET_BATINFO_ERR_REMAIN_CAP,
     true,
     25.05,
     true,
     1000,
     {"3 ---> Battery temperature: 2982[K], 25.050000[C]",
      "6 ---> Read Battery Remaining Capacity Percent failed."}},
};

class BatterySnapshot : public DevsimTest, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(BatterySnapshot, FillsTheRecordUpToTheFirstFailure) {
    const SnapshotCase& c = GetParam();
    ApplyProfile(std::string(R"({"gauge": )") + c.gauge + "}");
    BatteryManager bm;
    size_t before = Messages(kTag).size();

    tBaterryInfo info = Prefilled();
    EXPECT_EQ(bm.getCurBatteryInfo(&info), c.result);
    EXPECT_EQ(info.bIsExist, c.is_exist);
    EXPECT_DOUBLE_EQ(info.dBatTemp, c.temp);
    EXPECT_EQ(info.bIsCharge, c.is_charge);
    EXPECT_EQ(info.uBatLevelPer, c.level);
    ExpectUnfilledFieldsKept(info);
    std::vector<std::string> messages = Messages(kTag);
    EXPECT_THAT(std::vector<std::string>(messages.begin() + before, messages.end()),
                ElementsAreArray(c.messages));
}

INSTANTIATE_TEST_SUITE_P(Reads, BatterySnapshot, ::testing::ValuesIn(kSnapshotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Temperature: tenths of a kelvin, signed, to degrees Celsius with two
// decimals (truncated toward zero below freezing).

struct TempCase {
    const char* name;
    unsigned raw_word;  // as the gauge sends it
    double celsius;
    const char* logged;
};

const TempCase kTempCases[] = {
    {"RoomTemperatureRoundsHalfUp", 2982, 25.05, "2982[K], 25.050000[C]"},
    {"JustBelowFreezingTruncatesTowardZero", 2731, -0.04, "2731[K], -0.040000[C]"},
    {"JustAboveFreezing", 2732, 0.05, "2732[K], 0.050000[C]"},
    {"HotPack", 3331, 59.95, "3331[K], 59.950000[C]"},
    {"WordIsSigned", 0xffff, -273.24, "-1[K], -273.240000[C]"},
};

class BatteryTemperature : public DevsimTest, public ::testing::WithParamInterface<TempCase> {};

TEST_P(BatteryTemperature, ConvertsKelvinTenthsToCelsius) {
    const TempCase& c = GetParam();
    ApplyProfile(R"({"gauge": {"values": {"Temperature": [)" + std::to_string(c.raw_word) + "]}}}");
    BatteryManager bm;
    tBaterryInfo info = Prefilled();
    ASSERT_EQ(bm.getCurBatteryInfo(&info), GET_BATINFO_OK);
    EXPECT_DOUBLE_EQ(info.dBatTemp, c.celsius);
    EXPECT_THAT(Messages(kTag), Contains(std::string("3 ---> Battery temperature: ") + c.logged));
}

INSTANTIATE_TEST_SUITE_P(Conversion, BatteryTemperature, ::testing::ValuesIn(kTempCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The update verdict: three complete samples, their sum against 90. Each
// sample costs a second, so the table stays short.

struct VerdictCase {
    const char* name;
    const char* gauge;
    bool allowed;
    const char* average;
    size_t charge_selects;  // reads of RelativeStateOfCharge
};

const VerdictCase kVerdictCases[] = {
    {"ThirtyEachMakesNinetyAndPasses", R"({"values": {"RelativeStateOfCharge": [30, 30, 30]}})",
     true, "30.000000", 3},
    {"EightyNineInAllIsRefused", R"({"values": {"RelativeStateOfCharge": [30, 30, 29]}})", false,
     "29.666666", 3},
    {"OneFullReadingCarriesTwoEmptyOnes", R"({"values": {"RelativeStateOfCharge": [100, 0, 0]}})",
     true, "33.333332", 3},
    // The second sample's charge read fails all five attempts; its sentinel
    // must not reach the sum and a fourth sample replaces it.
    {"FailedSampleIsRetriedNotCounted",
     R"({"values": {"RelativeStateOfCharge": [30, 30, 29]}, "failures": [{"command": "RelativeStateOfCharge", "phase": "data", "reads": [2, 3, 4, 5, 6]}]})",
     false, "29.666666", 4},
};

class BatteryVerdict : public DevsimTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(BatteryVerdict, SumsThreeCompleteSamples) {
    const VerdictCase& c = GetParam();
    ApplyProfile(std::string(R"({"gauge": )") + c.gauge + "}");
    BatteryManager bm;
    MarkTransfers();

    EXPECT_EQ(bm.isUpgradeSatisfy(), c.allowed);
    EXPECT_EQ(Selects(NewTransferTexts("i2c-7"), "0d"), c.charge_selects);
    std::vector<std::string> verdict;
    for (const std::string& m : Messages(kTag))
        if (m.rfind("4 ", 0) == 0) verdict.push_back(m);
    EXPECT_THAT(verdict, ElementsAre("4 read battery suc cnt: 0", "4 read battery suc cnt: 1",
                                     "4 read battery suc cnt: 2",
                                     std::string("4 battery average level: ") + c.average));
}

INSTANTIATE_TEST_SUITE_P(Samples, BatteryVerdict, ::testing::ValuesIn(kVerdictCases),
                         [](const auto& info) { return std::string(info.param.name); });

class BatteryTest : public DevsimTest {};

TEST_F(BatteryTest, GaugeThatFailsEverySampleIsGivenUpOn) {
    // Answers the existence read (BatteryStatus) but never the temperature.
    ApplyProfile(std::string(R"({"gauge": {"failures": [)") + FailingCommand("Temperature") +
                 "]}}");
    BatteryManager bm;
    MarkTransfers();

    EXPECT_FALSE(bm.isUpgradeSatisfy());
    EXPECT_EQ(Selects(NewTransferTexts("i2c-7"), "08"), 10u);
    std::vector<std::string> messages = Messages(kTag);
    std::vector<std::string> failed(10, "6 ---> Read Temperature failed.");
    failed.push_back("6 isUpgradeSatisfy: 10 battery samples failed, giving up");
    EXPECT_THAT(messages, ElementsAreArray(failed));
}

TEST_F(BatteryTest, AbsentGaugeIsRefusedAtOnceAndQuietlyOnTheBus) {
    ApplyProfile(R"({"gauge": {"present": false}})");
    BatteryManager bm;
    EXPECT_FALSE(bm.isBatteryExist());
    EXPECT_FALSE(bm.isUpgradeSatisfy());
    EXPECT_FALSE(bm.isBatteryCharging());
    EXPECT_THAT(Messages(kTag), ElementsAre("6 --> Read bq40z50 work mode failed.",
                                            "5 isUpgradeSatisfy: battery not exist!",
                                            "6 Communicate with bq40z50 failed!"));
    // Failed register selects at the gauge's address are not logged.
    EXPECT_THAT(Messages("zvk_i2c"), IsEmpty());
}

struct ChargingCase {
    const char* name;
    unsigned status;
    bool charging;
};

const ChargingCase kChargingCases[] = {
    {"RestingBatteryCounts", 0x0080, true},
    {"DischargingBatteryDoesNot", 0x00c0, false},
};

class BatteryCharging : public DevsimTest, public ::testing::WithParamInterface<ChargingCase> {};

TEST_P(BatteryCharging, LooksOnlyAtTheDischargingBit) {
    const ChargingCase& c = GetParam();
    ApplyProfile(R"({"gauge": {"values": {"BatteryStatus": [)" + std::to_string(c.status) + "]}}}");
    BatteryManager bm;
    EXPECT_TRUE(bm.isBatteryExist());
    EXPECT_EQ(bm.isBatteryCharging(), c.charging);
}

INSTANTIATE_TEST_SUITE_P(Status, BatteryCharging, ::testing::ValuesIn(kChargingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatteryTest, ConstructionReadsTheModeOnceOnBusSevenAtEleven) {
    // Properties persist for the sandbox's life: this holds for a fresh
    // one, as ctest gives every test.
    ASSERT_EQ(property_get("sys.bat_bus_num"), nullptr) << "run in a fresh sandbox";
    ASSERT_EQ(property_get("sys.bat_addr"), nullptr) << "run in a fresh sandbox";
    ApplyProfile(R"({"gauge": {"values": {"BatteryMode": [24577]}}})");  // 0x6001
    BatteryManager bm;
    EXPECT_THAT(NewTransferTexts("i2c-7"),
                ElementsAre("0x0b I2C_SLAVE - - ok", "0x0b w 1 03 ok", "0x0b r 2 0160 ok"));
    EXPECT_THAT(Messages(kTag), IsEmpty());
}

// ---------------------------------------------------------------------------
// Bus and address from the properties, read as decimal numbers.

struct PlaceCase {
    const char* name;
    const char* bus;   // "sys.bat_bus_num"
    const char* addr;  // "sys.bat_addr"
    const char* gauge;
    const char* bus_node;
    const char* bound;  // bind record
    bool exists;
};

const PlaceCase kPlaceCases[] = {
    {"DecimalElevenIsTheSmartBatteryAddress", "7", "11", "{}", "i2c-7", "0x0b I2C_SLAVE - - ok",
     true},
    {"HexTextReadsAsAddressZero", "7", "0x0b", "{}", "i2c-7", "0x00 I2C_SLAVE - - ok", false},
    {"BusPropertyMovesTheGauge", "2", "11", R"({"bus": 2})", "i2c-2", "0x0b I2C_SLAVE - - ok",
     true},
    {"LeadingBlanksAndTrailingTextAreIgnored", " 7x", "22 ", R"({"address": 22})", "i2c-7",
     "0x16 I2C_SLAVE - - ok", true},
};

class BatteryPlace : public DevsimTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(BatteryPlace, AddressesTheGaugeWhereThePropertiesSay) {
    const PlaceCase& c = GetParam();
    ApplyProfile(std::string(R"({"gauge": )") + c.gauge + "}");
    SetProperty("sys.bat_bus_num", c.bus);
    SetProperty("sys.bat_addr", c.addr);
    MarkTransfers();

    BatteryManager bm;
    std::vector<std::string> transfers = NewTransferTexts(c.bus_node);
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers[0], c.bound);
    EXPECT_EQ(bm.isBatteryExist(), c.exists);
}

INSTANTIATE_TEST_SUITE_P(Properties, BatteryPlace, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hwtest
