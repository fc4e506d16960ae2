#include "forkUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/log_wrapper.h"
#include "util/unique_fd.h"

#define TAG "forkUtil"

pthread_mutex_t fd_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Exit code of a child whose exec failed, as the shell's "command not
// found". Never 0 or 1: callers count those as the tool's success.
constexpr int kExecFailedExitCode = 127;

// Output buffer; one byte stays free for the terminating NUL.
constexpr size_t kReadBufferSize = 4096;

// With no status pointer, the result for a child that did not exit.
constexpr int kNotExitedResult = -10;

// A terminal turns every "\n" into "\r\n" on output; the log should get the
// bytes the program wrote.
void keep_output_unchanged(int fd) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) return;
    tio.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    (void)tcsetattr(fd, TCSANOW, &tio);
}

// Opens the child side of the pseudo-terminal whose parent side is ptmx.
// O_NOCTTY: the service may have no controlling terminal, and this one must
// not become it. Close-on-exec: the program gets its copy through dup2(),
// which clears the flag, and no other child should inherit it.
int open_child_side(int ptmx, UniqueFd& childFd) {
    char child_devname[64] = {0};
    if (grantpt(ptmx) != 0 || unlockpt(ptmx) != 0 ||
        ptsname_r(ptmx, child_devname, sizeof(child_devname)) != 0) {
        ZLOG(6, TAG, "Problem with /dev/ptmx");
        return -1;
    }
    int fd = open(child_devname, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        ZLOG(6, TAG, "Cannot open child_ptty");
        return -1;
    }
    childFd.reset(fd);
    keep_output_unchanged(fd);
    return 0;
}

// Makes fd the program's descriptor target. A service started with its
// standard descriptors closed gets the terminal on 1 or 2 itself; dup2()
// onto the same number would leave it close-on-exec, so clear the flag.
void attach_output(int fd, int target) {
    if (fd == target)
        (void)fcntl(fd, F_SETFD, 0);
    else
        (void)dup2(fd, target);
}

void log_child_end(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0)
            ZLOG(3, TAG, "child terminated by exit(%d)", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        ZLOG(3, TAG, "child terminated by signal %d", WTERMSIG(status));
    } else if (WIFSTOPPED(status)) {
        ZLOG(3, TAG, "child stoped by signal %d", WSTOPSIG(status));
    }
}

// Reads one chunk and logs it. Returns false once nothing more can come:
// end of file, or EIO, which a pseudo-terminal's parent side reports when
// its child side has no writer left and everything written is read.
bool read_and_log_chunk(int fd) {
    char buffer[kReadBufferSize];
    ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    if (n < 0) {
        int err = errno;
        return err == EINTR || err == EAGAIN;
    }
    if (n == 0) return false;
    buffer[n] = '\0';
    if (buffer[n - 1] == '\n') buffer[n - 1] = '\0';
    ZLOG(3, TAG, "[%s: %d] Parent Read data: %s", __FILE__, __LINE__, buffer);
    return true;
}

}  // namespace

void child(int /*argc*/, const char* const argv[]) {
    // execvp() takes char* const[] for C's sake; it does not modify them.
    execvp(argv[0], const_cast<char* const*>(argv));
    int err = errno;
    ZLOG(6, TAG, "executing %s failed: %s\n", argv[0], strerror(err));
    _exit(kExecFailedExitCode);
}

int parent(const char* /*tag*/, int parent_read, pid_t pid, int* chld_sts) {
    struct pollfd pfd;
    pfd.fd = parent_read;
    pfd.events = POLLIN;

    // Read until the child side has no writer left and is drained: the last
    // lines a tool prints before it exits are the ones that say why.
    for (;;) {
        pfd.revents = 0;
        if (poll(&pfd, 1, -1) < 0) {
            int err = errno;
            if (err == EINTR) continue;
            ZLOG(6, TAG, "poll failed");
            return -1;
        }
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!read_and_log_chunk(parent_read)) break;
    }

    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
        int err = errno;
        ZLOG(6, TAG, "waitpid failed with %s\n", strerror(err));
        return err;
    }

    int result = 0;
    if (chld_sts != nullptr)
        *chld_sts = status;
    else
        result = WIFEXITED(status) ? WEXITSTATUS(status) : kNotExitedResult;
    log_child_end(status);
    return result;
}

int forkExecvpExt(int argc, const char* const argv[], int* status, bool bIgnorIntQuit) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        ZLOG(6, TAG, "forkExecvpExt: no program given");
        return -1;
    }
    // Built here rather than in the child: after fork() a child of a
    // threaded process must not allocate.
    std::vector<const char*> args(argv, argv + argc);
    args.push_back(nullptr);

    int lockErr = pthread_mutex_lock(&fd_mutex);
    if (lockErr != 0) {
        ZLOG(6, TAG, "failed to lock signal_fd mutex");
        return lockErr;
    }

    int result = -1;
    {
        UniqueFd parentFd(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
        UniqueFd childFd;
        if (parentFd.get() < 0) {
            ZLOG(6, TAG, "Cannot create parent ptty");
        } else if (open_child_side(parentFd.get(), childFd) == 0) {
            // Blocked from before fork() until the child is reaped, so a
            // terminal's ^C cannot hit this process between the two.
            sigset_t blockset, oldset;
            sigemptyset(&blockset);
            sigaddset(&blockset, SIGINT);
            sigaddset(&blockset, SIGQUIT);
            (void)pthread_sigmask(SIG_BLOCK, &blockset, &oldset);

            pid_t pid = fork();
            if (pid < 0) {
                childFd.reset();
                ZLOG(6, TAG, "Failed to fork");
            } else if (pid == 0) {
                (void)pthread_mutex_unlock(&fd_mutex);
                (void)pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
                (void)close(parentFd.get());
                attach_output(childFd.get(), STDOUT_FILENO);
                attach_output(childFd.get(), STDERR_FILENO);
                if (childFd.get() > STDERR_FILENO) (void)close(childFd.get());
                child(argc, args.data());
            } else {
                // Our copy of the child side must go, or the hang-up that
                // ends the wait would never come.
                childFd.reset();
                struct sigaction intact, quitact;
                if (bIgnorIntQuit) {
                    struct sigaction ignore;
                    memset(&ignore, 0, sizeof(ignore));
                    ignore.sa_handler = SIG_IGN;
                    sigemptyset(&ignore.sa_mask);
                    (void)sigaction(SIGINT, &ignore, &intact);
                    (void)sigaction(SIGQUIT, &ignore, &quitact);
                }
                result = parent(argv[0], parentFd.get(), pid, status);
                if (bIgnorIntQuit) {
                    (void)sigaction(SIGINT, &intact, nullptr);
                    (void)sigaction(SIGQUIT, &quitact, nullptr);
                }
            }
            (void)pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
        }
    }
    (void)pthread_mutex_unlock(&fd_mutex);
    return result;
}
