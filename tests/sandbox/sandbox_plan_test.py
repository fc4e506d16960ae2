"""The sandbox's mount plan on made-up hosts, without root and without bubblewrap.

The plan's arguments are played through a small model of what bubblewrap
does with them (SandboxView): every mount point must be makeable where the
plan puts it, and the tests then ask what a path inside shows: which host
file, whether the sandbox's own, whether writable.
"""

import os
import posixpath
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from sandbox_lib import options, plan  # noqa: E402

REPO = "/work/zvk"
RUN = "/tmp/zvk-runs/20250101-000000-abcdef"


class FakeTree:
    """A host file tree for one test: path -> "dir" | "file" | "->target"."""

    def __init__(self, spec):
        self.nodes = {"/": "dir"}
        for path, kind in spec.items():
            self.add(path, kind)

    def add(self, path, kind):
        parent = posixpath.dirname(path)
        if parent not in self.nodes:
            self.add(parent, "dir")
        self.nodes[path] = kind

    def remove(self, path):
        for p in [p for p in self.nodes if p == path or p.startswith(path + "/")]:
            del self.nodes[p]

    def real(self, path, depth=0):
        """The path with its links followed, None if missing (its own walk, not plan.resolve)."""
        if depth > 40:
            return None
        cur = "/"
        for name in path.split("/"):
            if name in ("", "."):
                continue
            if name == "..":
                cur = posixpath.dirname(cur)
                continue
            nxt = posixpath.join(cur, name)
            kind = self.nodes.get(nxt)
            if kind is None:
                return None
            if kind.startswith("->"):
                target = kind[2:]
                cur = self.real(target if target.startswith("/") else posixpath.join(cur, target), depth + 1)
                if cur is None:
                    return None
            else:
                cur = nxt
        return cur

    def _entry(self, path):
        parent = self.real(posixpath.dirname(path))
        return None if parent is None else self.nodes.get(posixpath.join(parent, posixpath.basename(path)))

    # What the plan may ask.
    def exists(self, path):
        return self.real(path) is not None

    def is_link(self, path):
        return (self._entry(path) or "").startswith("->")

    def readlink(self, path):
        return self._entry(path)[2:]

    def listdir(self, path):
        here = self.real(path)
        return [posixpath.basename(p) for p in self.nodes if p != "/" and posixpath.dirname(p) == here]


def debian_host(changes=None):
    """A Debian 12 host with merged /usr, the checkout in /work and a fresh run in /tmp.

    `changes` maps paths to a kind, or to None to remove them.
    """
    spec = {
        "/bin": "->usr/bin", "/sbin": "->usr/sbin", "/lib": "->usr/lib", "/lib64": "->usr/lib64",
        "/usr/bin/sh": "->dash", "/usr/bin/dash": "file", "/usr/bin/dd": "file",
        "/usr/bin/systemctl": "file", "/usr/sbin/reboot": "->../bin/systemctl",
        "/usr/sbin/swapon": "file", "/usr/sbin/mkswap": "file", "/usr/sbin/useradd": "file",
        "/usr/lib/libc.so.6": "file", "/usr/lib64/ld.so": "file",
        "/usr/local/bin": "dir", "/usr/local/lib": "dir",
        "/etc/passwd": "file", "/etc/fstab": "file", "/etc/resolv.conf": "->../run/resolv.conf",
        "/sys/class/net/lo": "dir", "/proc": "dir", "/dev/null": "file", "/run/resolv.conf": "file",
        "/tmp/host-file": "file", "/home/alice/notes": "file", "/mnt/usb": "dir", "/root/.profile": "file",
        "/srv": "dir", "/var/log": "dir", "/opt": "dir", "/lost+found": "dir",
        # The checkout and its build.
        REPO + "/sim/bin/reboot": "file", REPO + "/sim/bin/swapon": "file",
        REPO + "/sim/bin/mkswap": "file", REPO + "/sim/bin/dd": "file",
        REPO + "/build/tools/propertyd/propertyd": "file",
        # The run directory as the sandbox makes it before planning.
        RUN + "/root/mnt": "dir", RUN + "/root/home/nvidia": "dir", RUN + "/root/data": "dir",
        RUN + "/root/swap": "dir", RUN + "/root/usr/local/bin/fstab": "file",
        RUN + "/root/usr/local/lib": "dir", RUN + "/root/run/sim/sandbox": "file",
        RUN + "/root/run/sim/bin": "dir", RUN + "/root/run/sim/tools": "dir",
        RUN + "/root/run/devsim": "dir", RUN + "/root/dev/socket": "dir",
        RUN + "/root/etc/fstab": "file", RUN + "/records/calls.log": "file",
        RUN + "/devsim-mount/i2c-0": "file", RUN + "/devsim-mount/i2c-2": "file",
        RUN + "/devsim-mount/i2c-7": "file", RUN + "/devsim-mount/gpio": "dir",
    }
    tree = FakeTree(spec)
    for path, kind in (changes or {}).items():
        tree.remove(path)
        if kind is not None:
            tree.add(path, kind)
    return tree


