// power_cut: runs a command under ptrace and cuts the power of the whole
// device sandbox at a well-defined point of it: when the N-th event that
// matches a kill point comes, every process in the sandbox gets SIGKILL in
// one kill(-1) call while the process that met the point is held at it.
// Run only inside the device sandbox (it refuses elsewhere), as the
// sandbox's command, in front of the service.
//
//   power_cut --report FILE --at SPEC --nth N -- COMMAND [ARGS...]
//   power_cut --report FILE --count SPEC [--count SPEC]... -- COMMAND [ARGS...]
//
// SPEC: blank-separated KEY=VALUE fields.
//   exec=PROG        the start of program PROG (basename of the executed
//                    path): held after the exec, before its first
//                    instruction
//   calls=A,B,...    entry to one of these system calls (not carried out)
//   prog=PROG        only calls made by a process running PROG (a process
//                    forked but not yet exec'd runs its parent's program)
//   path=TEXT        only events whose path contains TEXT: the path
//                    argument(s) of a call, the file behind a descriptor
//                    argument, or the command line of an exec
//   under=PREFIX     only calls whose path starts with PREFIX
//
// --at: at the N-th match, the report gets "cut N SPEC" and one line
// describing the event, every other process of the PID namespace is killed,
// and power_cut exits 86 once all of them are gone. Should the command end
// first, the report gets "not reached SEEN SPEC" and power_cut exits with
// the command's status. --count: nothing is cut; the report gets one line
// "count N SPEC" per SPEC, then one line per matching event, and power_cut
// exits with the command's status.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCutExit = 86;
constexpr int kUsageExit = 2;

// How a system call names the file it works on.
enum class Arg {
    kNone,
    kPath0,      // path in argument 0
    kPath0And1,  // paths in arguments 0 and 1
    kPath1,      // path in argument 1
    kAt01,       // directory descriptor 0, path 1
    kAt01And23,  // directory descriptor 0, path 1; descriptor 2, path 3
    kAt12,       // directory descriptor 1, path 2 (symlinkat)
    kFd0,        // descriptor in argument 0
    kFd2,        // descriptor in argument 2 (copy_file_range's output)
};

struct SyscallInfo {
    const char* name;
    long nr;
    Arg arg;
};

