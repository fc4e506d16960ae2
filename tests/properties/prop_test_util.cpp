#include "prop_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "files.h"

namespace zvk::proptest {

namespace {

// Bounds every wait on another process so that a broken service fails
// the test instead of hanging it; never part of what is checked.
constexpr int kGiveUpMs = 10000;

std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

}  // namespace

std::string ChildResult::Describe() const {
    std::ostringstream os;
    os << (exited ? "exited with " : "killed by signal ") << code << ", stdout:\n" << out;
    return os.str();
}

ChildResult RunChild(const std::function<int()>& fn) {
    ChildResult r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        r.out = "pipe failed";
        return r;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        (void)dup2(p[1], STDOUT_FILENO);
        (void)close(p[0]);
        (void)close(p[1]);
        int code = fn();
        fflush(stdout);
        _exit(code);
    }
    (void)close(p[1]);
    if (pid < 0) {
        (void)close(p[0]);
        r.out = "fork failed";
        return r;
    }
    r.out = ReadAll(p[0]);
    (void)close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return r;
}

std::string ReadArea(const std::string& path) { return zvk::test::ReadFileOr(path); }

prop_msg MakeMsg(const std::string& name, const std::string& value, uint32_t cmd) {
    prop_msg m;
    memset(&m, 0, sizeof(m));
    m.cmd = cmd;
    memcpy(m.name, name.data(), std::min(name.size(), sizeof(m.name)));
    memcpy(m.value, value.data(), std::min(value.size(), sizeof(m.value)));
    return m;
}

bool SendAndWaitClose(const std::string& socketPath, const void* bytes, size_t len) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        (void)close(fd);
        return false;
    }
    // A service that refuses without reading may close first; then the
    // send fails or the close arrives as a reset. Either way it is closed.
    if (len > 0) (void)send(fd, bytes, len, MSG_NOSIGNAL);
    (void)shutdown(fd, SHUT_WR);
    pollfd pfd{fd, POLLIN, 0};
    bool ok = poll(&pfd, 1, kGiveUpMs) == 1;
    char c;
    ssize_t n = ok ? recv(fd, &c, 1, 0) : -1;
    ok = n == 0 || (n < 0 && errno == ECONNRESET);
    (void)close(fd);
    return ok;
}

Propertyd::~Propertyd() { (void)Stop(); }

bool Propertyd::Start(const std::vector<std::string>& args, const std::string& logPath) {
    mLogPath = logPath;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<std::string> full = {PROPERTYD_BIN};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"--ready-fd", "3"});
    zvk::test::ProgramOptions o;
    o.stderr_path = logPath;
    o.fds = {{3, p[1]}};
    const bool started = mProcess.Start(full, o);
    (void)close(p[1]);
    std::string line = started ? ReadAll(p[0]) : std::string();
    (void)close(p[0]);
    if (line != "ready\n") {
        (void)mProcess.Stop(SIGKILL, kGiveUpMs / 1000.0);
        return false;
    }
    return true;
}

int Propertyd::Stop() {
    if (!mProcess.Running()) return mProcess.status();
    return mProcess.Stop(SIGTERM, kGiveUpMs / 1000.0);
}

std::string Propertyd::Log() const { return zvk::test::ReadFileOr(mLogPath); }

}  // namespace zvk::proptest
