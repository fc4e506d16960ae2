// zvk_i2c against devsim's i2c-dev nodes: what reaches the wire, the retry
// policy and its messages, binding, and the closed state.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hw/zvk_i2c.h"
#include "hw_fixture.h"

namespace hwtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kTag = "zvk_i2c";

std::vector<unsigned char> Counting(unsigned n, unsigned char first) {
    std::vector<unsigned char> v(n);
    for (unsigned i = 0; i < n; i++) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// ---------------------------------------------------------------------------
// Wire bytes of writes and register reads, on the gauge (i2c-7, 0x0b),
// which acknowledges any register.

struct WireCase {
    const char* name;
    // Runs the operation; read data goes to *data.
    std::function<int(zvk_i2c&, std::vector<u8>* data)> op;
    int result;
    std::vector<std::string> transfers;  // on i2c-7, in order
    std::vector<u8> data;                // read back
};

std::string W(const std::vector<unsigned char>& bytes) {
    return "0x0b w " + std::to_string(bytes.size()) + " " + Hex(bytes) + " ok";
}

const std::vector<unsigned char> kPayload127 = Counting(127, 0);

const WireCase kWireCases[] = {
    {"RegisterAloneIsOneByte",
     [](zvk_i2c& d, std::vector<u8>*) { return d.i2c_write(0x40, nullptr, 0); },
     0,
     {W({0x40})},
     {}},
    {"NullDataSendsTheRegisterWhateverTheLength",
     [](zvk_i2c& d, std::vector<u8>*) { return d.i2c_write(0x41, nullptr, 5); },
     0,
     {W({0x41})},
     {}},
    {"WriteByteIsRegisterThenDataInOneTransfer",
     [](zvk_i2c& d, std::vector<u8>*) { return d.i2c_write_byte(0x40, 0x12); },
     0,
     {W({0x40, 0x12})},
     {}},
    {"FullPayloadIs128BytesInOneTransfer",
     [](zvk_i2c& d, std::vector<u8>*) {
         return d.i2c_write(0x20, kPayload127.data(), static_cast<unsigned>(kPayload127.size()));
     },
     0,
     {[] {
         std::vector<unsigned char> all{0x20};
         all.insert(all.end(), kPayload127.begin(), kPayload127.end());
         return W(all);
     }()},
     {}},
    {"OversizedPayloadSendsNothing",
     [](zvk_i2c& d, std::vector<u8>*) {
         std::vector<u8> big = Counting(128, 0);
         return d.i2c_write(0x20, big.data(), static_cast<unsigned>(big.size()));
     },
     -1,
     {},
     {}},
    {"WordReadSelectsThenReadsLowByteFirst",
     [](zvk_i2c& d, std::vector<u8>* out) {
         out->assign(2, 0);
         return d.i2c_read(0x08, out->data(), 2);
     },
     0,
     {W({0x08}), "0x0b r 2 3412 ok"},
     {0x34, 0x12}},
};

class I2cWire : public DevsimTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(I2cWire, SendsExactlyTheseBytes) {
    const WireCase& c = GetParam();
    ApplyProfile(R"({"gauge": {"values": {"Temperature": [4660]}}})");  // 0x1234
    zvk_i2c dev(7, 0x0b);
    MarkTransfers();

    std::vector<u8> data;
    EXPECT_EQ(c.op(dev, &data), c.result);
    EXPECT_THAT(NewTransferTexts("i2c-7"), ElementsAreArray(c.transfers));
    EXPECT_EQ(data, c.data);
}

INSTANTIATE_TEST_SUITE_P(Transfers, I2cWire, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

class I2cTest : public DevsimTest {};

TEST_F(I2cTest, OversizedPayloadIsLoggedAsAFailure) {
    zvk_i2c dev(7, 0x0b);
    std::vector<u8> big = Counting(200, 0);
    EXPECT_EQ(dev.i2c_write(0x20, big.data(), static_cast<unsigned>(big.size())), -1);
    EXPECT_THAT(Messages(kTag), ElementsAre(HasSubstr("6 i2c write addr 0xb reg 0x20 len 200")));
}

// ---------------------------------------------------------------------------
// A device that never acknowledges.

TEST_F(I2cTest, UnansweredWriteMakesFiveAttemptsAndLogsOnce) {
    zvk_i2c dev(2, 0x50);  // nothing at 0x50 on i2c-2
    MarkTransfers();

    EXPECT_EQ(dev.i2c_write_byte(0x10, 0xaa), -1);
    EXPECT_THAT(NewTransferTexts("i2c-2"),
                ElementsAreArray(std::vector<std::string>(5, "0x50 w 2 10aa nack")));
    EXPECT_THAT(Messages(kTag),
                ElementsAre("6 really i2c write addr 0x50 reg 0x10 res -1 but write len  2"));
}

// The gauge's address is silent about failed writes; any other is not.
struct SilenceCase {
    const char* name;
    unsigned addr;
    std::vector<std::string> messages;
};

const SilenceCase kSilenceCases[] = {
    {"GaugeAddressFailsSilently", 0x0b, {}},
    {"OtherAddressLogsTheFailure",
     0x0c,
     {"6 really i2c write addr 0xc reg 0x16 res -1 but write len  1"}},
};

class I2cSilence : public DevsimTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(I2cSilence, ReadOfAnAbsentDeviceStopsAtTheRegisterSelect) {
    const SilenceCase& c = GetParam();
    ApplyProfile(R"({"gauge": {"present": false}})");
    zvk_i2c dev(7, c.addr);
    MarkTransfers();

    u8 buf[2] = {0, 0};
    EXPECT_EQ(dev.i2c_read(0x16, buf, 2), -1);
    // Five selects, no data phase.
    std::vector<std::string> transfers = NewTransferTexts("i2c-7");
    ASSERT_EQ(transfers.size(), 5u);
    for (const std::string& t : transfers) EXPECT_THAT(t, HasSubstr(" w 1 16 nack"));
    EXPECT_THAT(Messages(kTag), ElementsAreArray(c.messages));
}

INSTANTIATE_TEST_SUITE_P(Addresses, I2cSilence, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Data phase failures of a register read: each failed attempt is logged.

struct ReadRetryCase {
    const char* name;
    const char* failing_reads;  // devsim's "reads" for the Temperature data phase
    int result;
    size_t data_reads;
    std::vector<std::string> messages;
};

const ReadRetryCase kReadRetryCases[] = {
    {"TwoFailuresThenSuccessLogsAttemptsZeroAndOne",
     "[1, 2]",
     0,
     3,
     {"6 i2c read[0] reg 0x8 error len is 2", "6 i2c read[1] reg 0x8 error len is 2"}},
    {"FiveFailuresLogEveryAttemptAndGiveUp",
     "\"all\"",
     -1,
     5,
     {"6 i2c read[0] reg 0x8 error len is 2", "6 i2c read[1] reg 0x8 error len is 2",
      "6 i2c read[2] reg 0x8 error len is 2", "6 i2c read[3] reg 0x8 error len is 2",
      "6 i2c read[4] reg 0x8 error len is 2", "6 really i2c read error addr 0xb reg 0x8 len is 2"}},
};

class I2cReadRetry : public DevsimTest, public ::testing::WithParamInterface<ReadRetryCase> {};

TEST_P(I2cReadRetry, RetriesTheDataPhaseOnly) {
    const ReadRetryCase& c = GetParam();
    ApplyProfile(std::string(R"({"gauge": {"values": {"Temperature": [4660]}, "failures": [)") +
                 R"({"command": "Temperature", "phase": "data", "reads": )" + c.failing_reads +
                 "}]}}");
    zvk_i2c dev(7, 0x0b);
    MarkTransfers();

    u8 buf[2] = {0, 0};
    EXPECT_EQ(dev.i2c_read(0x08, buf, 2), c.result);
    std::vector<std::string> transfers = NewTransferTexts("i2c-7");
    ASSERT_EQ(transfers.size(), 1 + c.data_reads);
    EXPECT_EQ(transfers[0], "0x0b w 1 08 ok");  // one select for all attempts
    if (c.result == 0) {
        EXPECT_EQ(buf[0], 0x34);
        EXPECT_EQ(buf[1], 0x12);
    }
    EXPECT_THAT(Messages(kTag), ElementsAreArray(c.messages));
}

INSTANTIATE_TEST_SUITE_P(DataPhase, I2cReadRetry, ::testing::ValuesIn(kReadRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Binding the slave address.

struct BindCase {
    const char* name;
    unsigned bus;
    unsigned addr;
    bool force;
    std::vector<std::string> binds;     // bind records, in order
    int write_result;                   // of one write after construction
    unsigned write_transfers;           // that write's records on the bus
    std::vector<std::string> messages;  // of this module, construction and write
};

const std::string kUnboundWriteFailed =
    "6 really i2c write addr 0x0 reg 0x0 res -1 but write len  2";

const BindCase kBindCases[] = {
    {"PlainBindRefusedByADriverIsForced",
     0,
     0x77,
     false,
     {"0x77 I2C_SLAVE - - ebusy", "0x77 I2C_SLAVE_FORCE - - ok"},
     0,
     1,
     {"3 force 0x77"}},
    {"ForcedBindingAsksOnceAndSaysNothing",
     0,
     0x77,
     true,
     {"0x77 I2C_SLAVE_FORCE - - ok"},
     0,
     1,
     {}},
    {"FreeAddressBindsPlainly", 2, 0x3c, false, {"0x3c I2C_SLAVE - - ok"}, 0, 1, {}},
    // Closed: the write never reaches the bus.
    {"RefusedForcedRetryClosesTheDevice",
     2,
     0x80,
     false,
     {"0x80 I2C_SLAVE - - einval", "0x80 I2C_SLAVE_FORCE - - einval"},
     -1,
     0,
     {"6 I2C_SLAVE_FORCE 0x703 fail addr 0x80", "3 slave fail addr 0x80", kUnboundWriteFailed}},
    // Open but unbound: every attempt reaches i2c-dev and fails there.
    {"RefusedForcedBindingStaysSilentAndOpen",
     2,
     0x80,
     true,
     {"0x80 I2C_SLAVE_FORCE - - einval"},
     -1,
     5,
     {kUnboundWriteFailed}},
};

class I2cBind : public DevsimTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(I2cBind, BindsAsExpected) {
    const BindCase& c = GetParam();
    std::string bus = "i2c-" + std::to_string(c.bus);
    std::vector<std::string> binds;
    int write_result = 0;
    std::string err_text;
    {
        CaptureFd err(2);  // a closed device reports on stderr
        zvk_i2c dev(c.bus, c.addr, c.force);
        binds = NewTransferTexts(bus);
        MarkTransfers();
        write_result = dev.i2c_write_byte(0x00, 0xae);
        err_text = err.Text();
    }
    EXPECT_THAT(binds, ElementsAreArray(c.binds));
    EXPECT_EQ(write_result, c.write_result);
    EXPECT_EQ(NewTransferTexts(bus).size(), c.write_transfers);
    EXPECT_THAT(Messages(kTag), ElementsAreArray(c.messages));
    // Only a closed device has a check report to make.
    EXPECT_EQ(err_text.find("CHECK_NE(i2c_fd, -1)") != std::string::npos, c.write_transfers == 0);
}

INSTANTIATE_TEST_SUITE_P(Binding, I2cBind, ::testing::ValuesIn(kBindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A missing adapter: check reports, both binding messages, closed for good.

TEST_F(I2cTest, MissingAdapterEndsClosedAndReportsEveryUse) {
    CaptureFd err(2);
    zvk_i2c dev(5, 0x0b);  // there is no /dev/i2c-5
    std::string construction = err.Text();
    EXPECT_THAT(construction,
                HasSubstr("CHECK_NE(i2c_fd, -1) failed<-1, -1>(system_server/hw/zvk_i2c.cpp:"
                          "i2c_open:"));
    EXPECT_THAT(Messages(kTag),
                ElementsAre("6 I2C_SLAVE_FORCE 0x703 fail addr 0xb", "3 slave fail addr 0xb"));

    u8 b = 0;
    EXPECT_EQ(dev.i2c_read(0x03, &b, 1), -1);
    std::string use = err.Text().substr(construction.size());
    EXPECT_THAT(use, HasSubstr("CHECK_NE(i2c_fd, -1) failed<-1, -1>(system_server/hw/zvk_i2c.cpp:"
                               "i2c_write:"));
    EXPECT_THAT(use, Not(HasSubstr(":i2c_read:")));  // the select failed first
    // Unbound, the address is 0: even a gauge's failures are logged.
    EXPECT_THAT(Messages(kTag),
                ElementsAre("6 I2C_SLAVE_FORCE 0x703 fail addr 0xb", "3 slave fail addr 0xb",
                            "6 really i2c write addr 0x0 reg 0x3 res -1 but write len  1"));
    EXPECT_THAT(NewTransfers().size(), 0u);
}

// ---------------------------------------------------------------------------
// Register dump.

struct DumpCase {
    const char* name;
    int max;
    unsigned registers;  // registers read
};

const DumpCase kDumpCases[] = {
    {"ZeroPrintsNothing", 0, 0},
    {"NegativePrintsNothing", -3, 0},
    {"SixteenIsOneLine", 16, 16},
    {"SeventeenStartsASecondLine", 17, 17},
    {"AboveTheRegisterSpaceStopsAt255", 300, 256},
};

class I2cDump : public DevsimTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(I2cDump, PrintsOneValuePerRegisterSixteenPerLine) {
    const DumpCase& c = GetParam();
    zvk_i2c dev(7, 0x0b);
    MarkTransfers();
    std::string out;
    {
        CaptureFd capture(1);
        dev.i2c_test(c.max);
        out = capture.Text();
    }

    // What the dump prints is what came over the wire, register by register.
    std::vector<Transfer> transfers = NewTransfers();
    ASSERT_EQ(transfers.size(), 2 * c.registers);
    std::string expected;
    for (unsigned reg = 0; reg < c.registers; reg++) {
        const Transfer& select = transfers[2 * reg];
        const Transfer& data = transfers[2 * reg + 1];
        EXPECT_EQ(select.dir + " " + select.bytes, "w " + Hex({static_cast<unsigned char>(reg)}));
        ASSERT_EQ(data.dir + " " + data.len, "r 1");
        expected += "0x" + data.bytes + " ";
        if (reg % 16 == 15) expected += "\n";
    }
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Dump, I2cDump, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cTest, IsSucStaysTrueEvenWhenClosed) {
    CaptureFd err(2);
    zvk_i2c missing(5, 0x3c);
    zvk_i2c present(2, 0x3c);
    EXPECT_TRUE(missing.is_suc());
    EXPECT_TRUE(present.is_suc());
}

}  // namespace
}  // namespace hwtest
