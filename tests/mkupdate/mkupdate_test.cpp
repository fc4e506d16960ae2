// mkupdate as a program: what it packs, byte for byte, as the service reads
// it back, and what its tree check says about broken trees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "bill_list.h"
#include "files.h"
#include "mkupdate_run.h"
#include "package.h"
#include "program.h"

namespace {

using mkupdate_test::Examples;
using mkupdate_test::Mkupdate;
using mkupdate_test::RunTool;
using mkupdate_test::ToolRun;
using zvk::test::FileExists;
using zvk::test::ModeOf;
using zvk::test::ReadFileOr;
using zvk::test::TempDir;
using zvk::test::WriteFile;

// cp -a of the examples' update tree into `dir` (made first).
bool CopyExampleTree(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return zvk::test::RunProgram({"cp", "-a", Examples() + "/halvo_update", dir + "/"})
               .ExitCode() == 0;
}

std::string Render(const section_list& sections) {
    std::string out;
    for (const auto& s : sections) {
        out += std::string("[") + s->cname + "@" + s->dst_path + "]";
        for (const auto& i : s->mContents) out += std::string(" ") + i->name;
        out += "\n";
    }
    return out;
}

uint32_t Be32At(const std::string& b, size_t at) {
    return bytes_to_int(reinterpret_cast<const uint8_t*>(b.data() + at));
}

TEST(Mkupdate, PackageUnpacksWithTheServicesReaderToTheSameTree) {
    TempDir dir;
    const std::string pkg = dir.Path("pkg/Zorvik_Halvo_Update.bin");
    ASSERT_EQ(mkdir(dir.Path("pkg").c_str(), 0755), 0);
    ToolRun r = Mkupdate({Examples(), "-o", pkg});
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string stage = dir.Path("stage/");
    ASSERT_EQ(read_update_package(dir.Path("pkg").c_str(), stage.c_str()), 0);
    for (const char* rel :
         {"bill.list", "firmware/sys_dsp_rom.devfw", "firmware/version.txt", "bin/zvk_capture",
          "bin/zvk_stream", "lib/libzvk_isp.so.1", "cfg/sensor.json", "cfg/network.conf",
          "data/lut/gamma.lut", "data/lut/ccm.lut"}) {
        const std::string src = Examples() + "/halvo_update/" + rel;
        const std::string got = stage + "halvo_update/" + rel;
        EXPECT_EQ(ReadFileOr(got, "<missing>"), ReadFileOr(src)) << rel;
        EXPECT_EQ(ModeOf(got), ModeOf(src)) << rel;
    }
    section_list packed, source;
    ASSERT_EQ(parse_sections(packed, (stage + "halvo_update/bill.list").c_str()), 0);
    ASSERT_EQ(parse_sections(source, (Examples() + "/halvo_update/bill.list").c_str()), 0);
    EXPECT_EQ(Render(packed), Render(source));
}

TEST(Mkupdate, FieldsLandWhereTheServiceSkipsThem) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("block"), "0123456789"));
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ToolRun r = Mkupdate({Examples(), "-o", pkg, "--key", "KEY", "--version", "V9.8.7",
                          "--app-block", dir.Path("block"), "--cid", "0x12", "--mid", "52",
                          "--type", "3", "--encrypt", "1", "--kernel-version", "5.10.1"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string b = ReadFileOr(pkg);
    ASSERT_GT(b.size(), 57u);
    EXPECT_EQ(b.substr(0, 11), std::string("KEY\0\0\0\0\0\0\0\0", 11));
    EXPECT_EQ(b.substr(11, 12), std::string("V9.8.7\0\0\0\0\0\0", 12));
    EXPECT_EQ(Be32At(b, 23), 10u);
    EXPECT_EQ(b.substr(27, 10), "0123456789");
    EXPECT_EQ(Be32At(b, 37), 16u);
    EXPECT_EQ(b.substr(41, 4), "\x12\x34\x03\x01");
    EXPECT_EQ(Be32At(b, 45), b.size() - 57) << "archive length is not the rest of the file";
    EXPECT_EQ(b.substr(49, 8), std::string("5.10.1\0\0", 8));
    EXPECT_EQ(b.substr(57, 4), "PK\x03\x04");
}

TEST(Mkupdate, FieldTooLongIsRefusedWithoutWritingAPackage) {
    TempDir dir;
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ToolRun r = Mkupdate({Examples(), "-o", pkg, "--key", "TWELVE-BYTES"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("key \"TWELVE-BYTES\" is longer than 11 bytes"), std::string::npos)
        << r.out;
    EXPECT_FALSE(FileExists(pkg));
}

TEST(Mkupdate, InspectShowsFieldsEntriesAndBillList) {
    TempDir dir;
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ASSERT_EQ(Mkupdate({Examples(), "-o", pkg, "--cid", "0x12"}).status, 0);
    ToolRun r = Mkupdate({"--inspect", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* text :
         {"cid:              0x12", "header length:    16",
          "-rwxr-xr-x         80  halvo_update/bin/zvk_capture",
          "line 5: [firmware@/home/nvidia/zorvik/firmware] -> firmware installer",
          "line 20: [data@/data] -> data installer"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST(Mkupdate, InspectPrintsTheSameSha256AsSha256sum) {
    TempDir dir;
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ASSERT_EQ(Mkupdate({Examples(), "-o", pkg}).status, 0);
    ToolRun sum = RunTool({"sha256sum", pkg});
    ASSERT_EQ(sum.status, 0) << sum.out;
    ASSERT_GE(sum.out.size(), 64u) << sum.out;
    const std::string digest = sum.out.substr(0, 64);
    ToolRun r = Mkupdate({"--inspect", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sha256:           " + digest + "\n"), std::string::npos) << digest << "\n"
                                                                                   << r.out;
    EXPECT_NE(r.out.find("size:             " + std::to_string(ReadFileOr(pkg).size()) + " bytes"),
              std::string::npos)
        << r.out;
}

// The exit status says which kind of failure it was: 1 the tree or the
// package, 2 the command line (or a file that could not be written).
struct ExitCase {
    const char* name;
    std::vector<std::string> args;  // "TREE": a copy of examples/, "BROKEN": one with an error
    int status;
    std::string message;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, NamesTheKindOfFailure) {
    TempDir dir;
    ASSERT_TRUE(CopyExampleTree(dir.path()));
    ASSERT_TRUE(CopyExampleTree(dir.Path("broken")));
    ASSERT_EQ(unlink(dir.Path("broken/halvo_update/cfg/sensor.json").c_str()), 0);
    ASSERT_TRUE(WriteFile(dir.Path("junk.bin"), "not a package"));
    std::vector<std::string> args;
    for (const auto& a : GetParam().args)
        args.push_back(a == "TREE"     ? dir.path()
                       : a == "BROKEN" ? dir.Path("broken")
                       : a == "OUT"    ? dir.Path("Zorvik_Halvo_Update.bin")
                       : a == "JUNK"   ? dir.Path("junk.bin")
                                       : a);
    ToolRun r = Mkupdate(args);
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        ExitCase{"HelpIsNotAnError", {"--help"}, 0, "Exit status:"},
        ExitCase{"CleanTreePacks", {"TREE", "-o", "OUT"}, 0, "wrote"},
        ExitCase{"UnknownOptionIsUsage", {"TREE", "--frobnicate"}, 2, "--frobnicate"},
        ExitCase{"TreeThatIsNoDirectoryIsUsage", {"/no/such/tree"}, 2, "/no/such/tree"},
        ExitCase{"ExtraArgumentIsUsage", {"TREE", "TREE"}, 2, "was not expected"},
        ExitCase{"OptionWithoutValueIsUsage", {"TREE", "-o"}, 2, "--output"},
        ExitCase{"NothingToDoIsUsage", {}, 2, "a tree to pack (or --inspect FILE) is required"},
        ExitCase{"InspectWithATreeIsUsage", {"--inspect", "JUNK", "TREE"}, 2, "takes no tree"},
        ExitCase{"FieldTooLongIsUsage",
                 {"TREE", "-o", "OUT", "--version", "V1.2.3.4.5.6.7"},
                 2,
                 "longer than 12 bytes"},
        ExitCase{"BrokenTreeIsRefused", {"BROKEN", "-o", "OUT"}, 1, "not packed"},
        ExitCase{"BrokenTreeIsRefusedByTheCheckAlone", {"BROKEN"}, 1, "not packed"},
        ExitCase{"UnreadablePackageIsRefused", {"--inspect", "JUNK"}, 1, "package ends inside"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(Mkupdate, NoCheckPacksABrokenTreeLoudly) {
    TempDir dir;
    ASSERT_TRUE(CopyExampleTree(dir.path()));
    ASSERT_TRUE(WriteFile(dir.Path("halvo_update/bill.list"),
                          "[firmware@/home/nvidia/zorvik/firmware]\nsys_dsp_rom.devfw\n"));
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    ToolRun refused = Mkupdate({dir.path(), "-o", pkg});
    ASSERT_EQ(refused.status, 1) << refused.out;
    ASSERT_FALSE(FileExists(pkg));

    ToolRun r = Mkupdate({dir.path(), "-o", pkg, "--no-check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("error: firmware section does not name version.txt"), std::string::npos)
        << "the findings are still shown\n"
        << r.out;
    EXPECT_NE(r.out.find("WARNING: --no-check: packing despite 1 error(s) above"),
              std::string::npos)
        << r.out;
    // The package is what the tree says, error and all.
    TempDir stage;
    ASSERT_EQ(read_update_package(dir.path().c_str(), (stage.path() + "/").c_str()), 0);
    EXPECT_EQ(ReadFileOr(stage.Path("halvo_update/bill.list")),
              "[firmware@/home/nvidia/zorvik/firmware]\nsys_dsp_rom.devfw\n");
}

// Destinations looked up on a sample device tree: what the camera will do
// with one that is not a directory there.
struct DeviceCase {
    const char* name;
    std::string bill_list;
    std::string message;  // "": no finding about the destination
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceTree : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceTree, WarnsAboutDestinationsThatAreNoDirectory) {
    TempDir dir;
    ASSERT_TRUE(CopyExampleTree(dir.path()));
    ASSERT_TRUE(WriteFile(dir.Path("halvo_update/calib/left.cal"), "L"));
    ASSERT_TRUE(WriteFile(dir.Path("halvo_update/calib/right.cal"), "R"));
    ASSERT_TRUE(WriteFile(dir.Path("halvo_update/bill.list"), GetParam().bill_list));
    // Two layers, as the sandbox stages them: the camera, then the device.
    TempDir camera, device;
    ASSERT_TRUE(WriteFile(camera.Path("usr/local/bin/upgrade"), "#!/bin/sh\n"));
    ASSERT_TRUE(WriteFile(device.Path("home/nvidia/zorvik/etc/.sys_ver"), "V1"));
    ASSERT_TRUE(WriteFile(device.Path("home/nvidia/zorvik/calib.file"), "x"));
    ToolRun r =
        Mkupdate({dir.path(), "--device-tree", camera.path(), "--device-tree", device.path()});
    EXPECT_EQ(r.status, 0) << r.out;
    if (GetParam().message.empty())
        EXPECT_EQ(r.out.find("sample device"), std::string::npos) << r.out;
    else
        EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, DeviceTree,
    ::testing::Values(
        DeviceCase{"DirectoryInEitherLayerIsFine",
                   "[calib@/usr/local/bin]\nleft.cal\nright.cal\n"
                   "[calib@/home/nvidia/zorvik/etc]\nleft.cal\n",
                   ""},
        DeviceCase{"MissingWithSeveralEntriesIsCreated",
                   "[calib@/home/nvidia/zorvik/calib]\nleft.cal\nright.cal\n",
                   "bill.list:1: warning: destination /home/nvidia/zorvik/calib is not a "
                   "directory on the sample device: on the camera the service creates it (mode "
                   "0755, with its parents) before copying the 2 entries"},
        DeviceCase{"MissingWithOneEntryTakesItsName",
                   "[calib@/home/nvidia/zorvik/etc/left.cal]\nleft.cal\n",
                   "warning: destination /home/nvidia/zorvik/etc/left.cal is not on the sample "
                   "device: on the camera \"left.cal\" is copied to that name"},
        DeviceCase{"MissingParentWithOneEntryFails", "[calib@/opt/zvk/left.cal]\nleft.cal\n",
                   "destination /opt/zvk/left.cal and its parent /opt/zvk are not on the sample "
                   "device: on the camera the copy of \"left.cal\" fails unless /opt/zvk exists "
                   "there (result 28)"},
        DeviceCase{"FileWithSeveralEntriesKeepsOnlyTheLast",
                   "[calib@/home/nvidia/zorvik/calib.file]\nleft.cal\nright.cal\n",
                   "destination /home/nvidia/zorvik/calib.file is a file on the sample device: "
                   "on the camera each of the 2 entries replaces it in turn"},
        DeviceCase{"FileWithOneEntryIsReplaced",
                   "[calib@/home/nvidia/zorvik/calib.file]\nleft.cal\n",
                   "note: destination /home/nvidia/zorvik/calib.file is a file on the sample "
                   "device: on the camera \"left.cal\" replaces it"}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// A copy of examples/ with one change, checked (and packed when clean).
struct TreeCase {
    const char* name;
    std::string bill_list;  // empty: keep the example's
    std::vector<std::string> remove;
    std::vector<std::string> extra_args;
    int status;
    std::string message;
};

class TreeCheck : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeCheck, ReportsWhatTheServiceWouldDo) {
    const TreeCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(CopyExampleTree(dir.path()));
    if (!c.bill_list.empty()) {
        ASSERT_TRUE(WriteFile(dir.Path("halvo_update/bill.list"), c.bill_list));
    }
    for (const auto& rel : c.remove) ASSERT_EQ(unlink(dir.Path("halvo_update/" + rel).c_str()), 0);
    const std::string pkg = dir.Path("Zorvik_Halvo_Update.bin");
    std::vector<std::string> args{dir.path(), "-o", pkg};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ToolRun r = Mkupdate(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(FileExists(pkg), c.status == 0) << "a package was written despite errors";
}

const std::string kFw = "[firmware@/fw]\nsys_dsp_rom.devfw\nversion.txt\n";

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeCheck,
    ::testing::Values(
        TreeCase{"CleanTreeIsPacked", "", {}, {}, 0, "wrote"},
        TreeCase{
            "EntryMissingFromTree",
            "",
            {"cfg/network.conf"},
            {},
            1,
            "bill.list:18: error: entry \"network.conf\" of section \"cfg\" missing from the tree"},
        TreeCase{"NoBillList", "", {"bill.list"}, {}, 1, "bill.list missing"},
        TreeCase{"BillListWithoutSection",
                 "lut\n",
                 {},
                 {},
                 1,
                 "error: no section header: the service ends with result 22"},
        TreeCase{"SectionNameTooLong",
                 kFw + "[" + std::string(64, 's') + "@/x]\n",
                 {},
                 {},
                 1,
                 "bill.list:4: error: section name of 64 characters exceeds 63"},
        TreeCase{"EntryTooLong",
                 kFw + "[data@/data]\n" + std::string(256, 'e') + "\n",
                 {},
                 {},
                 1,
                 "bill.list:5: error: entry of 256 characters exceeds 255"},
        TreeCase{"FirmwareWithoutVersionFile",
                 "[firmware@/fw]\nsys_dsp_rom.devfw\nsys_dsp_rom.devfw\n",
                 {},
                 {},
                 1,
                 "firmware section does not name version.txt"},
        TreeCase{"FirmwareFileListedButAbsent",
                 "",
                 {"firmware/version.txt"},
                 {},
                 1,
                 "firmware section names version.txt, which is not in the tree"},
        TreeCase{"EmptyDestination",
                 kFw + "[data@]\nlut\n",
                 {},
                 {},
                 1,
                 "bill.list:4: error: section \"data\" has an empty destination"},
        TreeCase{"EntryBeforeFirstHeaderIsAWarning",
                 "early\n" + kFw,
                 {},
                 {},
                 0,
                 "bill.list:1: warning: entry early comes before any section header: dropped"},
        TreeCase{"HeaderWithoutAtIsAWarning",
                 kFw + "[bin]\n",
                 {},
                 {},
                 0,
                 "bill.list:4: warning: header [bin] has no \"@\""},
        TreeCase{"CapitalisedSectionIsAWarning",
                 kFw + "[Data@/data]\n",
                 {},
                 {},
                 0,
                 "names are case-sensitive, \"data\" is meant?"},
        TreeCase{"UnlistedFileIsAWarning",
                 kFw + "[cfg@/etc]\nsensor.json\n",
                 {},
                 {},
                 0,
                 "warning: halvo_update/cfg/network.conf is not listed"},
        TreeCase{"WarningsStopWithWerror", "early\n" + kFw, {}, {"--werror"}, 1, "not packed"}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

}  // namespace