// Each only where the architecture has it (arm64 has no open, rename, ...).
#define ZVK_SYSCALL(name, arg) \
    { #name, SYS_##name, Arg::arg }
const SyscallInfo kSyscalls[] = {
#ifdef SYS_open
    ZVK_SYSCALL(open, kPath0),
#endif
#ifdef SYS_creat
    ZVK_SYSCALL(creat, kPath0),
#endif
#ifdef SYS_rename
    ZVK_SYSCALL(rename, kPath0And1),
#endif
#ifdef SYS_link
    ZVK_SYSCALL(link, kPath0And1),
#endif
#ifdef SYS_unlink
    ZVK_SYSCALL(unlink, kPath0),
#endif
#ifdef SYS_rmdir
    ZVK_SYSCALL(rmdir, kPath0),
#endif
#ifdef SYS_mkdir
    ZVK_SYSCALL(mkdir, kPath0),
#endif
#ifdef SYS_chmod
    ZVK_SYSCALL(chmod, kPath0),
#endif
#ifdef SYS_chown
    ZVK_SYSCALL(chown, kPath0),
#endif
#ifdef SYS_stat
    ZVK_SYSCALL(stat, kPath0),
#endif
#ifdef SYS_lstat
    ZVK_SYSCALL(lstat, kPath0),
#endif
#ifdef SYS_access
    ZVK_SYSCALL(access, kPath0),
#endif
#ifdef SYS_symlink
    ZVK_SYSCALL(symlink, kPath1),
#endif
#ifdef SYS_openat
    ZVK_SYSCALL(openat, kAt01),
#endif
#ifdef SYS_renameat
    ZVK_SYSCALL(renameat, kAt01And23),
#endif
#ifdef SYS_renameat2
    ZVK_SYSCALL(renameat2, kAt01And23),
#endif
#ifdef SYS_linkat
    ZVK_SYSCALL(linkat, kAt01And23),
#endif
#ifdef SYS_unlinkat
    ZVK_SYSCALL(unlinkat, kAt01),
#endif
#ifdef SYS_mkdirat
    ZVK_SYSCALL(mkdirat, kAt01),
#endif
#ifdef SYS_fchmodat
    ZVK_SYSCALL(fchmodat, kAt01),
#endif
#ifdef SYS_fchownat
    ZVK_SYSCALL(fchownat, kAt01),
#endif
#ifdef SYS_utimensat
    ZVK_SYSCALL(utimensat, kAt01),
#endif
#ifdef SYS_newfstatat
    ZVK_SYSCALL(newfstatat, kAt01),
#endif
#ifdef SYS_statx
    ZVK_SYSCALL(statx, kAt01),
#endif
#ifdef SYS_faccessat
    ZVK_SYSCALL(faccessat, kAt01),
#endif
#ifdef SYS_symlinkat
    ZVK_SYSCALL(symlinkat, kAt12),
#endif
#ifdef SYS_truncate
    ZVK_SYSCALL(truncate, kPath0),
#endif
#ifdef SYS_execve
    ZVK_SYSCALL(execve, kPath0),
#endif
#ifdef SYS_execveat
    ZVK_SYSCALL(execveat, kAt01),
#endif
#ifdef SYS_write
    ZVK_SYSCALL(write, kFd0),
#endif
#ifdef SYS_writev
    ZVK_SYSCALL(writev, kFd0),
#endif
#ifdef SYS_pwrite64
    ZVK_SYSCALL(pwrite64, kFd0),
#endif
#ifdef SYS_pwritev
    ZVK_SYSCALL(pwritev, kFd0),
#endif
#ifdef SYS_read
    ZVK_SYSCALL(read, kFd0),
#endif
#ifdef SYS_close
    ZVK_SYSCALL(close, kFd0),
#endif
#ifdef SYS_fsync
    ZVK_SYSCALL(fsync, kFd0),
#endif
#ifdef SYS_fdatasync
    ZVK_SYSCALL(fdatasync, kFd0),
#endif
#ifdef SYS_syncfs
    ZVK_SYSCALL(syncfs, kFd0),
#endif
#ifdef SYS_ftruncate
    ZVK_SYSCALL(ftruncate, kFd0),
#endif
#ifdef SYS_fchmod
    ZVK_SYSCALL(fchmod, kFd0),
#endif
#ifdef SYS_fchown
    ZVK_SYSCALL(fchown, kFd0),
#endif
#ifdef SYS_fsetxattr
    ZVK_SYSCALL(fsetxattr, kFd0),
#endif
#ifdef SYS_ioctl
    ZVK_SYSCALL(ioctl, kFd0),
#endif
#ifdef SYS_sendfile
    ZVK_SYSCALL(sendfile, kFd0),
#endif
#ifdef SYS_copy_file_range
    ZVK_SYSCALL(copy_file_range, kFd2),
#endif
#ifdef SYS_sync
    ZVK_SYSCALL(sync, kNone),
#endif
};
#undef ZVK_SYSCALL

const SyscallInfo* syscall_named(const std::string& name) {
    for (const auto& s : kSyscalls)
        if (name == s.name) return &s;
    return nullptr;
}

const SyscallInfo* syscall_numbered(long nr) {
    for (const auto& s : kSyscalls)
        if (nr == s.nr) return &s;
    return nullptr;
}

struct Spec {
    std::string text;
    std::string exec;      // program whose start matches
    std::set<long> calls;  // system calls that match
    std::string prog;
    std::string path;
    std::string under;
    long seen = 0;

    bool takes(const std::string& p) const {
        return p.find(path) != std::string::npos && p.compare(0, under.size(), under) == 0;
    }
};

bool parse_spec(const std::string& text, Spec* spec, std::string* err) {
    spec->text = text;
    std::istringstream in(text);
    for (std::string field; in >> field;) {
        const size_t eq = field.find('=');
        if (eq == std::string::npos || eq + 1 == field.size()) {
            *err = "field '" + field + "' is not KEY=VALUE";
            return false;
        }
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "exec") {
            spec->exec = value;
        } else if (key == "prog") {
            spec->prog = value;
        } else if (key == "path") {
            spec->path = value;
        } else if (key == "under") {
            spec->under = value;
        } else if (key == "calls") {
            std::istringstream names(value);
            for (std::string name; std::getline(names, name, ',');) {
                const SyscallInfo* s = syscall_named(name);
                if (s == nullptr) {
                    *err = "unknown system call '" + name + "'";
                    return false;
                }
                spec->calls.insert(s->nr);
            }
        } else {
            *err = "unknown field '" + key + "'";
            return false;
        }
    }
    if (spec->exec.empty() == spec->calls.empty()) {
        *err = "give exactly one of exec= and calls=";
        return false;
    }
    if (!spec->exec.empty() && (!spec->under.empty() || !spec->prog.empty())) {
        *err = "exec= takes path= only";
        return false;
    }
    return true;
}

