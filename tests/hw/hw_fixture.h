// Shared fixture for the hardware tests: a fresh log file per test, the
// simulated camera's profile and its transfer record.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox_support.h"
#include "test_logger.h"

namespace hwtest {

// One line of devsim's transfer record:
//   "<time> <bus> <where> <dir> <len> <hex bytes> <result>"
// e.g. "0.012 i2c-7 0x0b w 1 08 ok", "0.020 gpio export w 4 3235390a ok".
struct Transfer {
    std::string bus;
    std::string where;
    std::string dir;
    std::string len;
    std::string bytes;
    std::string result;

    // "<where> <dir> <len> <bytes> <result>": what tests compare.
    std::string Text() const;
};

// Hex text of bytes, as the transfer record writes them.
std::string Hex(const std::vector<unsigned char>& bytes);

// Redirects one of the process's descriptors (1 or 2) into a temp file for
// its lifetime; Text() gives what was written so far.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    std::string Text();

private:
    zvk::test::TempDir mDir{"hw-capture"};
    int mFd;
    int mSaved;
    std::string mPath;
};

class DevsimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Applies a profile on top of the camera (JSON object text; anything not
    // given takes devsim's default), resets the GPIO class and marks the
    // transfer record. Fails the test when devsim refuses it.
    void ApplyProfile(const std::string& json);
    // The transfer record from here on.
    void MarkTransfers();
    std::vector<Transfer> NewTransfers() const;
    // NewTransfers() as Text(), only those on `bus` ("i2c-7", "gpio").
    std::vector<std::string> NewTransferTexts(const std::string& bus) const;

    // Messages of one tag, each as "<level> <message>".
    std::vector<std::string> Messages(const std::string& tag) const;

    // Sets a property through the property service and waits until the
    // area shows it.
    void SetProperty(const char* key, const char* value);

private:
    std::unique_ptr<zvk::test::TestLogger> mLog;
    size_t mMark = 0;
};

// Test tables name their rows; failures print the row's name rather than
// its bytes. (Every file's cases live in hwtest's unnamed namespace.)
namespace {
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}
}  // namespace

}  // namespace hwtest
