#include "gpio_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace devsim {
namespace {

using namespace std::string_literals;

struct ExportCase {
    const char* name;
    std::string text;
    int result;
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class GpioExport : public ::testing::TestWithParam<ExportCase> {};

TEST_P(GpioExport, WrittenTextIsParsedLikeTheKernel) {
    GpioModel g(GpioConfig{});
    EXPECT_EQ(g.export_line(GetParam().text), GetParam().result);
    EXPECT_EQ(g.exported(259), GetParam().result == 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, GpioExport,
                         ::testing::Values(ExportCase{"NumberWithNewline", "259\n", 0},
                                           ExportCase{"NumberAlone", "259", 0},
                                           ExportCase{"NumberWithNul", "259\0"s, 0},
                                           ExportCase{"Hex", "0x103", 0},
                                           ExportCase{"Junk", "25x9\n", -EINVAL},
                                           ExportCase{"Empty", "\n", -EINVAL},
                                           ExportCase{"OutOfRange", "5000\n", -EINVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GpioModel, ExportingAnExportedLineFailsBusy) {
    GpioModel g(GpioConfig{});
    ASSERT_EQ(g.export_line("259\n"), 0);
    EXPECT_EQ(g.export_line("259\n"), -EBUSY);
}

TEST(GpioModel, UnexportRemovesTheLineAndRefusesOneNotExported) {
    GpioModel g(GpioConfig{});
    ASSERT_EQ(g.export_line("259\n"), 0);
    EXPECT_EQ(g.unexport_line("259\n"), 0);
    EXPECT_FALSE(g.exported(259));
    EXPECT_EQ(g.unexport_line("259\n"), -EINVAL);
    EXPECT_EQ(g.write_value(259, "1"), -ENOENT);
}

TEST(GpioModel, DirectionAndValueWithTheirNulBytesAreRemembered) {
    GpioModel g(GpioConfig{});
    ASSERT_EQ(g.export_line("259\n"), 0);
    EXPECT_EQ(g.write_direction(259, "out\0"s), 0);
    EXPECT_EQ(g.read_direction(259), "out\n");
    EXPECT_EQ(g.read_value(259), "0\n");
    EXPECT_EQ(g.write_value(259, "1\0"s), 0);
    EXPECT_EQ(g.read_value(259), "1\n");
}

TEST(GpioModel, ValueOfAnInputCannotBeSet) {
    GpioModel g(GpioConfig{});
    ASSERT_EQ(g.export_line("12"), 0);
    EXPECT_EQ(g.write_value(12, "1"), -EPERM);
    EXPECT_EQ(g.write_direction(12, "sideways"), -EINVAL);
}

TEST(GpioModel, OutDrivesLowAndHighDrivesHigh) {
    GpioConfig cfg;
    cfg.levels[7] = 1;
    GpioModel g(cfg);
    ASSERT_EQ(g.export_line("7"), 0);
    EXPECT_EQ(g.read_value(7), "1\n");  // the pull-up while an input
    ASSERT_EQ(g.write_direction(7, "out"), 0);
    EXPECT_EQ(g.level(7), 0);
    ASSERT_EQ(g.write_direction(7, "high"), 0);
    EXPECT_EQ(g.level(7), 1);
}

TEST(GpioModel, LevelChangesAreReportedOncePerChange) {
    GpioConfig cfg;
    cfg.levels[259] = 1;
    GpioModel g(cfg);
    std::vector<std::pair<int, int>> seen;
    g.on_level_change = [&](int gpio, int level) { seen.emplace_back(gpio, level); };
    ASSERT_EQ(g.export_line("259\n"), 0);
    ASSERT_EQ(g.write_direction(259, "out\0"s), 0);  // 1 -> 0
    ASSERT_EQ(g.write_value(259, "0\0"s), 0);        // stays 0
    ASSERT_EQ(g.write_direction(259, "out\0"s), 0);  // stays 0
    ASSERT_EQ(g.write_value(259, "1\0"s), 0);        // 0 -> 1
    const std::vector<std::pair<int, int>> expected = {{259, 0}, {259, 1}};
    EXPECT_EQ(seen, expected);
}

TEST(GpioModel, UnexportedLineKeepsDrivingItsLastLevel) {
    GpioModel g(GpioConfig{});
    ASSERT_EQ(g.export_line("259"), 0);
    ASSERT_EQ(g.write_direction(259, "high"), 0);
    ASSERT_EQ(g.unexport_line("259"), 0);
    EXPECT_EQ(g.level(259), 1);
}

}  // namespace
}  // namespace devsim
