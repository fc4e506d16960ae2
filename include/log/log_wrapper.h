#pragma once
// The process-wide file logger. Every line goes to a size-rotated file and,
// with its source position, to the system log (liblog).

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

class LogWrapper {
public:
    static std::shared_ptr<LogWrapper> mLogger;

    static void init(std::string path, std::string name, bool bSave2File);

    LogWrapper(std::string path, std::string name, bool bSave2File, bool bSendToLogd);
    ~LogWrapper();
    LogWrapper(const LogWrapper&) = delete;
    LogWrapper& operator=(const LogWrapper&) = delete;

    void log(uint8_t level, const char* tag, const char* file, int line, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)));

    // A line that a signal handler wants in the log. Handlers must not take
    // mLogMutex (the interrupted code may hold it), so they only mark the
    // report; the next log() call writes it before its own line.
    struct DeferredReport {
        uint8_t level;
        const char* tag;
        const char* file;
        int line;
        const char* text;
    };
    // Async-signal-safe (one lock-free atomic store).
    static void deferReport(const DeferredReport* report) {
        sPendingReport.store(report, std::memory_order_relaxed);
    }

private:
    void checkIfChangeLogFile();
    // Writes one line to the system log and the file; ap is used twice
    // (copied), so the same arguments format both texts.
    void writeLine(uint8_t level, const char* tag, const char* file, int line, const struct tm& tm,
                   long usec, const char* fmt, va_list ap);
    void writeLinef(uint8_t level, const char* tag, const char* file, int line, const struct tm& tm,
                    long usec, const char* fmt, ...) __attribute__((format(printf, 8, 9)));

    uint32_t mLogFileMaxSize = 0;
    uint8_t mLogPrintlevel = 2;
    FILE* mLogFileHandle = nullptr;
    std::string mLogFileSavaPath;
    std::string mLogFileName;
    std::mutex mLogMutex;
    bool mSendToLogd = false;

    static std::atomic<const DeferredReport*> sPendingReport;
    static_assert(std::atomic<const DeferredReport*>::is_always_lock_free,
                  "signal handlers may only use lock-free atomics");
};

// The rotation threshold in bytes for a "sys.log_max_size" value in MiB
// (null when the property is absent). Values below 10 MiB, unreadable ones
// and negative ones give the 30 MiB default; 2048 MiB and more do not fit
// in 32 bits and are capped at 2047 MiB.
uint32_t log_max_size_from_property(const char* pValue);

// Log through the process-wide logger with this file's position. Before
// LogWrapper::init() there is no logger and the call does nothing.
#define ZLOG(level, tag, fmt, ...)                                                            \
    do {                                                                                      \
        if (LogWrapper::mLogger)                                                              \
            LogWrapper::mLogger->log((level), (tag), __FILE__, __LINE__, fmt, ##__VA_ARGS__); \
    } while (0)