def opts(*argv):
    return options.parse_args(list(argv) + ["--", "/bin/true"], REPO)


def make_plan(tree, o=None, repo=REPO, build_dir=None, run_dir=RUN):
    o = o or opts()
    places = plan.Places(repo, build_dir or repo + "/build", run_dir)
    return plan.mount_plan(o, places, tree)


class ModelError(AssertionError):
    """bubblewrap would fail on these arguments."""


class Mount:
    def __init__(self, dest, kind, source=None, ro=False):
        self.dest = dest
        self.kind = kind  # "tmpfs" (also the new root), "dev", "proc", "bind"
        self.source = source  # host path of a bind, links followed
        self.ro = ro
        self.made = {}  # path inside -> "dir" | "file" | "->target", made on this mount


class Seen:
    """What a path inside shows: where it comes from and whether it can be written."""

    def __init__(self, kind, where, ro):
        self.kind = kind  # "host" or the sandbox's own mount kind
        self.where = where  # host path, or the sandbox mount's path
        self.ro = ro

    def __repr__(self):
        return "Seen(%s, %s, %s)" % (self.kind, self.where, "ro" if self.ro else "rw")


def _below(path, top):
    return top == "/" or path == top or path.startswith(top + "/")


class SandboxView:
    """bubblewrap's set-up played through, as far as the plan's arguments go.

    Raises ModelError where bubblewrap would fail: a source missing, a mount
    point it cannot make (read-only place, or a host directory outside the
    run's), a bind onto a path with a symbolic link in it.
    """

    def __init__(self, args, tree, run_dir=RUN):
        self.tree = tree
        self.run_dir = run_dir
        self.mounts = [Mount("/", "tmpfs")]
        self.env = {}
        self._play(list(args))

    def _top(self, path):
        for m in reversed(self.mounts):
            if _below(path, m.dest):
                return m
        raise AssertionError(path)

    def _host_node(self, host):
        parent = self.tree.real(posixpath.dirname(host))
        if parent is None:
            return None
        return self.tree.nodes.get(posixpath.join(parent, posixpath.basename(host)))

    def _node(self, path):
        m = self._top(path)
        if path in m.made:
            return m.made[path]
        if m.kind == "bind":
            rest = path[len(m.dest):]
            return self._host_node(m.source + rest) if rest else self.tree.nodes[m.source]
        return "dir" if path == m.dest else None

    def resolve(self, path, follow_last=True):
        todo = [p for p in path.split("/") if p]
        done = "/"
        hops = 0
        while todo:
            name = todo.pop(0)
            if name == "..":
                done = posixpath.dirname(done)
                continue
            here = posixpath.join(done, name)
            node = self._node(here)
            if node is None:
                return None
            if node.startswith("->") and (todo or follow_last):
                hops += 1
                if hops > 40:
                    return None
                target = node[2:]
                if target.startswith("/"):
                    done = "/"
                todo[:0] = [p for p in target.split("/") if p]
                continue
            done = here
        return done

    def _make(self, path, kind):
        m = self._top(path)
        if m.ro or m.kind == "proc":
            raise ModelError("cannot make %s: %s is read-only" % (path, m.dest))
        if m.kind == "bind" and not _below(m.source, self.run_dir):
            raise ModelError("making %s would change the host's %s" % (path, m.source))
        m.made[path] = kind

    def _mkdirs(self, path):
        done = "/"
        for name in [p for p in path.split("/") if p]:
            here = self.resolve(posixpath.join(done, name))
            if here is None:
                here = posixpath.join(done, name)
                self._make(here, "dir")
            done = here
        return done

    def _mount_point(self, dest, kind):
        parent = self._mkdirs(posixpath.dirname(dest))
        if parent != posixpath.dirname(dest):
            raise ModelError("%s lies behind a symbolic link (to %s)" % (dest, parent))
        node = self._node(dest)
        if node is None:
            self._make(dest, kind)
        elif node.startswith("->"):
            raise ModelError("mount onto the symbolic link %s" % dest)

    def _play(self, args):
        while args:
            op = args.pop(0)
            if op in ("--unshare-pid", "--die-with-parent"):
                continue
            if op == "--size":
                args.pop(0)
            elif op in ("--tmpfs", "--dev", "--proc"):
                dest = args.pop(0)
                self._mount_point(dest, "dir")
                m = Mount(dest, op[2:])
                if op == "--dev":
                    m.made = {dest + "/null": "file", dest + "/shm": "dir", dest + "/pts": "dir"}
                self.mounts.append(m)
            elif op == "--dir":
                self._mkdirs(args.pop(0))
            elif op == "--symlink":
                target, dest = args.pop(0), args.pop(0)
                self._mkdirs(posixpath.dirname(dest))
                if self._node(dest) is not None:
                    raise ModelError("%s exists already" % dest)
                self._make(dest, "->" + target)
            elif op in ("--bind", "--ro-bind"):
                source, dest = args.pop(0), args.pop(0)
                real = self.tree.real(source)
                if real is None:
                    raise ModelError("no such source %s" % source)
                self._mount_point(dest, "dir" if self.tree.nodes[real] == "dir" else "file")
                self.mounts.append(Mount(dest, "bind", real, ro=op == "--ro-bind"))
            elif op == "--remount-ro":
                dest = args.pop(0)
                m = self._top(dest)
                if m.dest != dest:
                    raise ModelError("nothing mounted on %s to remount" % dest)
                m.ro = True
            elif op == "--setenv":
                key = args.pop(0)
                self.env[key] = args.pop(0)
            else:
                raise ModelError("unknown bubblewrap option %s" % op)

    def seen(self, path):
        """What `path` inside shows, None if nothing."""
        real = self.resolve(path)
        if real is None:
            return None
        m = self._top(real)
        if m.kind == "bind":
            return Seen("host", m.source + real[len(m.dest):], m.ro)
        return Seen(m.kind, m.dest, m.ro)


