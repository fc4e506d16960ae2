#include "hw_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log/log_wrapper.h"
#include "system_properties.h"
#include "util/msg_util.h"

namespace hwtest {

namespace {

constexpr const char* kControl = "/run/devsim/control";
constexpr const char* kTransfers = "/run/devsim/transfers.log";
constexpr const char* kLogName = "ua_log";

// Level names as the logger writes them, by level number.
constexpr struct {
    int level;
    const char* name;
} kLevelNames[] = {{2, "VERBOSE "}, {3, "INFO  "}, {4, "DEBUG "},
                   {5, "WARN "},    {6, "ERROR "}, {7, "FATAL "}};

// "YYYY-MM-DD hh:mm:ss:uuuuuu "
constexpr size_t kStampLen = 27;

bool StartsWithStamp(const std::string& line) {
    if (line.size() < kStampLen) return false;
    for (size_t i : {4u, 7u}) {
        if (line[i] != '-') return false;
    }
    return line[10] == ' ' && line[13] == ':' && line[16] == ':' && line[19] == ':' &&
           line[26] == ' ';
}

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

CaptureFd::CaptureFd(int fd) : mFd(fd), mSaved(-1) {
    char tmpl[] = "/tmp/hw-capture-XXXXXX";
    int tmp = mkstemp(tmpl);
    if (tmp < 0) {
        ADD_FAILURE() << "mkstemp: " << strerror(errno);
        return;
    }
    mPath = tmpl;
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
    if (!mPath.empty()) (void)unlink(mPath.c_str());
}

std::string CaptureFd::Text() {
    (void)fflush(nullptr);
    return zvk::test::ReadFileOr(mPath);
}

void DevsimTest::SetUp() {
    ASSERT_TRUE(zvk::test::InsideSandbox()) << "the hardware tests run on the simulated camera";
    ASSERT_EQ(__system_properties_init(), 0) << "no property area";
    mDir = std::make_unique<zvk::test::TempDir>("hw-log");
    LogWrapper::init(mDir->path(), kLogName, true);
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

std::vector<LogLine> DevsimTest::LogLines() const {
    std::vector<LogLine> out;
    for (const std::string& line : zvk::test::ReadLines(mDir->Path(kLogName))) {
        if (!StartsWithStamp(line)) {
            // A message with its own line end continues on the next line.
            if (!out.empty()) out.back().message += "\n" + line;
            continue;
        }
        std::string rest = line.substr(kStampLen);
        LogLine l;
        for (const auto& n : kLevelNames) {
            if (rest.rfind(n.name, 0) == 0) {
                l.level = n.level;
                rest = rest.substr(strlen(n.name));
                break;
            }
        }
        size_t open = rest.find(" [");
        size_t close = rest.find(']', open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos) continue;
        l.tag = rest.substr(0, open);
        l.file = rest.substr(open + 2, close - open - 2);
        l.message = rest.substr(close + 1);
        out.push_back(l);
    }
    return out;
}

std::vector<std::string> DevsimTest::Messages(const std::string& tag) const {
    std::vector<std::string> out;
    for (const LogLine& l : LogLines())
        if (l.tag == tag) out.push_back(std::to_string(l.level) + " " + l.message);
    return out;
}

void DevsimTest::SetProperty(const char* key, const char* value) {
    ASSERT_EQ(property_set(key, value), 0) << key;
    // The service applies the change after answering; wait until the
    // shared area shows it (bounded, so a refused change fails the test).
    for (int i = 0; i < 500; i++) {
        const char* cur = property_get(key);
        if (cur != nullptr && strcmp(cur, value) == 0) return;
        msg_util::sleep_ms(10);
    }
    FAIL() << key << " never became " << value;
}

}  // namespace hwtest
