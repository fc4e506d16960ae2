// propertyd's request handling: peer check, the request read against a
// deadline, field checks, and the change applied to the area.

#include "request_handler.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "system_properties.h"

namespace zvk {

namespace {

// A peer that connects and then stalls holds up every other client, so it
// gets this long in total to deliver its request.
constexpr int kRequestTimeoutMs = 1000;

int64_t monotonic_ms() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Request fields come from any local process: print them with anything
// unprintable replaced, and never past the field.
std::string printable(const char* field, size_t size) {
    std::string s;
    for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        s += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    return s;
}

struct Peer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
};

void log_refusal(const Peer& peer, const char* reason) {
    fprintf(stderr, "propertyd: refused request from pid %d uid %u: %s\n",
            static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), reason);
}

// Reads up to one request; returns the number of bytes received before
// end of file, an error or the deadline.
size_t read_request(int fd, prop_msg* msg) {
    auto* p = reinterpret_cast<char*>(msg);
    size_t got = 0;
    const int64_t deadline = monotonic_ms() + kRequestTimeoutMs;
    while (got < sizeof(*msg)) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = recv(fd, p + got, sizeof(*msg) - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace

bool handle_connection(int fd, PropArea area) {
    Peer peer;
    ucred cred{};
    socklen_t clen = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
        int err = errno;
        fprintf(stderr, "propertyd: refused request: cannot identify peer: %s\n", strerror(err));
        return false;
    }
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    if (cred.uid != 0 && cred.uid != geteuid()) {
        log_refusal(peer, "user not permitted to set properties");
        return false;
    }

    prop_msg msg;
    memset(&msg, 0, sizeof(msg));
    size_t got = read_request(fd, &msg);
    char reason[128];
    if (got < sizeof(msg)) {
        (void)snprintf(reason, sizeof(reason), "short request (%zu of %zu bytes)", got,
                       sizeof(msg));
        log_refusal(peer, reason);
        return false;
    }
    if (msg.cmd != PROP_MSG_SETPROP) {
        (void)snprintf(reason, sizeof(reason), "unknown cmd %u", static_cast<unsigned>(msg.cmd));
        log_refusal(peer, reason);
        return false;
    }
    if (msg.name[0] == '\0') {
        log_refusal(peer, "empty name");
        return false;
    }
    if (memchr(msg.name, '\0', sizeof(msg.name)) == nullptr) {
        log_refusal(peer, "name not NUL-terminated");
        return false;
    }
    if (memchr(msg.value, '\0', sizeof(msg.value)) == nullptr) {
        log_refusal(peer, "value not NUL-terminated");
        return false;
    }
    std::string name = printable(msg.name, sizeof(msg.name));
    PropSetResult r = area.set(msg.name, msg.value);
    if (r != PropSetResult::kAdded && r != PropSetResult::kUpdated) {
        (void)snprintf(reason, sizeof(reason), "%s: [%s]", to_string(r), name.c_str());
        log_refusal(peer, reason);
        return false;
    }
    fprintf(stderr, "propertyd: %s [%s]: [%s] (pid %d uid %u)\n", to_string(r), name.c_str(),
            printable(msg.value, sizeof(msg.value)).c_str(), static_cast<int>(peer.pid),
            static_cast<unsigned>(peer.uid));
    return true;
}

}  // namespace zvk
