"""The mount plan: what the sandbox shows where, as bubblewrap arguments.

mount_plan() is a pure function of the options, the run's places on the
host and a view of the host's file tree (HostTree here, a made-up tree in
the tests): it starts nothing and changes nothing.

The new root is bubblewrap's own tmpfs. The host's top-level directories
are bound in read-only one by one, so that camera directories the host
lacks (/data, /swap) can be made beside them; symbolic links are recreated
as they are. The root is made read-only at the end.

A mount point must exist before something can be bound there, and the
host's read-only trees can't get new entries. Where one is missing, its
parent is "shadowed": a tmpfs on the parent with the host's entries bound
back in, made read-only again after the binds. All shadows go before all
binds, parents first, so that no tmpfs covers a bind made earlier.
"""

import os
import posixpath

SANDBOX_PATH = "/run/sim/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/run/sim/tools"

# Where the installed public keys are on the camera (--keys).
KEYS_DIR = "/etc/zorvik/update-keys"

# Top-level host directories the sandbox does not show: it has its own
# (/dev, /proc, /tmp), the camera's (/run, /mnt, /home, /data, /swap), or
# none; /sys is bound separately.
_HIDDEN_TOP = frozenset(("dev", "proc", "sys", "tmp", "run", "mnt", "home", "data", "swap", "lost+found"))

# Of those, where a checkout or a build tree may live and is bound back in.
_CHECKOUT_TOP = _HIDDEN_TOP - {"proc", "sys", "lost+found"}

# Directories that take new entries while the sandbox is made: the new root
# (until it is made read-only), the sandbox's /dev, /tmp and /home, and the
# run's own directories bound in writable.
_WRITABLE_DIRS = frozenset(("/", "/dev", "/tmp", "/home", "/mnt", "/data", "/swap", "/run"))

# Below these bubblewrap makes a missing mount point itself: they are
# writable while the sandbox is made (in the run directory for the camera's
# places).
_MAKES_MOUNT_POINTS_BELOW = ("/dev/", "/run/", "/tmp/", "/mnt/", "/home/", "/data/", "/swap/",
                            "/usr/local/bin/", "/usr/local/lib/")

# The programs replaced by the recording stand-ins of sim/bin, and where the
# shell or an absolute path would find the real ones.
STAND_INS = ("reboot", "swapon", "mkswap", "dd")
_PROGRAM_DIRS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")

_MAX_LINKS = 40  # as the kernel's limit on links followed in one lookup


class PlanError(Exception):
    """The sandbox must not be made this way (the message says why)."""


class HostTree:
    """The host's file tree as the plan reads it."""

    def exists(self, path):
        return os.path.exists(path)

    def is_link(self, path):
        return os.path.islink(path)

    def readlink(self, path):
        return os.readlink(path)

    def listdir(self, path):
        return os.listdir(path)


class Places:
    """Where one run's things are on the host: absolute paths."""

    def __init__(self, repo, build_dir, run_dir):
        self.repo = repo  # the checkout, as the sandbox was called
        self.build_dir = build_dir  # as given, not resolved
        self.run_dir = run_dir  # resolved
        self.root = run_dir + "/root"
        self.records = run_dir + "/records"
        self.devsim_mount = run_dir + "/devsim-mount"


def resolve(tree, path):
    """The path with every symbolic link followed (realpath -e), None if it is missing."""
    todo = [p for p in path.split("/") if p]
    done = "/"
    links = 0
    while todo:
        name = todo.pop(0)
        if name == ".":
            continue
        if name == "..":
            done = posixpath.dirname(done)
            continue
        here = posixpath.join(done, name)
        if tree.is_link(here):
            links += 1
            if links > _MAX_LINKS:
                return None
            target = tree.readlink(here)
            if target.startswith("/"):
                done = "/"
            todo[:0] = [p for p in target.split("/") if p]
            continue
        if not tree.exists(here):
            return None
        done = here
    return done


