#pragma once
// The service's stages report through the process-wide logger; these tests
// point it at a temporary file and read back what one step wrote.

#include <string>

#include "log/log_wrapper.h"
#include "sandbox_support.h"

namespace update_test {

// The log file of this test binary; the logger is made on first use.
inline const std::string& TestLogPath() {
    static zvk::test::TempDir dir("ua-unit-log");
    static const std::string path = [] {
        LogWrapper::init(dir.path(), "ua_log", true);
        return dir.path() + "/ua_log";
    }();
    return path;
}

// What the logger wrote since this object was made.
class LogSince {
public:
    LogSince() : mPath(TestLogPath()), mStart(zvk::test::ReadFileOr(mPath).size()) {}
    std::string Text() const {
        std::string all = zvk::test::ReadFileOr(mPath);
        return all.size() > mStart ? all.substr(mStart) : std::string();
    }
    bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    int Count(const std::string& needle) const {
        std::string text = Text();
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    std::string mPath;
    size_t mStart;
};

}  // namespace update_test
