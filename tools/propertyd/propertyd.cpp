// propertyd: the property service for development and the simulated
// camera. Creates the property area file, then applies change requests
// from its socket, one 128-byte request per connection. Single-threaded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "prop_area_writer.h"
#include "system_properties.h"
#include "util/unique_fd.h"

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

void handle_connection(int fd, zvk::PropArea area) {
    Peer peer;
    ucred cred{};
    socklen_t clen = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
        int err = errno;
        fprintf(stderr, "propertyd: refused request: cannot identify peer: %s\n", strerror(err));
        return;
    }
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    if (cred.uid != 0 && cred.uid != geteuid()) {
        log_refusal(peer, "user not permitted to set properties");
        return;
    }

    prop_msg msg;
    memset(&msg, 0, sizeof(msg));
    size_t got = read_request(fd, &msg);
    char reason[128];
    if (got < sizeof(msg)) {
        (void)snprintf(reason, sizeof(reason), "short request (%zu of %zu bytes)", got,
                       sizeof(msg));
        log_refusal(peer, reason);
        return;
    }
    if (msg.cmd != PROP_MSG_SETPROP) {
        (void)snprintf(reason, sizeof(reason), "unknown cmd %u", static_cast<unsigned>(msg.cmd));
        log_refusal(peer, reason);
        return;
    }
    if (msg.name[0] == '\0') {
        log_refusal(peer, "empty name");
        return;
    }
    if (memchr(msg.name, '\0', sizeof(msg.name)) == nullptr) {
        log_refusal(peer, "name not NUL-terminated");
        return;
    }
    if (memchr(msg.value, '\0', sizeof(msg.value)) == nullptr) {
        log_refusal(peer, "value not NUL-terminated");
        return;
    }
    std::string name = printable(msg.name, sizeof(msg.name));
    zvk::PropSetResult r = area.set(msg.name, msg.value);
    if (r != zvk::PropSetResult::kAdded && r != zvk::PropSetResult::kUpdated) {
        (void)snprintf(reason, sizeof(reason), "%s: [%s]", zvk::to_string(r), name.c_str());
        log_refusal(peer, reason);
        return;
    }
    fprintf(stderr, "propertyd: %s [%s]: [%s] (pid %d uid %u)\n", zvk::to_string(r), name.c_str(),
            printable(msg.value, sizeof(msg.value)).c_str(), static_cast<int>(peer.pid),
            static_cast<unsigned>(peer.uid));
}

bool listen_on(const std::string& path, UniqueFd* out) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "propertyd: socket path too long: %s\n", path.c_str());
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // A socket left by an earlier run is replaced; anything else at the
    // path is not ours to remove.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "propertyd: %s exists and is not a socket\n", path.c_str());
            return false;
        }
        (void)unlink(path.c_str());
    }

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        int err = errno;
        fprintf(stderr, "propertyd: socket: %s\n", strerror(err));
        return false;
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        fprintf(stderr, "propertyd: cannot bind %s: %s\n", path.c_str(), strerror(err));
        return false;
    }
    // Anyone may connect; who may set is decided per request.
    (void)chmod(path.c_str(), 0666);
    if (listen(fd.get(), 16) != 0) {
        int err = errno;
        fprintf(stderr, "propertyd: cannot listen on %s: %s\n", path.c_str(), strerror(err));
        (void)unlink(path.c_str());
        return false;
    }
    out->reset(fd.release());
    return true;
}

bool write_pidfile(const std::string& path) {
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr) {
        int err = errno;
        fprintf(stderr, "propertyd: cannot write %s: %s\n", tmp.c_str(), strerror(err));
        return false;
    }
    bool ok = fprintf(f, "%d\n", static_cast<int>(getpid())) > 0;
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        fprintf(stderr, "propertyd: cannot write %s: %s\n", path.c_str(), strerror(err));
        (void)unlink(tmp.c_str());
        return false;
    }
    return true;
}

void signal_ready(int fd) {
    static const char kReady[] = "ready\n";
    ssize_t n;
    do {
        n = write(fd, kReady, sizeof(kReady) - 1);
    } while (n < 0 && errno == EINTR);
    (void)close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Development property service: keeps the property area and applies change requests."};
    std::string propsFile;
    std::vector<std::string> sets;
    std::string areaPath = PROP_FILENAME;
    std::string socketPath = PROP_SERVICE_NAME;
    int readyFd = -1;
    std::string pidfile;
    app.add_option("--props", propsFile, "key=value file with the initial properties")
        ->check(CLI::ExistingFile);
    app.add_option("--set", sets, "one more property KEY=VALUE (repeatable, wins over --props)");
    app.add_option("--area", areaPath, "property area file")->capture_default_str();
    app.add_option("--socket", socketPath, "socket for change requests")->capture_default_str();
    app.add_option("--ready-fd", readyFd, "write \"ready\\n\" to this descriptor once serving")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--pidfile", pidfile, "write the daemon's pid here once serving");
    CLI11_PARSE(app, argc, argv);

    zvk::PropList props;
    std::string error;
    if (!propsFile.empty() && !zvk::prop_file_parse(propsFile, &props, &error)) {
        fprintf(stderr, "propertyd: %s\n", error.c_str());
        return 2;
    }
    for (const std::string& kv : sets) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
            fprintf(stderr, "propertyd: --set expects KEY=VALUE: %s\n", kv.c_str());
            return 2;
        }
        props.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }

    // Signals arrive through a descriptor, so the loop never stops in the
    // middle of changing the area.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        int err = errno;
        fprintf(stderr, "propertyd: sigprocmask: %s\n", strerror(err));
        return 1;
    }
    UniqueFd sigFd(signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (sigFd.get() < 0) {
        int err = errno;
        fprintf(stderr, "propertyd: signalfd: %s\n", strerror(err));
        return 1;
    }
    (void)signal(SIGPIPE, SIG_IGN);

    zvk::PropAreaFile area;
    if (!area.create(areaPath, props, &error)) {
        fprintf(stderr, "propertyd: %s\n", error.c_str());
        return 2;
    }
    UniqueFd listenFd;
    if (!listen_on(socketPath, &listenFd)) return 1;
    if (!pidfile.empty() && !write_pidfile(pidfile)) {
        (void)unlink(socketPath.c_str());
        return 1;
    }
    fprintf(stderr, "propertyd: serving %u properties in %s on %s\n", area.area().count(),
            areaPath.c_str(), socketPath.c_str());
    if (readyFd >= 0) signal_ready(readyFd);

    for (;;) {
        pollfd pfds[2] = {{listenFd.get(), POLLIN, 0}, {sigFd.get(), POLLIN, 0}};
        int r = poll(pfds, 2, -1);
        if (r < 0) {
            int err = errno;
            if (err == EINTR) continue;
            fprintf(stderr, "propertyd: poll: %s\n", strerror(err));
            break;
        }
        if (pfds[1].revents != 0) {
            signalfd_siginfo si{};
            (void)!read(sigFd.get(), &si, sizeof(si));
            fprintf(stderr, "propertyd: stopping on signal %u\n", si.ssi_signo);
            break;
        }
        if (pfds[0].revents & POLLIN) {
            UniqueFd conn(accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.get() < 0) {
                int err = errno;
                if (err != EINTR && err != EAGAIN && err != ECONNABORTED) {
                    fprintf(stderr, "propertyd: accept: %s\n", strerror(err));
                }
                continue;
            }
            handle_connection(conn.get(), area.area());
        }
    }
    (void)unlink(socketPath.c_str());
    if (!pidfile.empty()) (void)unlink(pidfile.c_str());
    return 0;
}
