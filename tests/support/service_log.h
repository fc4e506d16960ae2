// Reading the service's log file (the logger of extlib/liblog). Each record
// starts on a line of its own:
//
//   2024-05-01 12:00:00:123456 INFO  update_app [update_app/main.cpp:42]text
//   `--------- stamp --------' level  tag        `- source position -'
//
// The level is the logger's name for it ("INFO " for 3, "DEBUG" for 4 ...)
// and a blank; a message with line ends of its own continues on the lines
// after, which start without a stamp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zvk::test {

struct LogRecord {
    int level = -1;  // the logger's level number, 0 to 7
    std::string tag;
    std::string file;
    int line = 0;
    std::string message;  // continuation lines joined with "\n"
};

// Parses one line that starts a record; false for any other line.
bool ParseLogRecord(const std::string& line, LogRecord* record);

// A log's text, as a whole or from a mark on.
class ServiceLog {
public:
    ServiceLog() = default;
    explicit ServiceLog(std::string text) : text_(std::move(text)) {}
    // The file from byte `from` on; empty when it is missing.
    static ServiceLog Read(const std::string& path, size_t from = 0);

    const std::string& text() const { return text_; }
    bool Has(const std::string& needle) const;
    int Count(const std::string& needle) const;

    // The records, in order. Lines before the first record go to `stray`.
    std::vector<LogRecord> Records(std::vector<std::string>* stray = nullptr) const;
    // The messages of one tag, each as "<level> <message>".
    std::vector<std::string> Messages(const std::string& tag) const;

private:
    std::string text_;
};

// Where a log file ends now: Since() is what was written after.
class LogMark {
public:
    explicit LogMark(std::string path);
    ServiceLog Since() const { return ServiceLog::Read(path_, offset_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    size_t offset_ = 0;
};

// Test checks: each text logged, in this order; none of them logged.
void ExpectLoggedInOrder(const ServiceLog& log, const std::vector<std::string>& texts);
void ExpectNotLogged(const ServiceLog& log, const std::vector<std::string>& texts);

}  // namespace zvk::test
