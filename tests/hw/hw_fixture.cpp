#include "hw_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log/log_wrapper.h"
#include "system_properties.h"

namespace hwtest {

namespace {

constexpr const char* kControl = "/run/devsim/control";
constexpr const char* kTransfers = "/run/devsim/transfers.log";

std::vector<Transfer> ParseTransfers(const std::vector<std::string>& lines) {
    std::vector<Transfer> out;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string time;
        Transfer t;
        if (in >> time >> t.bus >> t.where >> t.dir >> t.len >> t.bytes >> t.result)
            out.push_back(t);
    }
    return out;
}

}  // namespace

std::string Transfer::Text() const {
    return where + " " + dir + " " + len + " " + bytes + " " + result;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char b : bytes) {
        snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out.empty() ? "-" : out;
}

CaptureFd::CaptureFd(int fd) : mFd(fd), mSaved(-1), mPath(mDir.Path("captured")) {
    int tmp = open(mPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (tmp < 0) {
        ADD_FAILURE() << mPath << ": " << strerror(errno);
        return;
    }
    (void)fflush(nullptr);
    mSaved = dup(fd);
    (void)dup2(tmp, fd);
    (void)close(tmp);
}

CaptureFd::~CaptureFd() {
    (void)fflush(nullptr);
    if (mSaved >= 0) {
        (void)dup2(mSaved, mFd);
        (void)close(mSaved);
    }
}

std::string CaptureFd::Text() {
    (void)fflush(nullptr);
    return zvk::test::ReadFileOr(mPath);
}

void DevsimTest::SetUp() {
    ASSERT_TRUE(zvk::test::InsideSandbox()) << "the hardware tests run on the simulated camera";
    ASSERT_EQ(__system_properties_init(), 0) << "no property area";
    mLog = std::make_unique<zvk::test::TestLogger>("ua_log", true);
    ApplyProfile("{}");
}

void DevsimTest::TearDown() { LogWrapper::mLogger.reset(); }

void DevsimTest::ApplyProfile(const std::string& json) {
    // A profile applied at run time keeps exported GPIO lines; "reset"
    // starts the GPIO class afresh as well.
    for (const std::string& cmd : {json, std::string("reset")}) {
        int fd = open(kControl, O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0) << kControl << ": " << strerror(errno);
        ssize_t n = write(fd, cmd.data(), cmd.size());
        int err = errno;
        (void)close(fd);
        ASSERT_EQ(n, static_cast<ssize_t>(cmd.size()))
            << "devsim refused " << cmd << ": " << strerror(err) << " "
            << zvk::test::ReadFileOr(kControl);
        ASSERT_EQ(zvk::test::ReadFileOr(kControl).rfind("ok:", 0), 0u)
            << zvk::test::ReadFileOr(kControl);
    }
    MarkTransfers();
}

void DevsimTest::MarkTransfers() { mMark = zvk::test::ReadLines(kTransfers).size(); }

std::vector<Transfer> DevsimTest::NewTransfers() const {
    std::vector<std::string> lines = zvk::test::ReadLines(kTransfers);
    if (lines.size() < mMark) return {};
    return ParseTransfers(std::vector<std::string>(lines.begin() + mMark, lines.end()));
}

std::vector<std::string> DevsimTest::NewTransferTexts(const std::string& bus) const {
    std::vector<std::string> out;
    for (const Transfer& t : NewTransfers())
        if (t.bus == bus) out.push_back(t.Text());
    return out;
}

std::vector<std::string> DevsimTest::Messages(const std::string& tag) const {
    return mLog->Read().Messages(tag);
}

void DevsimTest::SetProperty(const char* key, const char* value) {
    ASSERT_EQ(property_set(key, value), 0) << key;
    // The service applies the change after answering; wait until the
    // shared area shows it (bounded, so a refused change fails the test).
    const bool shown = zvk::test::Eventually(
        [&] {
            const char* cur = property_get(key);
            return cur != nullptr && strcmp(cur, value) == 0;
        },
        5);
    ASSERT_TRUE(shown) << key << " never became " << value;
}

}  // namespace hwtest
