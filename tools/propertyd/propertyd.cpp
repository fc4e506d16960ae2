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
#include <string>

#include "prop_area_writer.h"
#include "request_handler.h"
#include "system_properties.h"
#include "util/unique_fd.h"

namespace {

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
            (void)zvk::handle_connection(conn.get(), area.area());
        }
    }
    (void)unlink(socketPath.c_str());
    if (!pidfile.empty()) (void)unlink(pidfile.c_str());
    return 0;
}