def view(tree, o=None, **kw):
    return SandboxView(make_plan(tree, o, **kw), tree, kw.get("run_dir", RUN))


class PlanTestCase(unittest.TestCase):
    def assertHost(self, v, inside, host, ro=True):
        seen = v.seen(inside)
        self.assertIsNotNone(seen, "%s is not there inside" % inside)
        self.assertEqual((seen.kind, seen.where, seen.ro), ("host", host, ro), inside)

    def assertOwn(self, v, inside, kind="tmpfs"):
        seen = v.seen(inside)
        self.assertIsNotNone(seen, "%s is not there inside" % inside)
        self.assertEqual(seen.kind, kind, "%s: %r" % (inside, seen))


class TheCamerasPlaces(PlanTestCase):
    def test_camera_places_are_the_runs_and_writable_whatever_the_host_has(self):
        hosts = {
            "without /data and /swap": debian_host(),
            "with /data and /swap": debian_host({"/data/x": "file", "/swap": "dir"}),
            "without /mnt, /usr/local": debian_host({"/mnt": None, "/usr/local": None}),
            "without /etc/fstab": debian_host({"/etc/fstab": None}),
        }
        places = {
            "/mnt": "/root/mnt", "/home/nvidia": "/root/home/nvidia", "/data": "/root/data",
            "/swap": "/root/swap", "/usr/local/bin": "/root/usr/local/bin",
            "/usr/local/lib": "/root/usr/local/lib", "/run": "/root/run",
            "/dev/socket": "/root/dev/socket", "/etc/fstab": "/root/etc/fstab",
            "/run/sim/records": "/records",
        }
        for name, tree in hosts.items():
            v = view(tree)
            for inside, in_run in places.items():
                with self.subTest(host=name, path=inside):
                    self.assertHost(v, inside, RUN + in_run, ro=False)
            with self.subTest(host=name, path="rest of the host"):
                self.assertHost(v, "/etc/passwd", "/etc/passwd")
                self.assertHost(v, "/usr/bin/dash", "/usr/bin/dash")
                self.assertHost(v, "/sys/class/net/lo", "/sys/class/net/lo")
                self.assertTrue(v.seen("/").ro, "the root stays writable")

    def test_what_the_sandbox_keeps_to_itself(self):
        v = view(debian_host())
        self.assertOwn(v, "/tmp")
        self.assertIsNone(v.seen("/tmp/host-file"))
        self.assertIsNone(v.seen("/home/alice"))
        self.assertIsNone(v.seen("/mnt/usb"))
        self.assertIsNone(v.seen("/lost+found"))
        self.assertOwn(v, "/dev/null", "dev")
        self.assertOwn(v, "/proc", "proc")
        self.assertHost(v, "/run/sim/sandbox", RUN + "/root/run/sim/sandbox")
        self.assertHost(v, "/run/sim/bin/dd", REPO + "/sim/bin/dd")
        self.assertEqual(v.env, {"ZVK_SANDBOX": "1", "PATH": plan.SANDBOX_PATH})

    def test_mnt_size_makes_mnt_an_empty_tmpfs(self):
        args = make_plan(debian_host(), opts("--mnt-size", "65536"))
        self.assertIn(["--size", "65536", "--tmpfs", "/mnt"],
                      [args[i:i + 4] for i in range(len(args))])
        self.assertOwn(SandboxView(args, debian_host()), "/mnt")

    def test_simulated_hardware_where_the_product_looks(self):
        with_devsim = view(debian_host())
        for inside, node in (("/dev/i2c-0", "i2c-0"), ("/dev/i2c-2", "i2c-2"), ("/dev/i2c-7", "i2c-7"),
                             ("/sys/class/gpio", "gpio"), ("/run/devsim/gpio", "gpio")):
            with self.subTest(path=inside):
                self.assertHost(with_devsim, inside, RUN + "/devsim-mount/" + node, ro=False)
        # /sys/class has no gpio on this host: rebuilt around it, the rest still the host's.
        self.assertHost(with_devsim, "/sys/class/net/lo", "/sys/class/net/lo")
        self.assertTrue(with_devsim.seen("/sys/class").ro)
        without = view(debian_host(), opts("--no-devsim"))
        self.assertIsNone(without.seen("/dev/i2c-2"))
        self.assertIsNone(without.seen("/sys/class/gpio"))


