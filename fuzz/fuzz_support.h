#pragma once
// Shared pieces of the fuzz targets: a check that ends the run with a
// report libFuzzer records as a crash, a logger that formats every line
// (so a bad argument to a log format is found) but writes nowhere, scratch
// directories, and the guard of targets that only run on the simulated
// camera.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log/log_wrapper.h"

// A broken expectation is a finding: report it and abort, so libFuzzer
// stores the input as crash-<sha1>.
#define FUZZ_CHECK(cond, ...)                                                        \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                            \
            fputc('\n', stderr);                                                     \
            abort();                                                                 \
        }                                                                            \
    } while (0)

namespace zvk_fuzz {

// The process-wide logger, writing its lines into /dev/null: the file
// branch formats each message with vfprintf, so a %s that runs off its
// buffer is read, and seen by AddressSanitizer, just as on the camera.
inline void install_null_logger() {
    if (!LogWrapper::mLogger)
        LogWrapper::mLogger = std::make_shared<LogWrapper>("/dev", "null", true, false);
}

// A fresh directory under $TMPDIR (else /tmp) for the run's files.
inline std::string make_scratch_dir(const char* tag) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zvk-fuzz-" + tag + "-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    return templ;
}

// Writes bytes to path, replacing it; aborts when the file system refuses
// (the run would test nothing).
inline void write_whole_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr) {
        perror(path.c_str());
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        perror(path.c_str());
        abort();
    }
    if (fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

inline std::string read_whole_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    (void)fclose(f);
    return out;
}

// Targets that write the camera's own paths (/run/.__properties__) run only
// inside the device sandbox (sim/sandbox), which marks itself with the file
// /run/sim/sandbox and ZVK_SANDBOX=1.
inline void require_sandbox(const char* target) {
    const char* env = getenv("ZVK_SANDBOX");
    if (access("/run/sim/sandbox", F_OK) != 0 || env == nullptr || strcmp(env, "1") != 0) {
        fprintf(stderr,
                "%s: refusing to run outside the device sandbox; use scripts/fuzz.sh or\n"
                "  sim/sandbox --no-devsim --no-propertyd -- %s ...\n",
                target, target);
        exit(125);
    }
}

}  // namespace zvk_fuzz
