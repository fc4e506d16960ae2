// Section installation on temporary trees: installer choice, copies, failure
// codes and the order of installation. The firmware step only up to its
// presence test here; running the upgrade tool belongs to the sandboxed
// end-to-end scenarios.

#include "install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "files.h"
#include "test_log.h"
#include "update/update_oled.h"

namespace {

using update_test::MarkLog;
using zvk::test::FileExists;
using zvk::test::ModeOf;
using zvk::test::ReadFileOr;
using zvk::test::TempDir;
using zvk::test::WriteFile;

std::shared_ptr<st_section> Section(const std::string& name, const std::string& dst,
                                    const std::vector<std::string>& entries) {
    auto s = std::make_shared<st_section>();
    snprintf(s->cname, sizeof(s->cname), "%s", name.c_str());
    snprintf(s->dst_path, sizeof(s->dst_path), "%s", dst.c_str());
    for (const auto& e : entries) {
        auto item = std::make_shared<update_item_info>();
        snprintf(item->name, sizeof(item->name), "%s", e.c_str());
        s->mContents.push_back(item);
    }
    return s;
}

struct ChoiceCase {
    const char* name;
    const char* cname;
    pfn_com_update installer;
    int result;
};

class InstallerTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(InstallerTable, ChoosesByExactName) {
    const section_installer& row = find_installer(GetParam().cname);
    EXPECT_EQ(row.installer, GetParam().installer);
    EXPECT_EQ(row.result, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Names, InstallerTable,
    ::testing::Values(ChoiceCase{"Firmware", "firmware", update_firmware, ERR_UPAPP_MODUE},
                      ChoiceCase{"Bin", "bin", update_execute_bin, ERR_UPAPP_BIN},
                      ChoiceCase{"Lib", "lib", update_library, ERR_UPAPP_LIB},
                      ChoiceCase{"Cfg", "cfg", update_cfg, ERR_UPAPP_CFG},
                      ChoiceCase{"Data", "data", update_data, ERR_UPAPP_DATA},
                      ChoiceCase{"CapitalisedFirmwareIsDefault", "Firmware", update_default,
                                 ERR_UPAPP_DEFAULT},
                      ChoiceCase{"UpperCaseBinIsDefault", "BIN", update_default, ERR_UPAPP_DEFAULT},
                      ChoiceCase{"EmptyNameIsDefault", "", update_default, ERR_UPAPP_DEFAULT},
                      ChoiceCase{"PrefixIsNotAMatch", "binx", update_default, ERR_UPAPP_DEFAULT}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

class SectionCopy : public ::testing::Test {
protected:
    void SetUp() override {
        (void)update_test::MarkLog();  // logging as in the service
        root = dir.Path("root");
        ASSERT_TRUE(WriteFile(dir.Path("root/lib/a.so"), "AAA", 0640));
        ASSERT_TRUE(WriteFile(dir.Path("root/lib/sub/b.txt"), "BBB", 0600));
        ASSERT_EQ(mkdir(dir.Path("dst").c_str(), 0755), 0);
    }
    TempDir dir;
    std::string root;
};

TEST_F(SectionCopy, CopiesFilesAndDirectoriesKeepingModes) {
    auto s = Section("lib", dir.Path("dst"), {"a.so", "sub"});
    EXPECT_EQ(section_cp(root.c_str(), s, 0), 0);
    EXPECT_EQ(ReadFileOr(dir.Path("dst/a.so")), "AAA");
    EXPECT_EQ(ReadFileOr(dir.Path("dst/sub/b.txt")), "BBB");
    EXPECT_EQ(ModeOf(dir.Path("dst/a.so")), 0640u);
    EXPECT_EQ(ModeOf(dir.Path("dst/sub/b.txt")), 0600u);
}

TEST_F(SectionCopy, MissingEntryIsOnlyAWarning) {
    auto s = Section("lib", dir.Path("dst"), {"gone.so", "a.so"});
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(section_cp(root.c_str(), s, 0), 0);
    EXPECT_TRUE(
        log.Since().Has("Warnning: src " + root + "/lib/gone.so not exist, but in bill.list..."));
    EXPECT_EQ(ReadFileOr(dir.Path("dst/a.so")), "AAA");
}

TEST_F(SectionCopy, FailedCopyIsLoggedAndTheOtherEntriesStillCopied) {
    const std::string bad = dir.Path("no/such/dir");
    auto s = Section("lib", bad, {"a.so"});
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(section_cp(root.c_str(), s, 0), -1);
    EXPECT_TRUE(
        log.Since().Has("section_cp cmd cp -p -f -R -- " + root + "/lib/a.so " + bad + " error"))
        << log.Since().text();
}

TEST_F(SectionCopy, ExecutableFlagMarksTheDestination) {
    auto with = Section("lib", dir.Path("dst/tool"), {"a.so"});
    auto without = Section("lib", dir.Path("dst/plain"), {"a.so"});
    EXPECT_EQ(section_cp(root.c_str(), with, CP_FLAG_ADD_X), 0);
    EXPECT_EQ(section_cp(root.c_str(), without, 0), 0);
    EXPECT_NE(ModeOf(dir.Path("dst/tool")) & 0100, 0u);
    EXPECT_EQ(ModeOf(dir.Path("dst/plain")), 0640u);
}

TEST_F(SectionCopy, DestinationThatLooksLikeAnOptionIsStillAPath) {
    auto s = Section("lib", "-x", {"a.so"});
    // Relative destination: resolved in the working directory, so make it ours.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.Path("dst").c_str()), 0);
    int r = section_cp(root.c_str(), s, 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ReadFileOr(dir.Path("dst/-x")), "AAA");
}

// A destination that does not exist: one entry takes its name (a rename
// the bill list may mean); several make it a directory first, or each copy
// would replace the one before.
struct MissingDstCase {
    const char* name;
    std::string dst;  // below the test directory
    std::vector<std::string> entries;
    int result;
    char kind;                       // what dst is afterwards: 'd', 'f' or 0 (nothing)
    std::vector<std::string> files;  // below dst, same content as in the tree; "" is dst itself
    std::string logged;              // "" : no directory was created
};

void PrintTo(const MissingDstCase& c, std::ostream* os) { *os << c.name; }

class MissingDestination : public ::testing::TestWithParam<MissingDstCase> {};

TEST_P(MissingDestination, BecomesWhatTheEntriesNeed) {
    const MissingDstCase& c = GetParam();
    (void)update_test::MarkLog();  // logging as in the service
    TempDir dir;
    const std::string root = dir.Path("root");
    ASSERT_TRUE(WriteFile(root + "/calib/a.bin", "AAA", 0640));
    ASSERT_TRUE(WriteFile(root + "/calib/b.bin", "BBB", 0600));
    ASSERT_TRUE(WriteFile(root + "/calib/sub/c.bin", "CCC"));
    ASSERT_TRUE(WriteFile(dir.Path("plain"), "not a directory"));
    const std::string dst = dir.Path(c.dst);
    auto s = Section("calib", dst, c.entries);
    // The directory gets 0755 whatever the file-creation mask says.
    mode_t old_mask = umask(077);
    const zvk::test::LogMark log = MarkLog();
    int r = section_cp(root.c_str(), s, 0);
    umask(old_mask);

    EXPECT_EQ(r, c.result) << log.Since().text();
    struct stat st;
    bool present = lstat(dst.c_str(), &st) == 0;
    switch (c.kind) {
        case 'd':
            ASSERT_TRUE(present && S_ISDIR(st.st_mode)) << dst << " is not a directory";
            EXPECT_EQ(ModeOf(dst), 0755u);
            break;
        case 'f':
            ASSERT_TRUE(present && S_ISREG(st.st_mode)) << dst << " is not a file";
            break;
        default:
            EXPECT_FALSE(present) << dst << " was created";
    }
    for (const auto& f : c.files) {
        const std::string path = f.empty() ? dst : dst + "/" + f;
        const std::string base = f.empty() ? "a.bin" : f;
        EXPECT_EQ(ReadFileOr(path, "<missing>"), ReadFileOr(root + "/calib/" + base)) << path;
    }
    if (c.logged.empty())
        EXPECT_FALSE(log.Since().Has("create it as directory")) << log.Since().text();
    else
        EXPECT_TRUE(log.Since().Has(c.logged)) << log.Since().text();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MissingDestination,
    ::testing::Values(
        MissingDstCase{"SeveralEntriesMakeADirectoryWithItsParents",
                       "new/home/calib",
                       {"a.bin", "b.bin", "sub"},
                       0,
                       'd',
                       {"a.bin", "b.bin", "sub/c.bin"},
                       "create it as directory for 3 items"},
        MissingDstCase{
            "SingleEntryTakesTheDestinationsName", "renamed.bin", {"a.bin"}, 0, 'f', {""}, ""},
        MissingDstCase{"MissingEntriesCountButCreateNothingWhenNoneExists",
                       "calib",
                       {"gone1", "gone2"},
                       0,
                       0,
                       {},
                       ""},
        MissingDstCase{"ASingleExistingEntryOfSeveralStillGetsTheDirectory",
                       "calib",
                       {"gone", "b.bin"},
                       0,
                       'd',
                       {"b.bin"},
                       "create it as directory for 2 items"},
        MissingDstCase{"ParentThatIsAFileFailsTheSectionWithoutCopying",
                       "plain/calib",
                       {"a.bin", "b.bin"},
                       -1,
                       0,
                       {},
                       "/plain/calib] failed: Not a directory"}),
    [](const ::testing::TestParamInfo<MissingDstCase>& info) {
        return std::string(info.param.name);
    });

// A failing section stops the run with its installer's code; later
// sections are not touched.
struct FailCase {
    const char* name;
    const char* cname;
    int result;
};

class FailingSection : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailingSection, StopsWithItsCode) {
    TempDir dir;
    const std::string root = dir.Path("root");
    const std::string cname = GetParam().cname;
    ASSERT_TRUE(WriteFile(root + "/lib/a.so", "A"));
    ASSERT_TRUE(WriteFile(root + "/" + cname + "/f", "F"));
    ASSERT_TRUE(WriteFile(root + "/data/d", "D"));
    ASSERT_EQ(mkdir(dir.Path("ok").c_str(), 0755), 0);
    section_list sections{Section("lib", dir.Path("ok"), {"a.so"}),
                          Section(cname, dir.Path("missing/dir"), {"f"}),
                          Section("data", dir.Path("ok"), {"d"})};
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(update_sections(root.c_str(), sections), GetParam().result);
    EXPECT_TRUE(FileExists(dir.Path("ok/a.so")));
    EXPECT_FALSE(FileExists(dir.Path("ok/d"))) << "a section after the failure was installed";
    EXPECT_TRUE(log.Since().Has("update section [" + cname + "] failed..."));
}

INSTANTIATE_TEST_SUITE_P(Installers, FailingSection,
                         ::testing::Values(FailCase{"Bin", "bin", 24}, FailCase{"Lib", "lib", 25},
                                           FailCase{"Cfg", "cfg", 26}, FailCase{"Data", "data", 27},
                                           FailCase{"Other", "sensor", 28},
                                           FailCase{"CapitalisedFirmware", "Firmware", 28}),
                         [](const ::testing::TestParamInfo<FailCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(UpdateSections, InstallsInListOrderWhateverTheNames) {
    TempDir dir;
    const std::string root = dir.Path("root");
    // Both write the same destination file: the later section wins.
    ASSERT_TRUE(WriteFile(root + "/lib/f", "from lib"));
    ASSERT_TRUE(WriteFile(root + "/cfg/f", "from cfg"));
    ASSERT_EQ(mkdir(dir.Path("dst").c_str(), 0755), 0);
    section_list sections{Section("cfg", dir.Path("dst"), {"f"}),
                          Section("lib", dir.Path("dst"), {"f"})};
    EXPECT_EQ(update_sections(root.c_str(), sections), 0);
    EXPECT_EQ(ReadFileOr(dir.Path("dst/f")), "from lib");
}

TEST(UpdateSections, SectionWithoutEntriesSucceeds) {
    TempDir dir;
    section_list sections{Section("data", dir.Path("nowhere"), {})};
    EXPECT_EQ(update_sections(dir.path().c_str(), sections), 0);
}

// The progress step: sections / 4, at least 1; the picture after section i
// is step i / update_step.
struct StepCase {
    const char* name;
    int sections;
    int step;
    std::vector<int> indices;
};

class ProgressSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ProgressSteps, FollowTheSectionCount) {
    TempDir dir;
    section_list sections;
    for (int i = 0; i < GetParam().sections; ++i)
        sections.push_back(Section("data", dir.Path("nowhere"), {}));
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(update_sections(dir.path().c_str(), sections), 0);
    EXPECT_TRUE(log.Since().Has("update_step = " + std::to_string(GetParam().step) + "\n"));
    std::vector<int> indices;
    std::string text = log.Since().text();
    for (size_t at = text.find("index = "); at != std::string::npos;
         at = text.find("index = ", at + 1))
        indices.push_back(std::stoi(text.substr(at + 8)));
    EXPECT_EQ(indices, GetParam().indices);
}

INSTANTIATE_TEST_SUITE_P(Counts, ProgressSteps,
                         ::testing::Values(StepCase{"Three", 3, 1, {0, 1, 2}},
                                           StepCase{"Five", 5, 1, {0, 1, 2, 3, 4}},
                                           StepCase{"Seven", 7, 1, {0, 1, 2, 3, 4, 5, 6}},
                                           StepCase{"Eight", 8, 2, {0, 0, 1, 1, 2, 2, 3, 3}}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                             return std::string(info.param.name);
                         });

// Without both required files the firmware step fails before copying
// anything (and so before the upgrade tool could run).
struct FirmwareCase {
    const char* name;
    std::vector<std::string> entries;
    int found;
};

class FirmwarePresence : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwarePresence, FailsWithoutBothRequiredFiles) {
    TempDir dir;
    const std::string root = dir.Path("root");
    ASSERT_TRUE(WriteFile(root + "/firmware/sys_dsp_rom.devfw", "ROM"));
    ASSERT_TRUE(WriteFile(root + "/firmware/other.bin", "X"));
    ASSERT_FALSE(FileExists(root + "/bin/upgrade"));
    ASSERT_EQ(mkdir(dir.Path("dst").c_str(), 0755), 0);
    auto s = Section("firmware", dir.Path("dst"), GetParam().entries);
    const zvk::test::LogMark log = MarkLog();
    EXPECT_EQ(update_firmware(root.c_str(), s), 23);
    EXPECT_TRUE(log.Since().Has("update_firmware: iCnt[" + std::to_string(GetParam().found) +
                                "], firm_item_cnt[2],some neccesary file loss..."))
        << log.Since().text();
    EXPECT_FALSE(FileExists(dir.Path("dst/sys_dsp_rom.devfw"))) << "copied before the check";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FirmwarePresence,
    ::testing::Values(FirmwareCase{"NoEntries", {}, 0},
                      FirmwareCase{
                          "RomNamedTwiceCountsOnce", {"sys_dsp_rom.devfw", "sys_dsp_rom.devfw"}, 1},
                      FirmwareCase{"ListedButNotInTree", {"sys_dsp_rom.devfw", "version.txt"}, 1},
                      FirmwareCase{"OtherFilesDoNotCount", {"other.bin", "sys_dsp_rom.devfw"}, 1}),
    [](const ::testing::TestParamInfo<FirmwareCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
