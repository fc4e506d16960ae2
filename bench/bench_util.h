#pragma once
// Small helpers shared by the benchmarks: clocks, medians, temp dirs, a
// child run by fork/exec, and the summary lines that scripts/bench.sh
// collects ("SUMMARY <key> <value> <unit>").

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace zvk_bench {

inline uint64_t now_ns() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Samples per name, kept across repetitions for the summary.
inline std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> s;
    return s;
}
inline void record(const std::string& name, double value) { samples()[name].push_back(value); }
inline double median_of(const std::string& name) {
    auto it = samples().find(name);
    return it == samples().end() ? 0.0 : median(it->second);
}

inline void summary(const char* key, double value, const char* unit) {
    printf("SUMMARY %s %.4g %s\n", key, value, unit);
    (void)fflush(stdout);
}

// A directory under $ZVK_BENCH_DIR (default /tmp), removed on destruction.
class BenchDir {
public:
    BenchDir() {
        const char* base = getenv("ZVK_BENCH_DIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvk-bench.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            int err = errno;
            fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), strerror(err));
            exit(2);
        }
        mPath = buf.data();
    }
    ~BenchDir() {
        const char* argv[] = {"rm", "-rf", "--", mPath.c_str(), nullptr};
        (void)run(argv);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    std::string path(const std::string& rel) const { return mPath + "/" + rel; }
    const std::string& path() const { return mPath; }

    // fork/exec without a shell; the raw wait status, -1 if it could not run.
    static int run(const char* const argv[]) {
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            execvp(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        return status;
    }

private:
    std::string mPath;
};

// Fills path with size bytes that no compressor or dedup shortcut helps:
// a xorshift stream, so every run writes the same data.
inline bool write_noise_file(const std::string& path, uint64_t size) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f) return false;
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint64_t left = size;
    while (left > 0) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 8));
        if (fwrite(block.data(), 1, n, f) != n) {
            (void)fclose(f);
            return false;
        }
        left -= n;
    }
    return fclose(f) == 0;
}

// Reads the whole file once so that it is in the page cache (warm runs).
inline void warm(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return;
    std::vector<char> buf(1 << 20);
    while (fread(buf.data(), 1, buf.size(), f) > 0) {
    }
    (void)fclose(f);
}

// True inside the device sandbox (its marker file and its variable).
inline bool inside_sandbox() {
    const char* v = getenv("ZVK_SANDBOX");
    return access("/run/sim/sandbox", F_OK) == 0 && v && strcmp(v, "1") == 0;
}

}  // namespace zvk_bench