std::string basename_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A NUL-terminated string of the stopped tracee, at most 4 KiB.
std::string read_string(pid_t pid, unsigned long addr) {
    std::string out;
    if (addr == 0) return out;
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    while (out.size() < 4096) {
        char buf[4096];
        const size_t want = page - (addr % page);  // never cross into an unmapped page
        iovec local{buf, want > sizeof(buf) ? sizeof(buf) : want};
        iovec remote{reinterpret_cast<void*>(addr), local.iov_len};
        const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        const void* nul = memchr(buf, '\0', static_cast<size_t>(n));
        if (nul != nullptr) {
            out.append(buf, static_cast<const char*>(nul) - buf);
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        addr += static_cast<unsigned long>(n);
    }
    return out;
}

std::string link_of(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string fd_path(pid_t pid, long fd) {
    return link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// The path a *at() call names; relative ones joined to their directory.
std::string at_path(pid_t pid, long dirfd, unsigned long addr) {
    const std::string rel = read_string(pid, addr);
    if (!rel.empty() && rel[0] == '/') return rel;
    const std::string dir = static_cast<int>(dirfd) == AT_FDCWD
                                ? link_of("/proc/" + std::to_string(pid) + "/cwd")
                                : fd_path(pid, dirfd);
    return rel.empty() ? dir : dir + "/" + rel;
}

std::vector<std::string> paths_of(pid_t pid, const SyscallInfo& s, const uint64_t* a) {
    switch (s.arg) {
        case Arg::kNone:
            return {};
        case Arg::kPath0:
            return {at_path(pid, AT_FDCWD, a[0])};
        case Arg::kPath1:
            return {at_path(pid, AT_FDCWD, a[1])};
        case Arg::kPath0And1:
            return {at_path(pid, AT_FDCWD, a[0]), at_path(pid, AT_FDCWD, a[1])};
        case Arg::kAt01:
            return {at_path(pid, static_cast<long>(a[0]), a[1])};
        case Arg::kAt01And23:
            return {at_path(pid, static_cast<long>(a[0]), a[1]),
                    at_path(pid, static_cast<long>(a[2]), a[3])};
        case Arg::kAt12:
            return {at_path(pid, static_cast<long>(a[1]), a[2])};
        case Arg::kFd0:
            return {fd_path(pid, static_cast<long>(a[0]))};
        case Arg::kFd2:
            return {fd_path(pid, static_cast<long>(a[2]))};
    }
    return {};
}

// execve's argument vector, joined by blanks (at most 64 arguments).
std::string command_line(pid_t pid, unsigned long argv_addr) {
    std::string line;
    for (int i = 0; i < 64 && argv_addr != 0; ++i) {
        unsigned long ptr = 0;
        iovec local{&ptr, sizeof(ptr)};
        iovec remote{reinterpret_cast<void*>(argv_addr + i * sizeof(ptr)), sizeof(ptr)};
        if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof(ptr) || ptr == 0) break;
        if (i) line += ' ';
        line += read_string(pid, ptr);
    }
    return line;
}

struct Proc {
    std::string prog;
    std::string pending_exec;  // path and command line of the last execve entered
    std::string pending_cmdline;
    bool started = false;  // its first stop (auto-attached children) was seen
};

class Tracer {
public:
    Tracer(std::vector<Spec> specs, long nth, bool cut, std::string report)
        : mSpecs(std::move(specs)), mNth(nth), mCut(cut), mReportPath(std::move(report)) {
        for (const auto& s : mSpecs) mCalls.insert(s.calls.begin(), s.calls.end());
    }

    int run(char** argv);

private:
    void on_syscall(pid_t pid);
    void on_exec(pid_t pid);
    void matched(Spec& spec, pid_t pid, const std::string& what, const std::string& path);
    [[noreturn]] void cut(const Spec& spec, const std::string& event);
    void write_report(const std::string& text);

    std::vector<Spec> mSpecs;
    long mNth;
    bool mCut;
    std::string mReportPath;
    std::set<long> mCalls;
    std::map<pid_t, Proc> mProcs;
    std::string mEvents;  // count mode: one line per matching event
    bool mWarned = false;
};

void Tracer::write_report(const std::string& text) {
    FILE* f = fopen(mReportPath.c_str(), "we");
    if (f == nullptr) {
        int err = errno;
        fprintf(stderr, "power_cut: cannot write %s: %s\n", mReportPath.c_str(), strerror(err));
        return;
    }
    (void)fputs(text.c_str(), f);
    (void)fclose(f);
}

void Tracer::cut(const Spec& spec, const std::string& event) {
    write_report("cut " + std::to_string(mNth) + " " + spec.text + "\n" + event + "\n");
    // Every process of the namespace but this one and its init, at once;
    // the one that met the point is still held there.
    (void)kill(-1, SIGKILL);
    int status;
    while (waitpid(-1, &status, __WALL) > 0 || errno == EINTR) {
    }
    _exit(kCutExit);
}

void Tracer::matched(Spec& spec, pid_t pid, const std::string& what, const std::string& path) {
    ++spec.seen;
    const std::string event =
        "pid " + std::to_string(pid) + " prog " + mProcs[pid].prog + " " + what + " " + path;
    if (mCut) {
        if (spec.seen == mNth) cut(spec, event);
    } else {
        mEvents += std::to_string(&spec - mSpecs.data()) + " " + std::to_string(spec.seen) + " " +
                   event + "\n";
    }
}

void Tracer::on_syscall(pid_t pid) {
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0) {
        if (!mWarned) {
            int err = errno;
            fprintf(stderr, "power_cut: PTRACE_GET_SYSCALL_INFO (Linux 5.3 and later): %s\n",
                    strerror(err));
            mWarned = true;
        }
        return;
    }
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return;
    const long nr = static_cast<long>(info.entry.nr);
    Proc& proc = mProcs[pid];
    if (nr == SYS_execve || nr == SYS_execveat) {
        const uint64_t* a = info.entry.args;
        proc.pending_exec = nr == SYS_execve ? at_path(pid, AT_FDCWD, a[0])
                                             : at_path(pid, static_cast<long>(a[0]), a[1]);
        proc.pending_cmdline = command_line(pid, nr == SYS_execve ? a[1] : a[2]);
    }
    if (!mCalls.count(nr)) return;
    const SyscallInfo* s = syscall_numbered(nr);
    if (s == nullptr) return;
    const std::vector<std::string> paths = paths_of(pid, *s, info.entry.args);
    for (Spec& spec : mSpecs) {
        if (!spec.calls.count(nr)) continue;
        if (!spec.prog.empty() && spec.prog != proc.prog) continue;
        std::string hit = paths.empty() ? std::string() : paths.front();
        if (!spec.path.empty() || !spec.under.empty()) {
            bool found = false;
            for (const auto& p : paths) {
                if (spec.takes(p)) {
                    hit = p;
                    found = true;
                }
            }
            if (!found) continue;
        }
        matched(spec, pid, s->name, hit);
    }
}

void Tracer::on_exec(pid_t pid) {
    Proc& proc = mProcs[pid];
    proc.prog = basename_of(proc.pending_exec);
    for (Spec& spec : mSpecs) {
        if (spec.exec.empty() || spec.exec != proc.prog) continue;
        if (!spec.takes(proc.pending_cmdline)) continue;
        matched(spec, pid, "exec", proc.pending_cmdline);
    }
}

int Tracer::run(char** argv) {
    const pid_t child = fork();
    if (child < 0) {
        perror("power_cut: fork");
        return 1;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        (void)raise(SIGSTOP);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        fprintf(stderr, "power_cut: the command did not stop for tracing\n");
        return 1;
    }
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) {
        perror("power_cut: PTRACE_SETOPTIONS");
        return 1;
    }
    mProcs[child].prog = "power_cut";
    mProcs[child].started = true;
    (void)ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

    int child_status = 0;
    for (;;) {
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: every tracee is gone
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == child) child_status = status;
            mProcs.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        int inject = 0;
        if (!mProcs.count(pid)) {
            // A new child may stop before its parent reports the fork: it
            // runs its parent's program.
            std::string ppid;
            FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
            if (f != nullptr) {
                char buf[256];
                while (fgets(buf, sizeof(buf), f))
                    if (strncmp(buf, "PPid:", 5) == 0) ppid = buf + 5;
                (void)fclose(f);
            }
            const pid_t parent = static_cast<pid_t>(atoi(ppid.c_str()));
            mProcs[pid].prog = mProcs.count(parent) ? mProcs[parent].prog : "?";
        }
        if (sig == (SIGTRAP | 0x80)) {
            on_syscall(pid);
        } else if (sig == SIGTRAP && event != 0) {
            if (event == PTRACE_EVENT_EXEC) {
                on_exec(pid);
            } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                       event == PTRACE_EVENT_CLONE) {
                unsigned long msg = 0;
                // The child may have stopped, run and even exec'd before
                // its parent's event is read: then it is known already, and
                // its own program (set by its exec) must stay.
                if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg) == 0) {
                    const pid_t born = static_cast<pid_t>(msg);
                    if (!mProcs.count(born)) mProcs[born].prog = mProcs[pid].prog;
                }
            }
        } else if (sig == SIGSTOP && !mProcs[pid].started) {
            mProcs[pid].started = true;  // the stop every auto-attached child starts with
        } else {
            inject = sig;
        }
        (void)ptrace(PTRACE_SYSCALL, pid, nullptr, inject);
    }

    std::string report;
    for (const Spec& spec : mSpecs) {
        report +=
            (mCut ? "not reached " : "count ") + std::to_string(spec.seen) + " " + spec.text + "\n";
    }
    write_report(report + mEvents);
    if (WIFEXITED(child_status)) return WEXITSTATUS(child_status);
    return 128 + WTERMSIG(child_status);
}

