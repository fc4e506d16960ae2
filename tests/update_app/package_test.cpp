// The package container reader and the archive copy on temporary files:
// the service's own staging directory is a parameter, so nothing here
// touches /mnt/update.

#include "package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "files.h"
#include "program.h"
#include "test_log.h"

namespace {

using update_test::MarkLog;
using zvk::test::FileExists;
using zvk::test::ReadFileOr;
using zvk::test::TempDir;
using zvk::test::WriteFile;

std::string Be32(uint32_t v) {
    std::string s(4, '\0');
    int_to_bytes(v, reinterpret_cast<uint8_t*>(&s[0]));
    return s;
}

// A zip of a one-section update tree, made by the system's zip program.
std::string SampleZip() {
    static const std::string zip = [] {
        TempDir dir;
        EXPECT_TRUE(WriteFile(dir.Path("halvo_update/bill.list"), "[cfg@/etc]\na.conf\n"));
        EXPECT_TRUE(WriteFile(dir.Path("halvo_update/cfg/a.conf"), "x=1\n"));
        zvk::test::ProgramOptions o;
        o.working_dir = dir.path();
        zvk::test::ProgramResult r =
            zvk::test::RunProgram({"zip", "-q", "-r", "out.zip", "halvo_update"}, o);
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        return ReadFileOr(dir.Path("out.zip"));
    }();
    return zip;
}

// key, version, L1 + block, header length, header, archive, trailing bytes
struct Layout {
    std::string key = std::string("\x00\xff key 1234", 11);
    std::string version = "V9.9.9-test!";
    std::string app_block = "APPBLOCK";
    uint32_t app_len = 8;
    uint32_t header_len = 16;
    std::string header_lead = "\x05\x06\x07\x08";  // cid, mid, type, encrypt: never examined
    std::string archive = SampleZip();
    uint32_t archive_len = static_cast<uint32_t>(SampleZip().size());
    std::string trailing = "trailing bytes are never read";

    std::string Bytes() const {
        return key + version + Be32(app_len) + app_block + Be32(header_len) + header_lead +
               Be32(archive_len) + std::string("kver\x01\x02\x03\x04", 8) + archive + trailing;
    }
};

struct ContainerCase {
    const char* name;
    std::function<std::string()> package;  // whole file content
    int result;
    std::string logged;
    bool stage_made;  // whether the staging directory exists afterwards
};

class PackageReader : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(PackageReader, ReachesTheArchiveOrFailsWithItsMessage) {
    const ContainerCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("pkg/Zorvik_Halvo_Update.bin"), c.package()));
    const std::string stage = dir.Path("stage/");
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(read_update_package(dir.Path("pkg").c_str(), stage.c_str()), c.result);
    EXPECT_TRUE(log.Since().Has(c.logged)) << log.Since().text();
    EXPECT_EQ(FileExists(stage), c.stage_made);
    if (c.result == 0) {
        EXPECT_EQ(ReadFileOr(stage + "halvo_update.zip"), SampleZip());
        EXPECT_EQ(ReadFileOr(stage + "halvo_update/cfg/a.conf"), "x=1\n");
        EXPECT_TRUE(log.Since().Has("unzip vesk2_update.zip to [" + stage + "] success..."));
    }
}

std::string Prefix(size_t n) { return Layout().Bytes().substr(0, n); }

