#include "service_log.h"

#include <gtest/gtest.h>

#include "files.h"

namespace zvk::test {

namespace {

// The logger's level names, by level number, as it writes them.
const char* const kLevelNames[] = {"UNKOWN", "DEFAULT", "VERBOSE", "INFO ",
                                   "DEBUG",  "WARN",    "ERROR",   "FATAL"};

// "YYYY-MM-DD hh:mm:ss:uuuuuu ", 'd' a digit.
constexpr char kStamp[] = "dddd-dd-dd dd:dd:dd:dddddd ";
constexpr size_t kStampLen = sizeof(kStamp) - 1;

bool StartsWithStamp(const std::string& line) {
    if (line.size() < kStampLen) return false;
    for (size_t i = 0; i < kStampLen; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return false;
    }
    return true;
}

}  // namespace

bool ParseLogRecord(const std::string& line, LogRecord* record) {
    if (!StartsWithStamp(line)) return false;
    size_t at = kStampLen;
    int level = -1;
    for (int i = 0; i < 8 && level < 0; ++i) {
        const std::string name = std::string(kLevelNames[i]) + " ";
        if (line.compare(at, name.size(), name) == 0) {
            level = i;
            at += name.size();
        }
    }
    if (level < 0) return false;
    const size_t open = line.find(" [", at);
    if (open == std::string::npos || open == at) return false;
    const size_t close = line.find(']', open);
    if (close == std::string::npos) return false;
    const std::string position = line.substr(open + 2, close - open - 2);
    const size_t colon = position.rfind(':');
    if (colon == std::string::npos || colon + 1 == position.size()) return false;
    int number = 0;
    for (size_t i = colon + 1; i < position.size(); ++i) {
        if (position[i] < '0' || position[i] > '9' || number > 100000000) return false;
        number = number * 10 + (position[i] - '0');
    }
    record->level = level;
    record->tag = line.substr(at, open - at);
    record->file = position.substr(0, colon);
    record->line = number;
    record->message = line.substr(close + 1);
    return true;
}

ServiceLog ServiceLog::Read(const std::string& path, size_t from) {
    std::string all = ReadFileOr(path);
    return ServiceLog(all.size() > from ? all.substr(from) : std::string());
}

bool ServiceLog::Has(const std::string& needle) const {
    return text_.find(needle) != std::string::npos;
}

int ServiceLog::Count(const std::string& needle) const {
    int n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<LogRecord> ServiceLog::Records(std::vector<std::string>* stray) const {
    std::vector<LogRecord> records;
    size_t at = 0;
    while (at < text_.size()) {
        size_t end = text_.find('\n', at);
        if (end == std::string::npos) end = text_.size();
        const std::string line = text_.substr(at, end - at);
        at = end + 1;
        LogRecord record;
        if (ParseLogRecord(line, &record)) {
            records.push_back(std::move(record));
        } else if (!records.empty()) {
            records.back().message += "\n" + line;
        } else if (stray != nullptr) {
            stray->push_back(line);
        }
    }
    return records;
}

std::vector<std::string> ServiceLog::Messages(const std::string& tag) const {
    std::vector<std::string> out;
    for (const LogRecord& r : Records())
        if (r.tag == tag) out.push_back(std::to_string(r.level) + " " + r.message);
    return out;
}

LogMark::LogMark(std::string path) : path_(std::move(path)) {
    const off_t size = FileSize(path_);
    offset_ = size > 0 ? static_cast<size_t>(size) : 0;
}

void ExpectLoggedInOrder(const ServiceLog& log, const std::vector<std::string>& texts) {
    // Every missing text is named, not only the first.
    size_t at = 0;
    for (const std::string& text : texts) {
        const size_t found = log.text().find(text, at);
        EXPECT_NE(found, std::string::npos) << "not in the log (in this order): " << text;
        if (found != std::string::npos) at = found + text.size();
    }
}

void ExpectNotLogged(const ServiceLog& log, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) EXPECT_FALSE(log.Has(text)) << "logged: " << text;
}

}  // namespace zvk::test
