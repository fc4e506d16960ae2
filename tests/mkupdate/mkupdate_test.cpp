// mkupdate as a program: what it packs, byte for byte, as the service reads
// it back, and what its tree check says about broken trees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox_support.h"
#include "update_app.h"

namespace {

using zvk::test::FileExists;
using zvk::test::ReadFileOr;
using zvk::test::TempDir;
using zvk::test::WriteFile;

struct ToolRun {
    int status;
    std::string out;  // standard output and error
};

// Runs mkupdate with the arguments (each single-quoted for the shell).
ToolRun Mkupdate(const std::vector<std::string>& args) {
    std::string cmd = "'" + zvk::test::BuildDir() + "/tools/mkupdate/mkupdate'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    ToolRun r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string Examples() { return zvk::test::SourceDir() + "/examples"; }

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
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
    ASSERT_EQ(system(("mkdir -p '" + dir.Path("pkg") + "'").c_str()), 0);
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
    ASSERT_EQ(system(("cp -a '" + Examples() + "/halvo_update' '" + dir.path() + "/'").c_str()), 0);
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