INSTANTIATE_TEST_SUITE_P(
    Containers, PackageReader,
    ::testing::Values(
        ContainerCase{"ArchiveAfterBlockAndHeaderIsUnpacked", [] { return Layout().Bytes(); }, 0,
                      "get vesk2_update.zip dest path:", true},
        ContainerCase{"EmptyAppBlockWorksToo",
                      [] {
                          Layout l;
                          l.app_block.clear();
                          l.app_len = 0;
                          return l.Bytes();
                      },
                      0, "get vesk2_update.zip dest path:", true},
        ContainerCase{"ShorterThanKey", [] { return Prefix(5); }, -1, "Read key len mismatch(5 11)",
                      false},
        ContainerCase{"EndsInsideVersion", [] { return Prefix(14); }, -1,
                      "read version len mismatch(3 1)", false},
        ContainerCase{"EndsInsideBlockLength", [] { return Prefix(25); }, -1,
                      "update app len mismatch(2 4)", false},
        ContainerCase{"BlockLongerThanFile",
                      [] {
                          Layout l;
                          l.app_len = 100000;
                          return l.Bytes();
                      },
                      -1, "getVesk2UpdatePackage: header len mismatch(0 4)", false},
        ContainerCase{"HeaderLengthFifteen",
                      [] {
                          Layout l;
                          l.header_len = 15;
                          return l.Bytes();
                      },
                      -1, "get_unzip_update_app: header content len mismatch1(15 16)", false},
        ContainerCase{"HeaderLengthSeventeen",
                      [] {
                          Layout l;
                          l.header_len = 17;
                          return l.Bytes();
                      },
                      -1, "get_unzip_update_app: header content len mismatch1(17 16)", false},
        ContainerCase{"EndsInsideHeader", [] { return Prefix(27 + 8 + 4 + 5); }, -1,
                      "getVesk2UpdatePackage: header read mismatch(5 16)", false},
        ContainerCase{"BlockLengthWouldWrapPastFourGiB",
                      [] {
                          Layout l;
                          l.app_len = 0xFFFFFFF0u;
                          return l.Bytes();
                      },
                      -1, "update app block length 4294967280 puts the header past 4 GiB", false},
        ContainerCase{"ArchiveShorterThanDeclared",
                      [] {
                          Layout l;
                          l.archive_len += 1000;
                          l.trailing.clear();
                          return l.Bytes();
                      },
                      -1, "len mismatch(", true},
        ContainerCase{"ArchiveLengthZeroFailsAtUnzip",
                      [] {
                          Layout l;
                          l.archive_len = 0;
                          return l.Bytes();
                      },
                      -1, "unzip vesk_update.zip to [", true},
        ContainerCase{"ArchiveThatIsNoZipFailsAtUnzip",
                      [] {
                          Layout l;
                          l.archive = std::string(64, 'Z');
                          l.archive_len = 64;
                          return l.Bytes();
                      },
                      -1, "unzip vesk_update.zip to [", true}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) {
        return std::string(info.param.name);
    });

TEST(PackageReader, MissingPackageIsReportedWithItsPath) {
    TempDir dir;
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(read_update_package(dir.path().c_str(), dir.Path("stage/").c_str()), -1);
    EXPECT_TRUE(
        log.Since().Has("Open Update File[" + dir.path() + "/Zorvik_Halvo_Update.bin] fail"))
        << log.Since().text();
}

TEST(PackageReader, ShortArchiveLeavesItsPartialCopyInPlace) {
    TempDir dir;
    Layout l;
    l.archive_len += 10;
    l.trailing.clear();
    ASSERT_TRUE(WriteFile(dir.Path("pkg/Zorvik_Halvo_Update.bin"), l.Bytes()));
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(read_update_package(dir.Path("pkg").c_str(), dir.Path("stage/").c_str()), -1);
    EXPECT_TRUE(
        log.Since().Has("get update_app.zip " + dir.Path("stage/halvo_update.zip") + " fail"));
    EXPECT_TRUE(FileExists(dir.Path("stage/halvo_update.zip")));
}

// gen_file copies exactly file_size bytes; at most 1 MiB in one read, more
// through the loop.
struct CopyCase {
    const char* name;
    uint32_t file_size;
    size_t available;
    bool ok;
    const char* logged;  // on failure
};

// The source holds `available` bytes; the copy must stop at file_size.
class GenFile : public ::testing::TestWithParam<CopyCase> {};

TEST_P(GenFile, CopiesExactlyTheDeclaredLength) {
    const CopyCase& c = GetParam();
    TempDir dir;
    std::string source(c.available, '\0');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 + i / 7);
    ASSERT_TRUE(WriteFile(dir.Path("src"), source));
    FILE* in = fopen(dir.Path("src").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    const uint32_t declared = c.file_size;
    const zvk::test::LogMark log = MarkLog();
    bool ok = gen_file(dir.Path("out").c_str(), declared, in);
    long pos = ftell(in);
    fclose(in);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(ReadFileOr(dir.Path("out")), source.substr(0, declared));
        EXPECT_EQ(pos, static_cast<long>(declared)) << "bytes after the archive were read";
    } else {
        EXPECT_TRUE(log.Since().Has(c.logged)) << log.Since().text();
    }
}

constexpr uint32_t kMiB = 1048576;

INSTANTIATE_TEST_SUITE_P(
    Sizes, GenFile,
    ::testing::Values(CopyCase{"Small", 100, 105, true, ""},
                      CopyCase{"ExactlyOneMiBInOneRead", kMiB, kMiB + 5, true, ""},
                      CopyCase{"OneByteMoreThroughTheLoop", kMiB + 1, kMiB + 6, true, ""},
                      CopyCase{"ThreeBuffersAndABit", 3 * kMiB + 5, 3 * kMiB + 10, true, ""},
                      CopyCase{"ShortSmallSource", 100, 40, false, "2read"},
                      CopyCase{"ShortLargeSource", 2 * kMiB, kMiB + 3, false,
                               "file size mismatch(1048579 2097152)"}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
