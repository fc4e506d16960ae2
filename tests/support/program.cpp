#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "files.h"

extern char** environ;

namespace zvk::test {

namespace {

// Descriptors a program can be handed, standard streams included; fixed so
// that the child's plan fits arrays sized before fork().
constexpr size_t kMaxFds = 16;

// An owned descriptor of the parent's side.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() { Close(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    void Close() {
        if (fd >= 0) (void)close(fd);
        fd = -1;
    }
};

std::string OsError(const std::string& what) {
    int iErr = errno;
    return what + ": " + strerror(iErr);
}

// argv[0] as execve() needs it: a name without a slash through PATH.
std::string ProgramPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* pPath = getenv("PATH");
    std::string path = pPath != nullptr ? pPath : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;  // execve fails and the child exits 127
}

// The child's side, from fork() to exec(): system calls only, on data
// prepared by the parent.
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp,
                            const int* targets, const int* sources, size_t count,
                            bool stderr_to_stdout, const char* working_dir, bool die_with_parent,
                            pid_t parent, int open_max) {
    if (die_with_parent) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    }
    sigset_t none;
    (void)sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);

    // Move every source above every target first, so that placing one
    // descriptor never closes the source of another.
    int above = 3;
    for (size_t i = 0; i < count; ++i) {
        if (targets[i] >= above) above = targets[i] + 1;
    }
    int moved[kMaxFds];
    for (size_t i = 0; i < count; ++i) {
        moved[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, above);
        if (moved[i] < 0) _exit(126);
    }
    // dup2 leaves the copy without close-on-exec; the moved ones keep it.
    for (size_t i = 0; i < count; ++i) {
        if (dup2(moved[i], targets[i]) != targets[i]) _exit(126);
    }
    if (stderr_to_stdout && dup2(STDOUT_FILENO, STDERR_FILENO) != STDERR_FILENO) _exit(126);
    // Nothing else of ours reaches the program, whatever a test left open
    // without close-on-exec.
    for (int fd = 3; fd < above; ++fd) {
        bool handed_over = false;
        for (size_t i = 0; i < count; ++i) handed_over = handed_over || targets[i] == fd;
        if (!handed_over) (void)close(fd);
    }
    if (syscall(SYS_close_range, above, ~0U, 0) != 0) {
        for (int fd = above; fd < open_max; ++fd) (void)close(fd);
    }
    if (working_dir != nullptr && chdir(working_dir) != 0) _exit(126);
    execve(path, argv, envp);
    _exit(127);
}

}  // namespace

Process::~Process() {
    if (pid_ > 0 && status_ == -1) {
        (void)kill(pid_, SIGKILL);
        (void)Wait();
    }
}

bool Process::Start(const std::vector<std::string>& args, const ProgramOptions& options,
                    std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    if (pid_ > 0 && status_ == -1) return fail("a program is running already");
    if (args.empty()) return fail("no program");
    pid_ = -1;
    status_ = -1;

    // Everything the child uses is made here, before fork().
    const std::string path = ProgramPath(args[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        bool replaced = false;
        for (const auto& [key, value] : options.env) {
            replaced =
                replaced || (strncmp(*e, key.c_str(), key.size()) == 0 && (*e)[key.size()] == '=');
        }
        if (!replaced) env_strings.emplace_back(*e);
    }
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    OwnedFd in, out, err;
    if (!options.stdin_path.empty()) {
        in.fd = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) return fail(OsError("open " + options.stdin_path));
    }
    if (!options.stdout_path.empty()) {
        out.fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out.fd < 0) return fail(OsError("open " + options.stdout_path));
    }
    if (!options.stderr_path.empty()) {
        err.fd = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err.fd < 0) return fail(OsError("open " + options.stderr_path));
    }
    int targets[kMaxFds];
    int sources[kMaxFds];
    size_t count = 0;
    auto hand_over = [&](int target, int source) {
        if (count == kMaxFds) return false;
        targets[count] = target;
        sources[count] = source;
        ++count;
        return true;
    };
    if (in.fd >= 0) (void)hand_over(STDIN_FILENO, in.fd);
    if (out.fd >= 0) (void)hand_over(STDOUT_FILENO, out.fd);
    if (err.fd >= 0) (void)hand_over(STDERR_FILENO, err.fd);
    for (const auto& [target, source] : options.fds) {
        if (!hand_over(target, source)) return fail("more than 16 descriptors to hand over");
    }

    const pid_t parent = getpid();
    const long max = sysconf(_SC_OPEN_MAX);
    const int open_max = max > 0 && max < 65536 ? static_cast<int>(max) : 65536;
    fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = fork();
    if (pid < 0) return fail(OsError("fork"));
    if (pid == 0) {
        ExecChild(path.c_str(), argv.data(), envp.data(), targets, sources, count,
                  options.stderr_to_stdout,
                  options.working_dir.empty() ? nullptr : options.working_dir.c_str(),
                  options.die_with_parent, parent, open_max);
    }
    pid_ = pid;
    return true;
}

