"""One run of the sandbox: the run directory, the helpers, bubblewrap, the end.

Exit status: COMMAND's; 124 when it ran out of time; 125 when the sandbox
could not be made (then COMMAND did not run); 127 when bubblewrap made the
sandbox but could not start COMMAND. A signal to the sandbox (SIGINT,
SIGTERM, SIGHUP) ends COMMAND and the helpers the same way and gives
128 + the signal.
"""

import json
import os
import select
import signal
import sys
import time

from . import options as cli
from . import plan
from . import procs

_DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The camera's writable places and what the run binds in, made in every device root.
_ROOT_DIRS = ("mnt", "home/nvidia", "data", "swap", "usr/local/bin", "usr/local/lib", "run/sim",
              "dev/socket", "etc")
# Mount points inside the device root for what is bound on top of it.
_RUN_MOUNT_POINTS = ("run/sim/bin", "run/sim/records", "run/sim/tools", "run/devsim")

_SAFE_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_")
_NAME_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


class Failure(Exception):
    """The sandbox cannot be made; nothing of COMMAND ran (exit status 125)."""


class Interrupted(BaseException):
    """A signal asked the sandbox to end (exit status 128 + the signal)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.status = 128 + signum


def _write(fd, text):
    try:
        os.write(fd, text.encode(errors="replace"))
    except OSError:
        pass  # nobody reads it any more; the run goes on


def say(text):
    _write(2, "sandbox: %s\n" % text)


def _quote(arg):
    if arg and all(c in _SAFE_CHARS for c in arg):
        return arg
    return "'" + arg.replace("'", "'\\''") + "'"


def _tail(path, lines=5):
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        return
    rest = text.splitlines()[-lines:]
    if rest:
        _write(2, "\n".join(rest) + "\n")


def _seconds(variable, default):
    text = os.environ.get(variable) or default
    try:
        value = float(text)
    except ValueError:
        value = -1
    if value < 0:
        raise Failure("%s needs seconds, not '%s'" % (variable, text))
    return value


def _read_line(fd, timeout):
    """One line from `fd` within `timeout` seconds; what came before end of file or time-out otherwise."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    return data.split(b"\n", 1)[0].decode(errors="replace").strip()