class HostLinks(PlanTestCase):
    def test_top_level_links_are_recreated_as_links(self):
        args = make_plan(debian_host())
        for target, link in (("usr/bin", "/bin"), ("usr/sbin", "/sbin"), ("usr/lib", "/lib")):
            with self.subTest(link=link):
                self.assertIn(["--symlink", target, link], [args[i:i + 3] for i in range(len(args))])
        v = SandboxView(args, debian_host())
        self.assertHost(v, "/bin/sh", "/usr/bin/dash")
        self.assertIsNone(v.seen("/etc/resolv.conf"), "a link into /run leads to the camera's /run")

    def test_stand_ins_replace_the_real_programs_on_every_path(self):
        hosts = {
            "merged /usr, reboot a link to systemctl": debian_host(),
            "split /usr": debian_host({"/bin": "dir", "/sbin": "dir", "/sbin/reboot": "->/usr/sbin/reboot", "/bin/dd": "file"}),
            "mkswap missing": debian_host({"/usr/sbin/mkswap": None}),
            "no /usr/sbin at all": debian_host({"/usr/sbin": None, "/sbin": None}),
        }
        calls = {
            "/usr/sbin/reboot": "reboot", "/sbin/reboot": "reboot", "/usr/bin/dd": "dd", "/bin/dd": "dd",
            "/usr/sbin/swapon": "swapon", "/usr/sbin/mkswap": "mkswap",
        }
        for name, tree in hosts.items():
            v = view(tree)
            for inside, stand_in in calls.items():
                if inside.startswith("/sbin") and not tree.exists("/sbin"):
                    continue
                with self.subTest(host=name, path=inside):
                    self.assertHost(v, inside, REPO + "/sim/bin/" + stand_in)
        # The real program behind the link is replaced, and what else shares it.
        v = view(debian_host())
        self.assertHost(v, "/usr/bin/systemctl", REPO + "/sim/bin/reboot")
        # A directory rebuilt for a missing program keeps the host's other entries.
        v = view(debian_host({"/usr/sbin/mkswap": None}))
        self.assertHost(v, "/usr/sbin/useradd", "/usr/sbin/useradd")
        self.assertTrue(v.seen("/usr/sbin").ro)

    def test_a_program_link_that_leads_nowhere_gives_way_to_the_stand_in(self):
        v = view(debian_host({"/usr/sbin/reboot": "->../bin/gone"}))
        self.assertHost(v, "/usr/sbin/reboot", REPO + "/sim/bin/reboot")
        self.assertHost(v, "/sbin/reboot", REPO + "/sim/bin/reboot")
        self.assertHost(v, "/usr/sbin/useradd", "/usr/sbin/useradd")


