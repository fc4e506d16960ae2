// getprop: prints properties from the shared area, through the client.
//   getprop        every property, "[name]: [value]", in toc order
//   getprop NAME   its value, or an empty line when it does not exist

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "system_properties.h"

namespace {

// A consistent copy of the value: the service makes the record's serial
// odd while it rewrites the value, so copy only between two equal, even
// readings. After many failed tries take what is there.
void copy_value(const prop_info* pi, char (&out)[PROP_VALUE_MAX]) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t before = __atomic_load_n(&pi->serial, __ATOMIC_ACQUIRE);
        if ((before & 1u) == 0) {
            memcpy(out, pi->value, sizeof(out));
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&pi->serial, __ATOMIC_RELAXED) == before) {
                out[sizeof(out) - 1] = '\0';
                return;
            }
        }
        (void)sched_yield();
    }
    memcpy(out, pi->value, sizeof(out));
    out[sizeof(out) - 1] = '\0';
}

// Through the client's checked walk: a hostile area's entries outside
// the mapping, misaligned records and values without a NUL are skipped.
void print_one(const prop_info* pi, void* cookie) {
    char value[PROP_VALUE_MAX];
    copy_value(pi, value);
    fprintf(static_cast<FILE*>(cookie), "[%.*s]: [%s]\n",
            static_cast<int>(strnlen(pi->name, PROP_NAME_MAX)), pi->name, value);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Prints system properties from " PROP_FILENAME "."};
    std::string name;
    app.add_option("NAME", name, "property to print (all when omitted)");
    CLI11_PARSE(app, argc, argv);

    // The client reports its own progress on stdout; our output goes to
    // the original stdout, the client's to /dev/null.
    (void)fflush(stdout);
    int outFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (outFd < 0 || nullFd < 0 || dup2(nullFd, STDOUT_FILENO) < 0) {
        int err = errno;
        fprintf(stderr, "getprop: cannot set up output: %s\n", strerror(err));
        return 1;
    }
    (void)close(nullFd);
    FILE* out = fdopen(outFd, "w");
    if (out == nullptr) {
        int err = errno;
        fprintf(stderr, "getprop: cannot set up output: %s\n", strerror(err));
        return 1;
    }

    if (__system_properties_init() != 0) {
        fprintf(stderr, "getprop: cannot map the property area %s\n", PROP_FILENAME);
        return 1;
    }
    if (name.empty()) {
        __system_property_foreach(print_one, out);
    } else {
        char value[PROP_VALUE_MAX] = "";
        if (const prop_info* pi = __system_property_find(name.c_str())) copy_value(pi, value);
        fprintf(out, "%s\n", value);
    }
    if (fclose(out) != 0) {
        int err = errno;
        fprintf(stderr, "getprop: write error: %s\n", strerror(err));
        return 1;
    }
    return 0;
}
