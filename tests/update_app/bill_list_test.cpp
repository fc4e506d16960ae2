// The bill-list parser on real files: what becomes a section, what an entry,
// what is dropped, and which lists are refused as a whole.

#include "bill_list.h"

#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "test_log.h"

namespace {

using update_test::MarkLog;
using zvk::test::TempDir;
using zvk::test::WriteFile;

// "name@dest[entry,entry] name@dest[]" in list order.
std::string Render(const section_list& sections) {
    std::string out;
    for (const auto& s : sections) {
        if (!out.empty()) out += ' ';
        out += std::string(s->cname) + "@" + s->dst_path + "[";
        for (size_t i = 0; i < s->mContents.size(); ++i)
            out += (i ? "," : "") + std::string(s->mContents[i]->name);
        out += "]";
    }
    return out;
}

struct ParseCase {
    const char* name;
    std::string text;
    int result;
    std::string sections;
};

class BillListParses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BillListParses, IntoTheExpectedSections) {
    const ParseCase& c = GetParam();
    (void)MarkLog();  // logging as in the service
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("bill.list"), c.text));
    section_list sections;
    EXPECT_EQ(parse_sections(sections, dir.Path("bill.list").c_str()), c.result);
    EXPECT_EQ(Render(sections), c.sections);
}

const std::string k63(63, 'n');
const std::string k255(255, 'e');

INSTANTIATE_TEST_SUITE_P(
    Lines, BillListParses,
    ::testing::Values(
        ParseCase{"SectionsAndEntriesInFileOrder", "[lib@/usr/lib]\na.so\nb.so\n[bin@/bin]\nx\n", 0,
                  "lib@/usr/lib[a.so,b.so] bin@/bin[x]"},
        ParseCase{"LastLineWithoutLineFeedKeepsAllCharacters", "[a@/d]\nabc", 0, "a@/d[abc]"},
        ParseCase{"CommentOnlyInFirstColumn", "#[x@/y]\n[a@/d]\n  #x y\n", 0, "a@/d[#xy]"},
        ParseCase{"HeaderWithoutAtIsIgnoredAndEntriesStayWithSectionBefore", "[a@/d]\n[bin]\nf\n",
                  0, "a@/d[f]"},
        ParseCase{"FirstAtSplitsNameFromDestination", "[a@b@c]\n", 0, "a@b@c[]"},
        ParseCase{"EmptyNameAndEmptyDestinationAreKept", "[@/x]\n[x@]\n", 0, "@/x[] x@[]"},
        ParseCase{"EntriesBeforeFirstHeaderAreDropped", "early\n[a@/d]\nf\n", 0, "a@/d[f]"},
        ParseCase{"BlanksInsideNamesAreRemoved", "[ a @ /d ]\nmy lib.so\n", 0, "a@/d[mylib.so]"},
        ParseCase{"CrLfLinesParseLikeLfLines", "[a@/d]\r\nf\r\n\r\n", 0, "a@/d[f]"},
        ParseCase{"TabsStayInNames", "[a@/d]\nf\tg\n", 0, "a@/d[f\tg]"},
        ParseCase{"RepeatedNamesGiveSeparateSections", "[a@/1]\n[a@/2]\nf\n", 0, "a@/1[] a@/2[f]"},
        ParseCase{"BracketWithoutClosingIsAnEntry", "[a@/d]\n[x@y\n", 0, "a@/d[[x@y]"},
        ParseCase{"NoHeaderIsRefused", "# only a comment\nentry\n\n", -1, ""},
        ParseCase{"EmptyFileIsRefused", "", -1, ""},
        ParseCase{"LongestFittingNamesAreKept",
                  "[" + k63 + "@/" + std::string(254, 'd') + "]\n" + k255 + "\n", 0,
                  k63 + "@/" + std::string(254, 'd') + "[" + k255 + "]"},
        ParseCase{"SectionNameOfSixtyFourIsRefused", "[" + k63 + "x@/d]\nf\n", -1, ""},
        ParseCase{"DestinationOfTwoFiftySixIsRefused", "[a@/" + k255 + "]\n", -1, ""},
        ParseCase{"EntryOfTwoFiftySixIsRefused", "[a@/d]\nok\n" + k255 + "x\n", -1, ""},
        ParseCase{"LineLongerThanBufferIsRefusedNotCut", "[a@/d]\n" + std::string(1100, 'z') + "\n",
                  -1, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(BillList, RefusalLeavesCallersEarlierSectionsAlone) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("bill.list"), "[a@/d]\nf\n[b@/e]\n" + k255 + "zz\n"));
    section_list sections;
    auto earlier = std::make_shared<st_section>();
    snprintf(earlier->cname, sizeof(earlier->cname), "kept");
    sections.push_back(earlier);
    EXPECT_EQ(parse_sections(sections, dir.Path("bill.list").c_str()), -1);
    EXPECT_EQ(Render(sections), "kept@[]");
}