class Refusals(PlanTestCase):
    def test_writable_binds_must_stay_in_the_run_directory(self):
        cases = {
            "staged etc/fstab links to the host's": ("/root/etc/fstab", "->/etc/fstab", "/etc/fstab"),
            "data links out": ("/root/data", "->/var/log", "/var/log"),
            "a relative link climbs out": ("/root/swap", "->../../../../../srv", "/srv"),
            "records link out": ("/records", "->/root", "/root"),
        }
        for name, (rel, kind, real) in cases.items():
            with self.subTest(name):
                tree = debian_host({RUN + rel: kind})
                with self.assertRaisesRegex(plan.PlanError, "leads out of the run directory \\(to %s\\)" % real):
                    make_plan(tree)

    def test_a_link_inside_the_run_directory_is_fine(self):
        tree = debian_host({RUN + "/root/data": "->swap"})
        self.assertHost(view(tree), "/data", RUN + "/root/swap", ro=False)

    def test_a_missing_place_is_refused(self):
        tree = debian_host({RUN + "/devsim-mount/gpio": None})
        with self.assertRaisesRegex(plan.PlanError, "a place to bind is missing in " + RUN):
            make_plan(tree)


class CommandLine(unittest.TestCase):
    def test_refused_command_lines_say_why(self):
        cases = {
            "no command": (["--quiet"], "no command given"),
            "no separator": (["--quiet", "/bin/true"], "unknown option '/bin/true'"),
            "unknown option": (["--bogus", "--", "x"], "unknown option '--bogus'"),
            "option without its value": (["--timeout"], "--timeout needs seconds"),
            "time-out of zero": (["--timeout", "0", "--", "x"], "positive number of seconds, not '0'"),
            "negative time-out": (["--timeout", "-5", "--", "x"], "not '-5'"),
            "fractional time-out": (["--timeout", "1.5", "--", "x"], "not '1.5'"),
            "property without a key": (["--prop", "=v", "--", "x"], "KEY=VALUE, not '=v'"),
            "property without =": (["--prop", "k", "--", "x"], "KEY=VALUE, not 'k'"),
            "mnt size of zero": (["--mnt-size", "0", "--", "x"], "positive number of bytes, not '0'"),
            "mnt size with a leading 0": (["--mnt-size", "0100", "--", "x"], "not '0100'"),
            "mnt size with a unit": (["--mnt-size", "64k", "--", "x"], "not '64k'"),
        }
        for name, (argv, says) in cases.items():
            with self.subTest(name):
                with self.assertRaisesRegex(options.UsageError, says):
                    options.parse_args(argv, REPO)

    def test_accepted_command_lines(self):
        o = options.parse_args(["--prop", "a=b=c", "--prop", "k=", "--timeout", "07", "--mnt-size", "65536",
                                "--keys", "k", "--no-devsim", "--devsim-opt", "--quiet-ms=5", "--",
                                "/bin/sh", "--quiet", "--"], REPO)
        self.assertEqual(o.props, ["a=b=c", "k="])
        self.assertEqual((o.time_limit, o.mnt_size, o.keys, o.devsim), (7, "65536", "k", False))
        self.assertEqual(o.devsim_opts, ["--quiet-ms=5"])
        self.assertEqual(o.command, ["/bin/sh", "--quiet", "--"], "options after -- are the command's")
        self.assertFalse(o.quiet)
        # An empty value is as if the option were not there; help wins over the rest.
        o = options.parse_args(["--stage", "", "--keys", "", "--", "x"], REPO)
        self.assertEqual((o.stage, o.keys), (None, None))
        self.assertTrue(options.parse_args(["--timeout", "x", "-h"], REPO).help)


