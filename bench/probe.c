// Preloaded into the service for the whole-process figures (LD_PRELOAD,
// inside the device sandbox only): counts the time the process spends in
// nanosleep (the pauses the service imposes on itself) and, at exit, appends
// one line to the file named by ZVK_PROBE_OUT:
//
//   <program> <pid> slept_ns=<n> sleeps=<n> vmhwm_kb=<n> wall_ns=<n> cpu_ns=<n>
//
// cpu_ns is the process's own user and system time, its children's not.
//
// Children inherit the preload and report too; readers pick the service's
// line by program name. The probe changes no behaviour: every sleep still
// happens in full.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static uint64_t g_slept_ns;
static uint64_t g_sleeps;
static uint64_t g_start_ns;

static uint64_t now_ns(void) {
    struct timespec ts;
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    uint64_t t0 = now_ns();
    long r = syscall(SYS_nanosleep, req, rem);
    int err = errno;
    g_slept_ns += now_ns() - t0;
    ++g_sleeps;
    errno = err;
    return (int)r;
}

__attribute__((constructor)) static void probe_start(void) { g_start_ns = now_ns(); }

static long vmhwm_kb(void) {
    FILE* f = fopen("/proc/self/status", "re");
    if (f == NULL) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof(line), f) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kb = strtol(line + 6, NULL, 10);
            break;
        }
    }
    (void)fclose(f);
    return kb;
}

__attribute__((destructor)) static void probe_end(void) {
    const char* out = getenv("ZVK_PROBE_OUT");
    if (out == NULL || *out == '\0') return;
    char exe[256] = {0};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n < 0) (void)snprintf(exe, sizeof(exe), "?");
    const char* base = strrchr(exe, '/');
    base = base ? base + 1 : exe;

    struct rusage ru;
    unsigned long long cpu_ns = 0;
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        cpu_ns =
            ((unsigned long long)ru.ru_utime.tv_sec + (unsigned long long)ru.ru_stime.tv_sec) *
                1000000000u +
            ((unsigned long long)ru.ru_utime.tv_usec + (unsigned long long)ru.ru_stime.tv_usec) *
                1000u;

    char line[512];
    int len =
        snprintf(line, sizeof(line),
                 "%s %ld slept_ns=%llu sleeps=%llu vmhwm_kb=%ld wall_ns=%llu cpu_ns=%llu\n", base,
                 (long)getpid(), (unsigned long long)g_slept_ns, (unsigned long long)g_sleeps,
                 vmhwm_kb(), (unsigned long long)(now_ns() - g_start_ns), cpu_ns);
    if (len <= 0) return;
    if ((size_t)len >= sizeof(line)) len = (int)sizeof(line) - 1;
    int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, (size_t)len);
    (void)close(fd);
}