int usage(const char* why) {
    fprintf(stderr,
            "power_cut: %s\nusage: power_cut --report FILE (--at SPEC --nth N | --count SPEC...) "
            "-- COMMAND [ARGS...]\n",
            why);
    return kUsageExit;
}

}  // namespace

int main(int argc, char** argv) {
    std::string report;
    std::vector<std::string> at, count;
    long nth = 0;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (i + 1 >= argc) return usage(("missing value for " + a).c_str());
        if (a == "--report") {
            report = argv[++i];
        } else if (a == "--at") {
            at.push_back(argv[++i]);
        } else if (a == "--count") {
            count.push_back(argv[++i]);
        } else if (a == "--nth") {
            nth = atol(argv[++i]);
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (i + 1 >= argc) return usage("no command");
    if (report.empty()) return usage("no --report");
    if (at.size() + (count.empty() ? 0 : 1) != 1 || (at.size() == 1 && nth < 1))
        return usage("give one --at SPEC with --nth N >= 1, or --count SPECs");
    // kill(-1) in the wrong place would end everything the user owns: only
    // where the sandbox's marker and variable are, and the init of this PID
    // namespace is bubblewrap's.
    const char* env = getenv("ZVK_SANDBOX");
    FILE* init = fopen("/proc/1/comm", "re");
    char init_name[32] = "";
    if (init != nullptr) {
        if (fgets(init_name, sizeof(init_name), init) == nullptr) init_name[0] = '\0';
        (void)fclose(init);
    }
    if (env == nullptr || strcmp(env, "1") != 0 || access("/run/sim/sandbox", F_OK) != 0 ||
        strcmp(init_name, "bwrap\n") != 0 || getpid() == 1) {
        fprintf(stderr, "power_cut: refusing to run outside the device sandbox\n");
        return kUsageExit;
    }
    std::vector<Spec> specs;
    for (const std::string& text : at.empty() ? count : at) {
        Spec spec;
        std::string err;
        if (!parse_spec(text, &spec, &err)) return usage((text + ": " + err).c_str());
        specs.push_back(spec);
    }
    Tracer tracer(std::move(specs), nth, !at.empty(), report);
    return tracer.run(argv + i + 1);
}