class ReadOnlyPaths(PlanTestCase):
    def test_accepted_and_refused_paths(self):
        accepted = ["/mnt", "/home/nvidia", "/data", "/swap", "/usr/local/bin", "/usr/local/lib",
                    "/home/nvidia/zorvik/log", "/mnt/update", "/data//x"]
        for path in accepted:
            with self.subTest(path=path):
                self.assertEqual(opts("--read-only", path).read_only, [path])
        refused = {
            "/etc": "below one of the camera's writable places", "/": "below one",
            "/mnt/": "below one", "/home": "below one", "/home/nvidiax": "below one",
            "/usr/local": "below one", "data": "below one", "/tmp/x": "below one",
            "/data/../etc": "must not hold '..'", "/mnt/update/..": "must not hold '..'",
        }
        for path, says in refused.items():
            with self.subTest(path=path):
                with self.assertRaisesRegex(options.UsageError, says):
                    opts("--read-only", path)

    def test_read_only_places_show_the_device_roots_copy(self):
        cases = {
            "/usr/local/lib": RUN + "/root/usr/local/lib",
            "/home/nvidia/zorvik/log": RUN + "/root/home/nvidia/zorvik/log",
            "/usr/local/bin/extra": RUN + "/root/usr/local/bin/extra",
            "/data": RUN + "/root/data",
        }
        for inside, copy in cases.items():
            with self.subTest(path=inside):
                tree = debian_host()
                tree.add(copy, "dir")  # the sandbox makes it before planning
                v = view(tree, opts("--read-only", inside))
                self.assertHost(v, inside, copy, ro=True)
                # Every other camera place stays writable, the one around it too.
                for place in options.CAMERA_PLACES:
                    if place != inside:
                        self.assertFalse(v.seen(place).ro, "%s became read-only" % place)


class CheckoutAnywhere(PlanTestCase):
    LOCATIONS = {
        "under /work": "/work/zvk",
        "under /tmp": "/tmp/x",
        "in a home directory": "/home/alice/src/zvk",
        "in root's home": "/root/zvk",
        "under /srv": "/srv/zvk",
        "with a blank in its path": "/tmp/my checkout/zvk",
        "in /run": "/run/user/0/zvk",
        "in /dev/shm": "/dev/shm/zvk",
    }

    @staticmethod
    def host_with_checkout(repo, build):
        tree = debian_host()
        for path, kind in list(tree.nodes.items()):
            if path.startswith(REPO + "/"):
                tree.add(repo + path[len(REPO):], kind)
        tree.add(build + "/tools/devsim/devsim", "file")
        return tree

    def check(self, v, repo, build):
        self.assertHost(v, repo + "/sim/bin/reboot", repo + "/sim/bin/reboot")
        self.assertTrue(v.seen(repo).ro, "the checkout is writable")
        self.assertHost(v, build + "/tools/devsim/devsim", build + "/tools/devsim/devsim")
        self.assertTrue(v.seen(build).ro, "the build tree is writable")
        # The service still sees the camera's /tmp and /home/nvidia, not the host's.
        self.assertOwn(v, "/tmp")
        self.assertIsNone(v.seen("/tmp/host-file"))
        self.assertIsNone(v.seen("/home/alice/notes"))
        self.assertHost(v, "/home/nvidia", RUN + "/root/home/nvidia", ro=False)
        self.assertHost(v, "/run/sim/sandbox", RUN + "/root/run/sim/sandbox")

    def test_the_checkout_and_its_build_are_seen_at_their_own_paths(self):
        for name, repo in self.LOCATIONS.items():
            for build in (repo + "/build", "/tmp/zvk-build", "/home/alice/build dir", "/var/zvk-build"):
                with self.subTest(name, build=build):
                    tree = self.host_with_checkout(repo, build)
                    self.check(view(tree, repo=repo, build_dir=build), repo, build)

    def test_a_checkout_reached_through_a_link(self):
        # /home/alice/zvk -> /srv/zvk: both names work inside.
        tree = self.host_with_checkout("/srv/zvk", "/srv/zvk/build")
        tree.add("/home/alice/zvk", "->/srv/zvk")
        v = view(tree, repo="/home/alice/zvk", build_dir="/home/alice/zvk/build")
        self.assertHost(v, "/home/alice/zvk/sim/bin/dd", "/srv/zvk/sim/bin/dd")
        self.assertHost(v, "/srv/zvk/build/tools/devsim/devsim", "/srv/zvk/build/tools/devsim/devsim")
        # And the other way round: a link in /work to a clone in /tmp.
        tree = self.host_with_checkout("/tmp/clone", "/tmp/clone/build")
        tree.add("/work/link", "->/tmp/clone")
        v = view(tree, repo="/work/link", build_dir="/work/link/build")
        self.assertHost(v, "/work/link/sim/bin/dd", "/tmp/clone/sim/bin/dd")
        self.assertHost(v, "/tmp/clone/build/tools/devsim/devsim", "/tmp/clone/build/tools/devsim/devsim")

    def test_a_visible_checkout_is_not_bound_again(self):
        args = make_plan(self.host_with_checkout("/work/zvk", "/work/zvk/build"))
        self.assertNotIn("/work/zvk", args)