def _status_reports(path):
    """bubblewrap's status reports: one JSON object a line (child-pid, exit-code)."""
    try:
        with open(path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    except OSError:
        return []
    reports = []
    for line in lines:
        try:
            report = json.loads(line)
        except ValueError:
            continue  # cut short: bubblewrap died while writing
        if isinstance(report, dict):
            reports.append(report)
    return reports


def _new_run_dir(runs):
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for _ in range(100):
        name = "".join(_NAME_CHARS[b % len(_NAME_CHARS)] for b in os.urandom(6))
        path = "%s/%s-%s" % (runs, stamp, name)
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            continue
    raise FileExistsError(path)


class Sandbox:
    def __init__(self, o, repo):
        self.o = o
        self.repo = repo
        self.propertyd = None
        self.devsim = None
        self.command = None
        self.run_dir = None
        self.stop_limit = 10.0
        self.path = os.environ.get("PATH") or _DEFAULT_PATH

    # --- the run directory ---------------------------------------------------

    def _copy_tree(self, source, dest, what):
        cp = procs.which("cp", self.path)
        if cp is None or procs.run([cp, "-a", "--", source + "/.", dest + "/"], None) != 0:
            raise Failure(what)

    def make_run_dir(self):
        o = self.o
        if o.run_dir is None:
            runs = os.environ.get("ZVK_RUNS") or "/tmp/zvk-runs"
            try:
                os.makedirs(runs, exist_ok=True)
            except OSError:
                raise Failure("cannot create %s" % runs) from None
            try:
                run_dir = _new_run_dir(runs)
            except OSError:
                raise Failure("cannot create a run directory under %s" % runs) from None
        else:
            try:
                os.makedirs(o.run_dir, exist_ok=True)
            except OSError:
                raise Failure("cannot create run directory '%s'" % o.run_dir) from None
            run_dir = o.run_dir
        return os.path.realpath(run_dir)

    def make_device_root(self, run_dir, build_dir):
        """The device root: the camera's writable places.

        Made fresh unless the caller gave a run directory that already
        holds one (a second run on the same device, e.g. after a simulated
        reboot).
        """
        root = run_dir + "/root"
        try:
            for d in _ROOT_DIRS:
                os.makedirs(root + "/" + d, exist_ok=True)
            os.makedirs(run_dir + "/records", exist_ok=True)
            os.makedirs(run_dir + "/devsim", exist_ok=True)
            with open(run_dir + "/records/calls.log", "ab"):
                pass
        except OSError:
            raise Failure("cannot create the device root in %s" % run_dir) from None
        if not os.path.exists(root + "/etc/fstab"):
            self._copy_tree(self.repo + "/sim/camera", root,
                            "cannot copy the camera's programs into %s" % root)
        if self.o.stage is not None:
            self._copy_tree(self.o.stage, root, "cannot copy stage '%s' into %s" % (self.o.stage, root))
        try:
            for d in _RUN_MOUNT_POINTS:
                os.makedirs(root + "/" + d, exist_ok=True)
        except OSError:
            raise Failure("cannot create mount points in %s/run" % root) from None
        try:
            with open(root + "/run/sim/sandbox", "wb"):
                pass
        except OSError:
            raise Failure("cannot create the sandbox marker") from None
        # Development tools (getprop, setprop) on the PATH, after the camera's own.
        for tool in ("getprop", "setprop"):
            target = "%s/tools/propertyd/%s" % (build_dir, tool)
            if os.access(target, os.X_OK):
                link = "%s/run/sim/tools/%s" % (root, tool)
                try:
                    if os.path.lexists(link):
                        os.unlink(link)
                    os.symlink(target, link)
                except OSError as e:
                    say("cannot link %s: %s" % (link, e.strerror))
        # A camera partition mounted read-only: the device root's copy (made if missing).
        for path in self.o.read_only:
            if not os.path.exists(root + path):
                try:
                    os.makedirs(root + path, exist_ok=True)
                except OSError:
                    raise Failure("cannot create %s%s" % (root, path)) from None

    # --- helpers: property service and simulated hardware ----------------------

    def start_propertyd(self, binary, run_dir, start_limit):
        o = self.o
        root = run_dir + "/root"
        argv = [binary, "--area", root + "/run/.__properties__",
                "--socket", root + "/dev/socket/property_service"]
        if o.props_file is not None:
            argv += ["--props", o.props_file]
        for p in o.props:
            argv += ["--set", p]
        argv += ["--ready-fd", "3"]
        try:
            os.unlink(root + "/dev/socket/property_service")
        except FileNotFoundError:
            pass
        log_path = run_dir + "/propertyd.log"
        ready_r, ready_w = os.pipe()
        null = os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC)
        log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            # Should the sandbox die outright, the daemon goes with it.
            self.propertyd = procs.spawn(argv, [(0, null), (1, log), (2, log), (3, ready_w)],
                                         death_signal=signal.SIGKILL, ignore_interrupt=True)
        finally:
            for fd in (ready_w, null, log):
                os.close(fd)
        # The daemon holds the write end until it is listening; end of file
        # first means it died.
        try:
            line = _read_line(ready_r, start_limit)
        finally:
            os.close(ready_r)
        if line != "ready":
            _tail(log_path)
            raise Failure("propertyd did not become ready (see %s)" % log_path)

    def start_devsim(self, binary, run_dir, start_limit):
        o = self.o
        mount = run_dir + "/devsim-mount"
        try:
            os.makedirs(mount, exist_ok=True)
        except OSError:
            raise Failure("cannot create %s" % mount) from None
        if procs.mounted(mount):
            procs.unmount_lazily(mount)
        argv = [binary, "--profile", o.profile, "--mount", mount, "--out", run_dir + "/devsim"]
        argv += o.devsim_opts
        # Frames go to the sandbox's standard error, the rest of devsim's talk to its log.
        if o.show_frames:
            argv.append("--print-frames=fd:9")
        log_path = run_dir + "/devsim.log"
        null = os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC)
        log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            # SIGTERM when the sandbox dies outright: devsim still unmounts.
            self.devsim = procs.spawn(argv, [(0, null), (1, log), (9, 2), (2, log)],
                                      death_signal=signal.SIGTERM, ignore_interrupt=True)
        finally:
            os.close(null)
            os.close(log)

        def up():
            return (procs.mounted(mount) and os.path.exists(mount + "/i2c-2")
                    and os.path.isdir(mount + "/gpio"))

        deadline = time.monotonic() + start_limit
        while not up():
            # One more look after it is gone: it may have come up and crashed since.
            if not self.devsim.alive():
                if up():
                    break
                deadline = 0
            if time.monotonic() >= deadline:
                _tail(log_path)
                raise Failure("devsim did not come up (see %s)" % log_path)
            # Every run waits for this: look often, it costs a read of the mount table.
            time.sleep(0.02)

    def stop_propertyd(self):
        p = self.propertyd
        if p is None:
            return
        p.kill(signal.SIGTERM)
        if not p.wait(self.stop_limit):
            say("propertyd did not stop, killing it")
            p.kill(signal.SIGKILL)
        p.wait()
        self.propertyd = None

    def stop_devsim(self, run_dir):
        """A crashed or hung devsim must never hang a run: bounded wait, then a
        lazy unmount (which also fails any request still blocked in it) and SIGKILL."""
        d = self.devsim
        if d is None:
            return
        mount = run_dir + "/devsim-mount"
        d.kill(signal.SIGTERM)
        if not d.wait(self.stop_limit):
            say("devsim did not stop, unmounting and killing it")
            procs.unmount_lazily(mount)
            d.kill(signal.SIGKILL)
        d.wait()
        self.devsim = None
        if procs.mounted(mount):
            say("devsim left its mount behind, unmounting it")
            procs.unmount_lazily(mount)

    # --- the command -------------------------------------------------------------

    def run_command(self, bwrap, args, run_dir):
        """Runs COMMAND in the sandbox; the sandbox's exit status."""
        o = self.o
        # bubblewrap reports on this descriptor once COMMAND runs; without
        # that report a failure was the sandbox's, not COMMAND's.
        status_path = run_dir + "/bwrap-status.json"
        argv = ["bwrap", "--json-status-fd", "8"] + args + ["--"] + o.command
        try:
            with open(run_dir + "/bwrap.cmd", "w") as f:
                f.write(" ".join(_quote(a) for a in ["bwrap"] + argv[3:]) + "\n")
            status = os.open(status_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        except OSError as e:
            raise Failure("cannot write to %s: %s" % (run_dir, e.strerror)) from None
        try:
            # Killing bwrap ends the whole PID namespace (--die-with-parent),
            # so nothing COMMAND started survives it.
            self.command = procs.spawn(argv, [(8, status)], death_signal=signal.SIGKILL, program=bwrap)
        finally:
            os.close(status)
        timed_out = not self.command.wait(o.time_limit)
        if timed_out:
            self.command.kill(signal.SIGTERM)
            if not self.command.wait(5):
                self.command.kill(signal.SIGKILL)
                self.command.wait()
        rc = self.command.status
        self.command = None

        reports = _status_reports(status_path)
        started = any("child-pid" in r for r in reports)
        ended = any("exit-code" in r for r in reports)
        if not started:
            say("bwrap could not make the sandbox (exit status %d)" % rc)
            return 125
        if timed_out:
            if not ended:
                say("command killed after %ds" % o.time_limit)
            return 124
        if not ended and rc < 128:
            # bubblewrap made the sandbox but could not start COMMAND (its
            # own execvp message is above); say so the way a shell would.
            return 127
        return rc

    def run(self):
        o = self.o
        start_limit = _seconds("ZVK_SANDBOX_START_LIMIT", "15")
        self.stop_limit = _seconds("ZVK_SANDBOX_STOP_LIMIT", "10")
        cli.check_files(o)
        # Nesting would need FUSE and mounts inside the sandbox; a test that
        # wants a device of its own runs the sandbox from the host.
        if os.path.exists("/run/sim/sandbox") and os.environ.get("ZVK_SANDBOX") == "1":
            raise Failure("already inside a device sandbox")
        bwrap = procs.which("bwrap", self.path)
        if bwrap is None:
            raise Failure("bwrap not found (scripts/setup.sh installs bubblewrap)")
        if os.geteuid() != 0:
            raise Failure("must run as root (bwrap binds and FUSE mounts without a user namespace)")

        build_dir = os.path.realpath(o.build_dir)
        propertyd_bin = build_dir + "/tools/propertyd/propertyd"
        devsim_bin = build_dir + "/tools/devsim/devsim"
        if o.propertyd and not os.access(propertyd_bin, os.X_OK):
            raise Failure("propertyd not built: %s (build first, or --no-propertyd)" % propertyd_bin)
        if o.devsim and not os.access(devsim_bin, os.X_OK):
            raise Failure("devsim not built: %s (build first, or --no-devsim)" % devsim_bin)

        run_dir = self.run_dir = self.make_run_dir()
        self.make_device_root(run_dir, build_dir)
        if o.propertyd:
            self.start_propertyd(propertyd_bin, run_dir, start_limit)
        if o.devsim:
            self.start_devsim(devsim_bin, run_dir, start_limit)

        places = plan.Places(self.repo, os.path.abspath(o.build_dir), run_dir)
        if o.keys is not None:
            o.keys = os.path.abspath(o.keys)
        args = plan.mount_plan(o, places, plan.HostTree())

        rc = self.run_command(bwrap, args, run_dir)
        self.stop_devsim(run_dir)
        self.stop_propertyd()
        if not o.quiet:
            say("run directory: %s" % run_dir)
        return rc

    def cleanup(self):
        """Ends whatever is still running, COMMAND first; safe to call more than once."""
        if self.command is not None:
            self.command.kill(signal.SIGTERM)
            if not self.command.wait(5):
                self.command.kill(signal.SIGKILL)
                self.command.wait()
            self.command = None
        if self.devsim is not None:
            self.stop_devsim(self.run_dir)
        self.stop_propertyd()


_ending = []


def _on_signal(signum, _frame):
    # The first signal ends the run; later ones must not cut its clean-up short.
    if not _ending:
        _ending.append(signum)
        raise Interrupted(signum)


def main(argv, repo):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _on_signal)
    try:
        o = cli.parse_args(argv, repo)
    except cli.UsageError as e:
        if e.show_usage:
            _write(2, cli.USAGE)
        say(str(e))
        return 125
    except Interrupted as e:
        return e.status
    if o.help:
        _write(1, cli.USAGE)
        return 0
    sandbox = Sandbox(o, repo)
    try:
        return sandbox.run()
    except (Failure, cli.UsageError, plan.PlanError) as e:
        say(str(e))
        return 125
    except Interrupted as e:
        return e.status
    finally:
        try:
            sandbox.cleanup()
        except Interrupted:
            pass
        sys.stdout.flush()
