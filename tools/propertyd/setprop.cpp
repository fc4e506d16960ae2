// setprop NAME VALUE: asks the property service to change a property,
// through the client. Exits 0 only when the new value is in the area.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "system_properties.h"

namespace {

// The protocol has no reply: the service applies a request before it
// closes the connection, but the client stops waiting after 250 ms. Check
// the area for a while longer before calling it a failure.
constexpr int kApplyWaitMs = 2000;
constexpr int kApplyPollMs = 10;

bool value_is(const char* name, const char* value) {
    const prop_info* pi = __system_property_find(name);
    return pi != nullptr && strncmp(pi->value, value, PROP_VALUE_MAX) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sets a system property through the property service."};
    std::string name;
    std::string value;
    app.add_option("NAME", name, "property name")->required();
    app.add_option("VALUE", value, "new value")->required();
    CLI11_PARSE(app, argc, argv);

    // The client reports its own progress on stdout; keep it out of ours.
    (void)fflush(stdout);
    int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullFd >= 0) {
        (void)dup2(nullFd, STDOUT_FILENO);
        (void)close(nullFd);
    }

    if (property_set(name.c_str(), value.c_str()) != 0) {
        fprintf(stderr, "setprop: could not send [%s]=[%s] to %s\n", name.c_str(), value.c_str(),
                PROP_SERVICE_NAME);
        return 1;
    }
    if (__system_properties_init() != 0) {
        fprintf(stderr, "setprop: request sent, but cannot map %s to check it\n", PROP_FILENAME);
        return 1;
    }
    for (int waited = 0; !value_is(name.c_str(), value.c_str()); waited += kApplyPollMs) {
        if (waited >= kApplyWaitMs) {
            fprintf(stderr, "setprop: the property service did not apply [%s]=[%s]\n", name.c_str(),
                    value.c_str());
            return 1;
        }
        timespec ts{0, kApplyPollMs * 1000000L};
        (void)nanosleep(&ts, nullptr);
    }
    return 0;
}
