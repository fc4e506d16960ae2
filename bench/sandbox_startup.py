#!/usr/bin/python3 -IS
"""Start-up cost of the device sandbox: wall time of whole runs of /bin/true.

  bench/sandbox_startup.py [--runs N] [--script PATH ...] [--build-dir DIR]

For each sandbox script (default: this checkout's sim/sandbox; give
--script several times to compare versions, e.g. an older checkout's) and
for the bare sandbox (--no-devsim --no-propertyd) and the full one
(property service and devsim), prints the median, fastest and mean wall
time of N runs of `SCRIPT --quiet ... -- /bin/true`. The scripts' runs
alternate, so that a busy machine slows each alike. Run as root, after a
build (the full sandbox needs propertyd and devsim).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

KINDS = {
    "bare (--no-devsim --no-propertyd)": ["--no-devsim", "--no-propertyd"],
    "full (propertyd, devsim)": [],
}


def main(argv):
    runs = 20
    scripts = []
    build_dir = os.path.join(REPO, "build")
    i = 0
    while i < len(argv):
        if argv[i] in ("--runs", "--script", "--build-dir") and i + 1 < len(argv):
            if argv[i] == "--runs":
                runs = int(argv[i + 1])
            elif argv[i] == "--script":
                scripts.append(os.path.abspath(argv[i + 1]))
            else:
                build_dir = os.path.abspath(argv[i + 1])
            i += 2
        else:
            sys.stderr.write(__doc__)
            return 2
    scripts = scripts or [os.path.join(REPO, "sim/sandbox")]
    with tempfile.TemporaryDirectory(prefix="zvk-startup-") as runs_dir:
        env = dict(os.environ, ZVK_RUNS=runs_dir)
        for kind, options in KINDS.items():
            times = {s: [] for s in scripts}
            for _ in range(runs):
                for script in scripts:
                    argv = [script, "--quiet", "--build-dir", build_dir] + options + ["--", "/bin/true"]
                    start = time.monotonic()
                    status = subprocess.run(argv, env=env).returncode
                    times[script].append(time.monotonic() - start)
                    if status != 0:
                        sys.stderr.write("%s exited %d\n" % (" ".join(argv), status))
                        return 1
            print("%s, %d runs each:" % (kind, runs))
            for script, t in times.items():
                print("  %-50s median %6.1f ms  fastest %6.1f ms  mean %6.1f ms"
                      % (script, 1000 * statistics.median(t), 1000 * min(t), 1000 * statistics.mean(t)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