class Keys(PlanTestCase):
    def test_keys_are_read_only_at_their_camera_path_on_any_host(self):
        hosts = {
            "no /etc/zorvik": debian_host(),
            "an empty /etc/zorvik": debian_host({"/etc/zorvik": "dir"}),
            "an /etc/zorvik/update-keys of its own": debian_host({"/etc/zorvik/update-keys/old": "file"}),
        }
        for name, tree in hosts.items():
            with self.subTest(name):
                tree.add("/tmp/keys/release.pub", "file")
                v = view(tree, opts("--keys", "/tmp/keys"))
                self.assertHost(v, "/etc/zorvik/update-keys/release.pub", "/tmp/keys/release.pub")
                self.assertIsNone(v.seen("/etc/zorvik/update-keys/old"))
                self.assertHost(v, "/etc/passwd", "/etc/passwd")
                self.assertHost(v, "/etc/fstab", RUN + "/root/etc/fstab", ro=False)
                self.assertTrue(v.seen("/etc").ro)
                self.assertTrue(v.seen("/etc/zorvik").ro)
                self.assertIsNone(v.seen("/tmp/keys"), "the keys' host directory shows in /tmp")

    def test_without_keys_the_host_has_its_say(self):
        v = view(debian_host())
        self.assertIsNone(v.seen("/etc/zorvik"))
        v = view(debian_host({"/etc/zorvik/update-keys/old": "file"}))
        self.assertHost(v, "/etc/zorvik/update-keys/old", "/etc/zorvik/update-keys/old")


class Resolve(unittest.TestCase):
    def test_links_are_followed_like_realpath(self):
        tree = FakeTree({
            "/usr/bin/systemctl": "file", "/usr/sbin/reboot": "->../bin/systemctl", "/sbin": "->usr/sbin",
            "/a": "->/b", "/b": "->a", "/abs": "->/usr/bin", "/dangling": "->nowhere",
        })
        cases = {
            "/usr/bin/systemctl": "/usr/bin/systemctl", "/sbin/reboot": "/usr/bin/systemctl",
            "/abs/systemctl": "/usr/bin/systemctl", "/usr/bin/../sbin/reboot": "/usr/bin/systemctl",
            "/sbin/../bin": "/usr/bin", "/sbin/../../usr/bin": "/usr/bin", "/a": None, "/dangling": None,
            "/missing": None, "/": "/",
        }
        for path, real in cases.items():
            with self.subTest(path=path):
                self.assertEqual(plan.resolve(tree, path), real)


if __name__ == "__main__":
    unittest.main()
