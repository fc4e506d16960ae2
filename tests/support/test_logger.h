// The process-wide logger pointed at a file of the test's own, in a
// temporary directory; what it wrote is read back with ServiceLog. For
// binaries that link the logger (zvk_log); the rest of the support layer
// does not need it.
#pragma once

#include <memory>
#include <string>

#include "files.h"
#include "log/log_wrapper.h"
#include "service_log.h"

namespace zvk::test {

class TestLogger {
public:
    // A file-only logger unless `to_system_log`, which also sends each line
    // to the system log as the service's own logger does.
    explicit TestLogger(const std::string& name = "ua_log", bool to_system_log = false)
        : dir_("zvk-log"), path_(dir_.Path(name)) {
        LogWrapper::mLogger = std::make_shared<LogWrapper>(dir_.path(), name, true, to_system_log);
    }
    ~TestLogger() { LogWrapper::mLogger.reset(); }
    TestLogger(const TestLogger&) = delete;
    TestLogger& operator=(const TestLogger&) = delete;

    const std::string& dir() const { return dir_.path(); }
    const std::string& path() const { return path_; }
    ServiceLog Read() const { return ServiceLog::Read(path_); }
    LogMark Mark() const { return LogMark(path_); }

private:
    TempDir dir_;
    std::string path_;
};

}  // namespace zvk::test
