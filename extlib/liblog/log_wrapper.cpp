#include "log/log_wrapper.h"

#include <android/log.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "system_properties.h"

extern char** environ;

std::shared_ptr<LogWrapper> LogWrapper::mLogger;
std::atomic<const LogWrapper::DeferredReport*> LogWrapper::sPendingReport{nullptr};

namespace {

// Names written to the file, indexed by liblog priority. 3 and 4 read the
// other way round from liblog's own names (DEBUG/INFO) and "UNKOWN" is
// spelt so: the file's format is fixed, readers of it match these texts.
constexpr char LogLevelString[8][10] = {
    "UNKOWN", "DEFAULT", "VERBOSE", "INFO ", "DEBUG", "WARN", "ERROR", "FATAL",
};

constexpr uint32_t kDefaultLogMaxSize = 31457280;  // 30 MiB
constexpr uint32_t kMinLogMaxSize = 0xa00000;      // 10 MiB; smaller limits are ignored
constexpr long kMaxLogMaxSizeMiB = 2047;           // largest MiB count that fits 32 bits

const char* level_name(uint8_t level) {
    return level < sizeof(LogLevelString) / sizeof(LogLevelString[0]) ? LogLevelString[level]
                                                                      : LogLevelString[0];
}

// "mkdir -p -- path" as a direct child rather than through the shell: the
// path reaches mkdir as one argument, whatever characters it holds.
void make_directories(const std::string& path) {
    const char* argv[] = {"mkdir", "-p", "--", path.c_str(), nullptr};
    pid_t pid = -1;
    int err =
        posix_spawnp(&pid, "mkdir", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (err != 0) {
        fprintf(stderr, "mkdir -p %s: %s\n", path.c_str(), strerror(err));
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Its status is not examined: a failure shows as the failed open.
}

// Every line pays for its prefix, so it is put together by hand rather than
// by printf's format parsing; the bytes are those of
//   "%04d-%02d-%02d %02d:%02d:%02d:%06ld %s %s [%s:%d]"
// (fields of fixed width are only written this way when they fit it).
class LinePrefix {
public:
    // False when some field does not fit the fixed widths or the buffer:
    // the caller then formats with printf.
    bool build(const struct tm& tm, long usec, const char* level, const char* tag, const char* file,
               int line) {
        mLen = 0;
        const int year = tm.tm_year + 1900;
        if (year < 0 || year > 9999 || usec < 0 || usec > 999999 || line < 0) return false;
        return digits(static_cast<unsigned>(year), 4) && put('-') &&
               digits(static_cast<unsigned>(tm.tm_mon + 1), 2) && put('-') &&
               digits(static_cast<unsigned>(tm.tm_mday), 2) && put(' ') &&
               digits(static_cast<unsigned>(tm.tm_hour), 2) && put(':') &&
               digits(static_cast<unsigned>(tm.tm_min), 2) && put(':') &&
               digits(static_cast<unsigned>(tm.tm_sec), 2) && put(':') &&
               digits(static_cast<unsigned>(usec), 6) && put(' ') && text(level) && put(' ') &&
               text(tag) && put(' ') && put('[') && text(file) && put(':') &&
               digits(static_cast<unsigned>(line), 1) && put(']');
    }
    const char* data() const { return mBuf; }
    size_t size() const { return mLen; }

private:
    bool put(char c) {
        if (mLen == sizeof(mBuf)) return false;
        mBuf[mLen++] = c;
        return true;
    }
    bool text(const char* s) {
        const size_t n = strlen(s);
        if (n > sizeof(mBuf) - mLen) return false;
        memcpy(mBuf + mLen, s, n);
        mLen += n;
        return true;
    }
    // v with at least `width` digits, zero-padded; a value with more digits
    // than a fixed width (width > 1) is refused, as %02d would widen it.
    bool digits(unsigned v, int width) {
        char tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (width > 1 && n > width) return false;
        while (n < width) tmp[n++] = '0';
        if (static_cast<size_t>(n) > sizeof(mBuf) - mLen) return false;
        while (n > 0) mBuf[mLen++] = tmp[--n];
        return true;
    }

    char mBuf[512];
    size_t mLen = 0;
};

}  // namespace

uint32_t log_max_size_from_property(const char* pValue) {
    if (pValue == nullptr) return kDefaultLogMaxSize;
    // atoi's reading (leading blanks, a sign, digits up to the first other
    // character, none giving 0) without its undefined overflow.
    long lMiB = strtol(pValue, nullptr, 10);
    if (lMiB < 0) return kDefaultLogMaxSize;
    if (lMiB > kMaxLogMaxSizeMiB) lMiB = kMaxLogMaxSizeMiB;
    uint32_t uiSize = static_cast<uint32_t>(lMiB) << 20;
    return uiSize < kMinLogMaxSize ? kDefaultLogMaxSize : uiSize;
}

void LogWrapper::init(std::string path, std::string name, bool bSave2File) {
    mLogger = std::make_shared<LogWrapper>(std::move(path), std::move(name), bSave2File, true);
}

LogWrapper::LogWrapper(std::string path, std::string name, bool bSave2File, bool bSendToLogd)
    : mSendToLogd(bSendToLogd) {
    if (!bSave2File) return;

    mLogFileMaxSize = log_max_size_from_property(property_get("sys.log_max_size"));
    mLogFileSavaPath = std::move(path);
    mLogFileName = std::move(name);

    if (access(mLogFileSavaPath.c_str(), F_OK) != 0) make_directories(mLogFileSavaPath);

    // Not close-on-exec: child processes log into the same file, and the
    // append mode keeps their lines whole at its end.
    std::string filePath = mLogFileSavaPath + "/" + mLogFileName;
    mLogFileHandle = fopen(filePath.c_str(), "a+");
    if (mLogFileHandle == nullptr) fputs("open log file fail\n", stderr);
}

LogWrapper::~LogWrapper() {
    if (mLogFileHandle != nullptr) (void)fclose(mLogFileHandle);
}

void LogWrapper::log(uint8_t level, const char* tag, const char* file, int line, const char* fmt,
                     ...) {
    if (level < mLogPrintlevel) return;
    std::lock_guard<std::mutex> lock(mLogMutex);

    struct timeval tv;
    (void)gettimeofday(&tv, nullptr);
    struct tm tm;
    (void)localtime_r(&tv.tv_sec, &tm);

    // A signal handler's report goes in first: it happened before this call.
    const DeferredReport* pReport = sPendingReport.exchange(nullptr);
    if (pReport != nullptr && pReport->level >= mLogPrintlevel)
        writeLinef(pReport->level, pReport->tag, pReport->file, pReport->line, tm, tv.tv_usec, "%s",
                   pReport->text);

    va_list ap;
    va_start(ap, fmt);
    writeLine(level, tag, file, line, tm, tv.tv_usec, fmt, ap);
    va_end(ap);
}

void LogWrapper::writeLinef(uint8_t level, const char* tag, const char* file, int line,
                            const struct tm& tm, long usec, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeLine(level, tag, file, line, tm, usec, fmt, ap);
    va_end(ap);
}

void LogWrapper::writeLine(uint8_t level, const char* tag, const char* file, int line,
                           const struct tm& tm, long usec, const char* fmt, va_list ap) {
    if (mSendToLogd) {
        // liblog stamps time and priority itself; it gets only the position
        // and the message, cut to its buffer.
        char position[128];
        snprintf(position, sizeof(position), "[%s:%d] ", file, line);
        char text[1024];
        int n = snprintf(text, sizeof(text), "%s", position);
        if (n < 0) n = 0;
        va_list apLogd;
        va_copy(apLogd, ap);
        vsnprintf(text + n, sizeof(text) - static_cast<size_t>(n), fmt, apLogd);
        va_end(apLogd);
        (void)__android_log_buf_write(LOG_ID_MAIN, level, tag, text);
    }

    if (mLogFileHandle == nullptr) return;
    LinePrefix prefix;
    if (prefix.build(tm, usec, level_name(level), tag, file, line)) {
        (void)fwrite(prefix.data(), 1, prefix.size(), mLogFileHandle);
    } else {
        fprintf(mLogFileHandle, "%04d-%02d-%02d %02d:%02d:%02d:%06ld %s %s [%s:%d]",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                usec, level_name(level), tag, file, line);
    }
    va_list apFile;
    va_copy(apFile, ap);
    vfprintf(mLogFileHandle, fmt, apFile);
    va_end(apFile);
    fputc('\n', mLogFileHandle);
    // On the file before log() returns: a child forked next must not inherit
    // (and later repeat) buffered lines, and a crash must not lose them.
    (void)fflush(mLogFileHandle);
    checkIfChangeLogFile();
}

void LogWrapper::checkIfChangeLogFile() {
    // This runs after every line: the path is joined on the stack (a longer
    // one, which no file system takes, still gets its query).
    char joined[PATH_MAX];
    const size_t dirLen = mLogFileSavaPath.size();
    const size_t nameLen = mLogFileName.size();
    std::string longPath;
    const char* pPath = joined;
    if (dirLen + 1 + nameLen < sizeof(joined)) {
        memcpy(joined, mLogFileSavaPath.data(), dirLen);
        joined[dirLen] = '/';
        memcpy(joined + dirLen + 1, mLogFileName.data(), nameLen);
        joined[dirLen + 1 + nameLen] = '\0';
    } else {
        longPath = mLogFileSavaPath + "/" + mLogFileName;
        pPath = longPath.c_str();
    }
    // The file's own size, not the stream's position: children append too.
    struct stat st;
    if (stat(pPath, &st) != 0) return;
    if (static_cast<uint64_t>(st.st_size) < mLogFileMaxSize) return;

    const std::string filePath = pPath;

    (void)fclose(mLogFileHandle);
    mLogFileHandle = nullptr;

    std::string backPath = filePath + ".back";
    (void)unlink(backPath.c_str());
    (void)rename(filePath.c_str(), backPath.c_str());

    mLogFileHandle = fopen(filePath.c_str(), "a+");
    if (mLogFileHandle == nullptr) puts("open log file fail");
}