bool Process::Reap(int flags) {
    if (pid_ <= 0) return true;
    if (status_ != -1) return true;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, flags);
        if (r == pid_) {
            status_ = status;
            return true;
        }
        if (r == 0) return false;
        if (errno != EINTR) {
            status_ = -1;
            pid_ = -1;  // not ours to wait for any more
            return true;
        }
    }
}

bool Process::Running() { return pid_ > 0 && !Reap(WNOHANG); }

void Process::Signal(int sig) {
    if (pid_ > 0 && status_ == -1) (void)kill(pid_, sig);
}

int Process::Wait() {
    (void)Reap(0);
    return status_;
}

bool Process::WaitFor(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
        if (!Running()) return true;
        usleep(20 * 1000);
    }
    return !Running();
}

int Process::Stop(int sig, double grace_seconds) {
    Signal(sig);
    if (!WaitFor(grace_seconds)) Signal(SIGKILL);
    return Wait();
}

bool ProgramResult::Exited() const { return wait_status != -1 && WIFEXITED(wait_status); }

int ProgramResult::ExitCode() const { return Exited() ? WEXITSTATUS(wait_status) : -1; }

int ProgramResult::Signal() const {
    return wait_status != -1 && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

std::string ProgramResult::Describe() const {
    std::string head;
    if (!error.empty()) {
        head = "not started: " + error;
    } else if (Exited()) {
        head = "exit " + std::to_string(ExitCode());
    } else {
        head = "killed by signal " + std::to_string(Signal());
    }
    return head + "\nstdout:\n" + out + "stderr:\n" + err;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
    ProgramResult result;
    ProgramOptions o = options;
    // Input from a file: no pipe to fill while the program is busy writing.
    std::unique_ptr<TempDir> input_dir;
    if (!o.input.empty()) {
        input_dir = std::make_unique<TempDir>("zvk-input");
        o.stdin_path = input_dir->Path("stdin");
        if (!WriteFile(o.stdin_path, o.input)) {
            result.error = "cannot write the input to " + o.stdin_path;
            return result;
        }
    }
    // Output not sent to a file comes back through a pipe each.
    OwnedFd out_r, out_w, err_r, err_w;
    auto pipe_for = [&](OwnedFd* r, OwnedFd* w, int target) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        r->fd = p[0];
        w->fd = p[1];
        o.fds.emplace_back(target, p[1]);
        return true;
    };
    if (o.stdout_path.empty() && !pipe_for(&out_r, &out_w, STDOUT_FILENO)) {
        result.error = OsError("pipe");
        return result;
    }
    if (o.stderr_path.empty() && !o.stderr_to_stdout && !pipe_for(&err_r, &err_w, STDERR_FILENO)) {
        result.error = OsError("pipe");
        return result;
    }
    Process p;
    if (!p.Start(argv, o, &result.error)) return result;
    out_w.Close();
    err_w.Close();

    // Both pipes at once: a program that fills one while we wait on the
    // other would never end.
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char buf[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;  // the OwnedFd closes it
                continue;
            }
            sinks[i]->append(buf, static_cast<size_t>(n));
        }
    }
    result.wait_status = p.Wait();
    return result;
}

}  // namespace zvk::test
