// getprop and setprop against a propertyd on the client's fixed paths
// (inside the device sandbox).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "program.h"
#include "prop_test_util.h"
#include "sandbox_support.h"

namespace {

using zvk::proptest::AreaBytes;
using zvk::proptest::MoveFirstRecord;
using zvk::proptest::RecordCrossingTheEnd;

// Runs a tool to its end: its exit status (-1 if it did not exit), its
// standard output in `out`; its standard error goes to the test's.
int RunTool(const std::vector<std::string>& argv, std::string* out) {
    zvk::test::ProgramResult r = zvk::test::RunProgram(argv);
    fputs(r.err.c_str(), stderr);
    if (!r.error.empty()) ADD_FAILURE() << r.error;
    if (out != nullptr) *out = r.out;
    return r.ExitCode();
}

class PropTools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zvk::test::InsideSandbox())
            << "getprop/setprop use the fixed paths " PROP_FILENAME " and " PROP_SERVICE_NAME
               ": run this binary through sim/sandbox, never on the host";
        (void)unlink(PROP_FILENAME);
        (void)unlink(PROP_SERVICE_NAME);
        ASSERT_TRUE(mDaemon.Start({"--set", "sys.uc_ver=V3", "--set", "sys.update_dir=/data/up",
                                   "--area", PROP_FILENAME, "--socket", PROP_SERVICE_NAME},
                                  mDir.Path("propertyd.log")));
    }

    zvk::test::TempDir mDir{"proptools"};
    zvk::proptest::Propertyd mDaemon;
};

TEST_F(PropTools, GetpropListsEveryPropertyInTocOrder) {
    std::string out;
    ASSERT_EQ(RunTool({GETPROP_BIN}, &out), 0);
    EXPECT_EQ(out, "[sys.uc_ver]: [V3]\n[sys.update_dir]: [/data/up]\n");
}

TEST_F(PropTools, GetpropPrintsAnEmptyLineForAMissingProperty) {
    std::string out;
    ASSERT_EQ(RunTool({GETPROP_BIN, "sys.update"}, &out), 0);
    EXPECT_EQ(out, "\n");
}

TEST_F(PropTools, SetpropChangesAndAddsWhatGetpropThenShows) {
    ASSERT_EQ(RunTool({SETPROP_BIN, "sys.uc_ver", "V2"}, nullptr), 0) << mDaemon.Log();
    ASSERT_EQ(RunTool({SETPROP_BIN, "sys.img_ver", "1.0 beta"}, nullptr), 0);
    std::string out;
    ASSERT_EQ(RunTool({GETPROP_BIN, "sys.uc_ver"}, &out), 0);
    EXPECT_EQ(out, "V2\n");
    ASSERT_EQ(RunTool({GETPROP_BIN}, &out), 0);
    EXPECT_EQ(out, "[sys.uc_ver]: [V2]\n[sys.update_dir]: [/data/up]\n[sys.img_ver]: [1.0 beta]\n");
}

struct SetpropFailure {
    const char* name;
    friend void PrintTo(const SetpropFailure& c, std::ostream* os) { *os << c.name; }
    std::string key;
    std::string value;
    bool stopService;
};

class SetpropFails : public PropTools, public ::testing::WithParamInterface<SetpropFailure> {};

TEST_P(SetpropFails, WithANonZeroExitStatus) {
    const SetpropFailure& c = GetParam();
    if (c.stopService) (void)mDaemon.Stop();
    std::string out;
    EXPECT_NE(RunTool({SETPROP_BIN, c.key, c.value}, &out), 0);
    EXPECT_EQ(out, "") << "the client's own lines must not reach setprop's output";
}

INSTANTIATE_TEST_SUITE_P(
    , SetpropFails,
    ::testing::Values(SetpropFailure{"KeyTooLong", std::string(32, 'k'), "v", false},
                      SetpropFailure{"ServiceRefusesTheName", "bad name", "v", false},
                      SetpropFailure{"NoService", "sys.uc_ver", "V2", true}),
    [](const auto& info) { return std::string(info.param.name); });

// getprop lists a hostile area through the client's checked walk: what
// the client would not hand out is not listed, what follows it is.
struct HostileListing {
    const char* name;
    friend void PrintTo(const HostileListing& c, std::ostream* os) { *os << c.name; }
    std::function<void(AreaBytes&)> spoil;
    std::string listed;
};

class GetpropHostileArea : public ::testing::TestWithParam<HostileListing> {
protected:
    void SetUp() override {
        ASSERT_TRUE(zvk::test::InsideSandbox())
            << "getprop maps the fixed path " PROP_FILENAME
               ": run this binary through sim/sandbox, never on the host";
        (void)unlink(PROP_FILENAME);
    }
};

TEST_P(GetpropHostileArea, ListsOnlyTheRecordsTheClientAccepts) {
    AreaBytes area({{"sys.uc_ver", "V3"}, {"sys.update_dir", "/data/up"}});
    GetParam().spoil(area);
    area.Publish();
    zvk::test::ProgramResult r = zvk::test::RunProgram({GETPROP_BIN});
    ASSERT_TRUE(r.Exited()) << "getprop died of signal " << r.Signal() << "\n" << r.err;
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(r.out, GetParam().listed);
}

const char kSecondOnly[] = "[sys.update_dir]: [/data/up]\n";

INSTANTIATE_TEST_SUITE_P(
    , GetpropHostileArea,
    ::testing::Values(
        HostileListing{"Intact", [](AreaBytes&) {},
                       "[sys.uc_ver]: [V3]\n[sys.update_dir]: [/data/up]\n"},
        // The fuzzing finding: fields read through a misaligned record.
        HostileListing{"MisalignedRecordIsSkipped",
                       [](AreaBytes& a) { MoveFirstRecord(a, PROP_AREA_SIZE - 256 + 1); },
                       kSecondOnly},
        HostileListing{"RecordFarOutsideIsSkipped",
                       [](AreaBytes& a) { a.header()->toc[0] = (10u << 24) | 0xFFFFFFu; },
                       kSecondOnly},
        HostileListing{"RecordRunningPastTheEndIsSkipped",
                       [](AreaBytes& a) { RecordCrossingTheEnd(a, "sys.uc_ver"); }, kSecondOnly},
        HostileListing{"ValueWithoutNulIsSkipped",
                       [](AreaBytes& a) {
                           auto* pi = reinterpret_cast<prop_info*>(
                               a.bytes.data() + TOC_TO_INFO_OFFSET(a.header()->toc[0]));
                           memset(pi->value, 'x', sizeof(pi->value));
                       },
                       kSecondOnly}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
