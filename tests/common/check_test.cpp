// Check reports: the exact text on standard error, and nothing when the
// condition holds.

#include "common/check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace {

// Width of a glyph that is never empty; the report must name the macro.
#define ZVK_TEST_EMPTY_WIDTH 0

const char kFile[] = "tests/common/check_test.cpp";

std::string pointer_text(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

std::string report(const char* op, const char* a, const char* b, const std::string& va,
                   const std::string& vb, int line) {
    return std::string(op) + "(" + a + ", " + b + ") failed<" + va + ", " + vb + ">(" + kFile +
           ":operator():" + std::to_string(line) + ")";
}

struct CheckCase {
    const char* name;
    // Makes one failing check and returns the report it must produce.
    std::function<std::string()> fail;
};

class CheckReport : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckReport, FailingCheckWritesOneReportWithoutLineEndAndGoesOn) {
    ::testing::internal::CaptureStderr();
    std::string expected = GetParam().fail();
    EXPECT_EQ(expected, ::testing::internal::GetCapturedStderr());
}

int x = 0;

INSTANTIATE_TEST_SUITE_P(
    Values, CheckReport,
    ::testing::Values(
        CheckCase{"IntsNotEqual",
                  [] {
                      int a = 3;
                      const int line = __LINE__ + 1;
                      CHECK_EQ(a, 4);
                      return report("CHECK_EQ", "a", "4", "3", "4", line);
                  }},
        CheckCase{"NegativeIntsEqual",
                  [] {
                      int i2c_fd = -1;
                      const int line = __LINE__ + 1;
                      CHECK_NE(i2c_fd, -1);
                      return report("CHECK_NE", "i2c_fd", "-1", "-1", "-1", line);
                  }},
        CheckCase{"PointerPrintsAddressNullptrPrintsNull",
                  [] {
                      int* p = &x;
                      const int line = __LINE__ + 1;
                      CHECK_EQ(p, nullptr);
                      return report("CHECK_EQ", "p", "nullptr", pointer_text(&x), "null", line);
                  }},
        CheckCase{"NullPointerPrintsNull",
                  [] {
                      int* p = nullptr;
                      const int line = __LINE__ + 1;
                      CHECK_NE(p, nullptr);
                      return report("CHECK_NE", "p", "nullptr", "null", "null", line);
                  }},
        CheckCase{"SharedPointerPrintsItsAddress",
                  [] {
                      auto mOLEDModule = std::make_shared<int>(1);
                      const int line = __LINE__ + 1;
                      CHECK_EQ(mOLEDModule, nullptr);
                      return report("CHECK_EQ", "mOLEDModule", "nullptr",
                                    pointer_text(mOLEDModule.get()), "null", line);
                  }},
        CheckCase{"EmptySharedPointerPrintsNull",
                  [] {
                      std::shared_ptr<int> mPageInfo;
                      const int line = __LINE__ + 1;
                      CHECK_NE(mPageInfo, nullptr);
                      return report("CHECK_NE", "mPageInfo", "nullptr", "null", "null", line);
                  }},
        CheckCase{"ByteIsUnknownObject",
                  [] {
                      uint8_t width = 0;
                      const int line = __LINE__ + 1;
                      CHECK_NE(width, 0);
                      return report("CHECK_NE", "width", "0", "unknown_obj", "0", line);
                  }},
        CheckCase{"ExpressionsAsWrittenNotExpanded",
                  [] {
                      int width = 0;
                      const int line = __LINE__ + 1;
                      CHECK_NE(width, ZVK_TEST_EMPTY_WIDTH);
                      return report("CHECK_NE", "width", "ZVK_TEST_EMPTY_WIDTH", "0", "0", line);
                  }}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(CheckReport, HoldingConditionsWriteNothing) {
    int a = 3;
    int* p = &a;
    auto sp = std::make_shared<int>(1);
    uint8_t width = 8;
    ::testing::internal::CaptureStderr();
    CHECK_EQ(a, 3);
    CHECK_NE(a, -1);
    CHECK_NE(p, nullptr);
    CHECK_NE(sp, nullptr);
    CHECK_NE(width, 0);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

}  // namespace
