"""The sandbox's command line: parsed and checked, nothing started."""

import os

USAGE = """\
usage: sim/sandbox [options] -- COMMAND [ARGS...]
  --run-dir DIR       run directory (default: new directory under $ZVK_RUNS or /tmp/zvk-runs)
  --build-dir DIR     where the built tools are (default: build/ of the repository)
  --props FILE        key=value file for the property service
  --prop KEY=VALUE    one more property (repeatable, wins over --props)
  --profile FILE      camera profile for devsim (default sim/profiles/default.json)
  --no-devsim         run without simulated hardware
  --no-propertyd      run without a property service
  --stage DIR         copy this tree into the device root before the run
  --timeout SEC       kill COMMAND and everything it started after SEC seconds (default 600)
  --show-frames       devsim prints each new panel frame as text on standard error
  --devsim-opt OPT    one more option for devsim (repeatable), e.g. --devsim-opt --quiet-ms=50
  --mnt-size BYTES    /mnt is an empty tmpfs of BYTES (a full staging area; the stage's mnt/ is not used)
  --read-only PATH    this camera path (a writable place or below one) is mounted read-only (repeatable)
  --keys DIR          DIR is mounted read-only at /etc/zorvik/update-keys (the installed public keys)
  --quiet             don't print the run directory at the end
"""

# The camera's writable places: the device root of the run is bound onto them.
CAMERA_PLACES = ("/mnt", "/home/nvidia", "/data", "/swap", "/usr/local/bin", "/usr/local/lib")

_DIGITS = frozenset("0123456789")


class UsageError(Exception):
    """A command line the sandbox refuses; `show_usage` asks for the usage text too."""

    def __init__(self, message, show_usage=False):
        super().__init__(message)
        self.show_usage = show_usage


class Options:
    """What the command line asks for; defaults as without the option."""

    def __init__(self, repo):
        self.run_dir = None
        self.build_dir = os.path.join(repo, "build")
        self.props_file = None
        self.props = []
        self.profile = os.path.join(repo, "sim/profiles/default.json")
        self.devsim = True
        self.propertyd = True
        self.stage = None
        self.time_limit = 600
        self.quiet = False
        self.show_frames = False
        self.devsim_opts = []
        self.mnt_size = None
        self.read_only = []
        self.keys = None
        self.help = False
        self.command = []


def _is_number(text):
    return text != "" and all(c in _DIGITS for c in text)


def is_camera_path(path):
    """True for one of the camera's writable places or a path below one."""
    for place in CAMERA_PLACES:
        if path == place or (path.startswith(place + "/") and len(path) > len(place) + 1):
            return True
    return False


# Options that take a value: option -> (attribute, what the value is).
_VALUED = {
    "--run-dir": ("run_dir", "a directory"),
    "--build-dir": ("build_dir", "a directory"),
    "--props": ("props_file", "a file"),
    "--prop": ("props", "KEY=VALUE"),
    "--profile": ("profile", "a file"),
    "--stage": ("stage", "a directory"),
    "--timeout": ("time_limit", "seconds"),
    "--devsim-opt": ("devsim_opts", "an option"),
    "--mnt-size": ("mnt_size", "bytes"),
    "--read-only": ("read_only", "a path"),
    "--keys": ("keys", "a directory"),
}
_FLAGS = {
    "--no-devsim": ("devsim", False),
    "--no-propertyd": ("propertyd", False),
    "--quiet": ("quiet", True),
    "--show-frames": ("show_frames", True),
    "-h": ("help", True),
    "--help": ("help", True),
}


def parse_args(argv, repo):
    """Reads the command line into Options; raises UsageError for one it refuses.

    Only the syntax is checked here; check_files() looks at the host.
    """
    o = Options(repo)
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            i += 1
            break
        if arg in _FLAGS:
            attr, value = _FLAGS[arg]
            setattr(o, attr, value)
            if o.help:
                return o
            i += 1
            continue
        if arg not in _VALUED:
            raise UsageError("unknown option '%s'" % arg, show_usage=True)
        attr, what = _VALUED[arg]
        if i + 1 >= len(argv):
            raise UsageError("%s needs %s" % (arg, what), show_usage=True)
        value = argv[i + 1]
        if isinstance(getattr(o, attr), list):
            getattr(o, attr).append(value)
        else:
            setattr(o, attr, value)
        i += 2
    o.command = argv[i:]
    # An empty value is no value, as if the option were not given.
    for attr in ("run_dir", "props_file", "stage", "mnt_size", "keys"):
        if getattr(o, attr) == "":
            setattr(o, attr, None)
    if not o.command:
        raise UsageError("no command given", show_usage=True)

    limit = str(o.time_limit)
    if not _is_number(limit) or int(limit) == 0:
        raise UsageError("--timeout needs a positive number of seconds, not '%s'" % limit)
    o.time_limit = int(limit)
    for p in o.props:
        if "=" not in p[1:]:
            raise UsageError("--prop needs KEY=VALUE, not '%s'" % p)
    if o.mnt_size is not None:
        if not _is_number(o.mnt_size) or o.mnt_size[0] == "0":
            raise UsageError("--mnt-size needs a positive number of bytes, not '%s'" % o.mnt_size)
    for p in o.read_only:
        if not is_camera_path(p):
            raise UsageError(
                "--read-only needs a path below one of the camera's writable places, not '%s'" % p)
        if "/../" in "/%s/" % p:
            raise UsageError("--read-only path '%s' must not hold '..'" % p)
    return o


def check_files(o):
    """The files and directories the options name are there; raises UsageError if not."""
    if o.props_file is not None and not os.access(o.props_file, os.R_OK):
        raise UsageError("cannot read properties file '%s'" % o.props_file)
    if o.stage is not None and not os.path.isdir(o.stage):
        raise UsageError("stage '%s' is not a directory" % o.stage)
    if o.keys is not None and not os.path.isdir(o.keys):
        raise UsageError("keys '%s' is not a directory" % o.keys)
    if o.devsim and not os.access(o.profile, os.R_OK):
        raise UsageError("cannot read camera profile '%s'" % o.profile)