TEST(BillList, RefusalNamesTheLineInTheLog) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path("bill.list"), "# c\n[a@/d]\n\n" + k255 + "zz\n"));
    const zvk::test::LogMark log = MarkLog();
    section_list sections;
    EXPECT_EQ(parse_sections(sections, dir.Path("bill.list").c_str()), -1);
    EXPECT_TRUE(log.Since().Has("bill.list line 4: entry of 257 characters exceeds 255"))
        << log.Since().text();
}

TEST(BillList, TraceGivesLinesOfSectionsEntriesAndNotes) {
    std::string text = "lost\n# c\n[a@/d]\n\nf\n[bin]\n  #g\n";
    FILE* fp = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(fp, nullptr);
    section_list sections;
    bill_list_trace trace;
    EXPECT_EQ(parse_bill_list(fp, sections, &trace), 0);
    fclose(fp);
    ASSERT_EQ(trace.section_lines, std::vector<int>{3});
    EXPECT_EQ(trace.entry_lines, (std::vector<std::vector<int>>{{5, 7}}));
    std::vector<std::pair<int, int>> notes;
    for (const auto& n : trace.notes) notes.emplace_back(n.kind, n.line);
    EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{bill_list_note::DROPPED_BEFORE_HEADER, 1},
                                                       {bill_list_note::HEADER_WITHOUT_AT, 6},
                                                       {bill_list_note::HASH_NOT_COMMENT, 7}}));
}

struct TrimCase {
    const char* name;
    std::string in;
    std::string out;
};

class StrTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(StrTrim, RemovesBlanksCrAndLfAnywhere) {
    std::string buf = GetParam().in;
    str_trim(buf.data());
    EXPECT_EQ(std::string(buf.c_str()), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Texts, StrTrim,
                         ::testing::Values(TrimCase{"Empty", "", ""},
                                           TrimCase{"OnlyBlanks", " \r\n ", ""},
                                           TrimCase{"Inside", " a b\r\nc ", "abc"},
                                           TrimCase{"TabsKept", "\t x\t", "\tx\t"},
                                           TrimCase{"NothingToDo", "lib.so", "lib.so"}),
                         [](const ::testing::TestParamInfo<TrimCase>& info) {
                             return std::string(info.param.name);
                         });

struct RequireCase {
    const char* name;
    const char* bill_list;  // null: no file
    bool result;
    const char* logged;
};

class CheckRequireExist : public ::testing::TestWithParam<RequireCase> {};

TEST_P(CheckRequireExist, ReportsTheBillListState) {
    const RequireCase& c = GetParam();
    TempDir dir;
    if (c.bill_list) {
        ASSERT_TRUE(WriteFile(dir.Path("halvo_update/bill.list"), c.bill_list));
    }
    const zvk::test::LogMark log = MarkLog();
    section_list sections;
    EXPECT_EQ(check_require_exist((dir.path() + "/").c_str(), sections), c.result);
    EXPECT_TRUE(log.Since().Has(c.logged)) << log.Since().text();
    // The path is joined with "%s/%s" after a mount point that ends in "/".
    EXPECT_TRUE(log.Since().Has("bill.list abs path: " + dir.path() + "//halvo_update/bill.list"));
}

INSTANTIATE_TEST_SUITE_P(
    States, CheckRequireExist,
    ::testing::Values(RequireCase{"Missing", nullptr, false,
                                  "bill.list not exist, check failed..."},
                      RequireCase{"WithoutSection", "entry\n", false,
                                  "parse bill.list failed, please check bill.list..."},
                      RequireCase{"WithSection", "[a@/d]\n", true, "check bill.list success..."}),
    [](const ::testing::TestParamInfo<RequireCase>& info) { return std::string(info.param.name); });

}  // namespace