def _is_below(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


class _Planner:
    def __init__(self, tree):
        self.tree = tree
        self.ops = []  # bubblewrap operations in order, each a list of arguments
        self.dests = []  # every place something is bound onto
        self.writable = []  # sources bound writable
        self.shadows = {}  # directory -> "tmpfs" (rebuilt from the host) | "dir" (made)

    def op(self, *args):
        self.ops.append(list(args))

    def bind(self, how, source, dest):
        if how == "--bind":
            self.writable.append(source)
        self.dests.append(dest)
        self.op(how, source, dest)

    def entries_of(self, directory, skip=frozenset()):
        """The host directory's entries, bound in read-only; links recreated as they are."""
        args = []
        for name in sorted(self.tree.listdir(directory)):
            if name in skip:
                continue
            path = posixpath.join(directory, name)
            if self.tree.is_link(path):
                args += ["--symlink", self.tree.readlink(path), path]
            else:
                args += ["--ro-bind", path, path]
        return args

    def plan_shadow(self, directory):
        directory = directory or "/"
        if directory in _WRITABLE_DIRS or directory in self.shadows:
            return
        if self.tree.exists(directory):
            self.shadows[directory] = "tmpfs"
        else:
            self.plan_shadow(posixpath.dirname(directory))
            self.shadows[directory] = "dir"

    def mount_point(self, dest):
        """Makes sure DEST can take a bind mount inside the sandbox."""
        if dest.startswith(_MAKES_MOUNT_POINTS_BELOW):
            return
        if not self.tree.exists(dest):
            self.plan_shadow(posixpath.dirname(dest))

    def emit(self):
        for dest in self.dests:
            self.mount_point(dest)
        args = []
        remount = []
        # Parents sort before their children.
        for directory in sorted(self.shadows):
            if self.shadows[directory] == "tmpfs":
                # An entry something is bound onto is left to bubblewrap to
                # make: a bind onto a recreated link would fail.
                taken = {posixpath.basename(d) for d in self.dests if posixpath.dirname(d) == directory}
                args += ["--tmpfs", directory] + self.entries_of(directory, skip=taken)
                remount += ["--remount-ro", directory]
            else:
                args += ["--dir", directory]
        for op in self.ops:
            args += op
        return args + remount


def _stand_ins(p, repo):
    """Binds the stand-ins over the real programs wherever they are found.

    A bind onto a symbolic link lands on its target (on Debian
    /usr/sbin/reboot is systemctl, which then is the stand-in too);
    bubblewrap wants the resolved path.
    """
    found = []  # (stand-in, path of the real program)
    for prog in STAND_INS:
        paths = [d + "/" + prog for d in _PROGRAM_DIRS if p.tree.exists(d + "/" + prog)]
        if paths:
            found += [(prog, path) for path in paths]
        else:
            p.bind("--ro-bind", repo + "/sim/bin/" + prog, "/usr/sbin/" + prog)
    targets = [resolve(p.tree, path) for _, path in found]
    if None in targets:
        raise PlanError("cannot resolve " + " ".join(path for _, path in found))
    replaced = set()
    for (prog, _), target in zip(found, targets):
        if target not in replaced:
            replaced.add(target)
            p.bind("--ro-bind", repo + "/sim/bin/" + prog, target)


def _checkout(p, places):
    """The checkout and its build tree, read-only at their own paths.

    The sandbox hides the host's /tmp, /home, /run ... behind its own and
    the camera's; a checkout or build tree in one of them is bound back in
    on top, at the path it was called by and at its resolved path.
    """
    shown = []
    for path in (places.repo, places.build_dir):
        real = resolve(p.tree, path)
        if real is None:
            continue
        for dest in (path, real):
            if dest.split("/")[1] not in _CHECKOUT_TOP:
                continue
            if any(_is_below(dest, s) for s in shown):
                continue
            shown.append(dest)
            p.bind("--ro-bind", real, dest)


def _check_writable(p, run_dir):
    """Only the run directory may be writable inside.

    A staged or left-over symbolic link in the device root (say etc/fstab ->
    /etc/fstab) would otherwise bind the host's own file in writable:
    bubblewrap follows it.
    """
    resolved = [resolve(p.tree, source) for source in p.writable]
    if None in resolved:
        raise PlanError("a place to bind is missing in %s" % run_dir)
    for source, real in zip(p.writable, resolved):
        if not real.startswith(run_dir + "/"):
            raise PlanError("%s leads out of the run directory (to %s); refusing to bind it writable"
                            % (source, real))


def mount_plan(o, places, tree):
    """bubblewrap's arguments (up to the command) for options `o` on the host `tree`.

    Raises PlanError for a sandbox that must not be made.
    """
    p = _Planner(tree)
    root = places.root
    args = ["--unshare-pid", "--die-with-parent", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"]
    args += p.entries_of("/", skip=_HIDDEN_TOP)
    args += ["--ro-bind", "/sys", "/sys", "--dir", "/home"]

    # The camera's writable places.
    if o.mnt_size is not None:
        # A staging area that fills up: tmpfs enforces the size, the run keeps nothing of it.
        p.op("--size", str(o.mnt_size), "--tmpfs", "/mnt")
    else:
        p.bind("--bind", root + "/mnt", "/mnt")
    p.bind("--bind", root + "/home/nvidia", "/home/nvidia")
    p.bind("--bind", root + "/data", "/data")
    p.bind("--bind", root + "/swap", "/swap")
    p.bind("--bind", root + "/usr/local/bin", "/usr/local/bin")
    p.bind("--bind", root + "/usr/local/lib", "/usr/local/lib")
    p.bind("--bind", root + "/run", "/run")
    p.bind("--bind", root + "/dev/socket", "/dev/socket")
    p.bind("--bind", root + "/etc/fstab", "/etc/fstab")
    p.bind("--bind", places.records, "/run/sim/records")
    # A camera partition mounted read-only: the device root's copy, bound on top.
    for path in o.read_only:
        p.bind("--ro-bind", root + path, path)
    p.bind("--ro-bind", places.repo + "/sim/bin", "/run/sim/bin")
    p.bind("--ro-bind", root + "/run/sim/sandbox", "/run/sim/sandbox")

    _stand_ins(p, places.repo)

    if o.devsim:
        for bus in (0, 2, 7):
            p.bind("--bind", "%s/i2c-%d" % (places.devsim_mount, bus), "/dev/i2c-%d" % bus)
        p.bind("--bind", places.devsim_mount + "/gpio", "/sys/class/gpio")
        p.bind("--bind", places.devsim_mount, "/run/devsim")

    if o.keys is not None:
        p.bind("--ro-bind", o.keys, KEYS_DIR)

    _checkout(p, places)
    _check_writable(p, places.run_dir)

    args += p.emit()
    args += ["--remount-ro", "/"]
    args += ["--setenv", "ZVK_SANDBOX", "1", "--setenv", "PATH", SANDBOX_PATH]
    return args
