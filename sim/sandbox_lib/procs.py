"""Child processes and mounts, with the few OS calls the sandbox needs.

The sandbox starts every child itself (fork, descriptors, exec) rather than
through subprocess: each child needs descriptors at fixed numbers (a ready
descriptor, devsim's frame output) and a parent-death signal, and every
module imported costs each run its start-up time.
"""

import ctypes
import fcntl
import os
import select
import signal
import time

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

# Signals that stay as a child found them unless reset: Python ignores
# SIGPIPE and SIGXFSZ for itself.
_RESET_SIGNALS = (signal.SIGPIPE, signal.SIGXFSZ)


def _exec_child(program, argv, fds, death_signal, parent, ignore_interrupt):
    """In the forked child: descriptors in place, signals, then exec. Never returns."""
    try:
        # Copies above any target first, so that no target clobbers a source.
        copies = [(target, fcntl.fcntl(source, fcntl.F_DUPFD_CLOEXEC, 64)) for target, source in fds]
        for target, copy in copies:
            os.dup2(copy, target)  # inheritable: the only descriptors the program gets
        for sig in _RESET_SIGNALS:
            signal.signal(sig, signal.SIG_DFL)
        # Helpers leave a terminal's ^C to the sandbox, which stops them in order.
        interrupt = signal.SIG_IGN if ignore_interrupt else signal.SIG_DFL
        signal.signal(signal.SIGINT, interrupt)
        signal.signal(signal.SIGQUIT, interrupt)
        if death_signal:
            _libc.prctl(_PR_SET_PDEATHSIG, int(death_signal), 0, 0, 0)
            # The sandbox may have died before the line above.
            if os.getppid() != parent:
                os.kill(os.getpid(), death_signal)
        os.execv(program, argv)
    except BaseException as e:  # noqa: B036 - nothing of the parent may run on in the child
        try:
            os.write(2, ("sandbox: cannot run %s: %s\n" % (program, e)).encode(errors="replace"))
        finally:
            os._exit(127)


def spawn(argv, fds=(), death_signal=None, ignore_interrupt=False, program=None):
    """Starts `program` (default argv[0], a path) with `fds` [(number in the child, descriptor here)].

    Descriptors 0-2 not given are shared with the sandbox; no other
    descriptor of the sandbox reaches the child (Python opens them all
    close-on-exec). `death_signal` is sent to the child when the sandbox
    dies, even by SIGKILL.
    """
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        _exec_child(program or argv[0], argv, list(fds), death_signal, parent, ignore_interrupt)
    return Child(pid, argv[0])


class Child:
    """A process this sandbox started, waited for without polling where the kernel allows."""

    def __init__(self, pid, name):
        self.pid = pid
        self.name = name
        self.status = None  # as a shell reports it: exit code, 128 + signal
        try:
            self._pidfd = os.pidfd_open(pid)
        except (AttributeError, OSError):
            self._pidfd = None

    def poll(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                code = os.waitstatus_to_exitcode(status)
                self.status = code if code >= 0 else 128 - code
                if self._pidfd is not None:
                    os.close(self._pidfd)
                    self._pidfd = None
        return self.status

    def alive(self):
        return self.poll() is None

    def wait(self, timeout=None):
        """Waits up to `timeout` seconds (None: for ever); True once the child has ended."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            if self._pidfd is not None:
                select.select([self._pidfd], [], [], left)
            else:
                time.sleep(0.1 if left is None else min(0.1, left))
        return True

    def kill(self, sig):
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass


def run(argv, timeout):
    """Runs argv to its end, killed after `timeout` seconds; its status (None if killed)."""
    child = spawn(argv)
    if child.wait(timeout):
        return child.status
    child.kill(signal.SIGKILL)
    child.wait()
    return None


def which(name, path):
    """The program NAME as the PATH `path` finds it, or None."""
    for directory in path.split(":"):
        candidate = os.path.join(directory or ".", name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def _mountinfo_path(path):
    # /proc/self/mountinfo escapes blank, tab, newline and backslash in octal.
    for ch in ("\\", " ", "\t", "\n"):
        path = path.replace(ch, "\\%03o" % ord(ch))
    return path


def mounted(path):
    """True when something is mounted on `path`; reads the mount table, never touches the mount."""
    want = _mountinfo_path(path)
    with open("/proc/self/mountinfo", "rb") as f:
        table = f.read().decode(errors="replace")
    for line in table.splitlines():
        fields = line.split(" ", 5)
        if len(fields) > 4 and fields[4] == want:
            return True
    return False


def unmount_lazily(path):
    """Detaches a mount even from a hung FUSE server (fusermount3 -uz, else umount -l)."""
    for argv in (["fusermount3", "-uz", "--", path], ["umount", "-l", "--", path]):
        program = which(argv[0], os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"))
        if program is not None and run([program] + argv[1:], 5) == 0:
            return True
    return False
