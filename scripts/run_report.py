#!/usr/bin/env python3
"""The report of one update on the simulated camera (scripts/run-update.sh).

    run_report.py snapshot ROOT                 listing of the camera's writable places, JSON
    run_report.py report RUN_DIR --status N     the report, built from what the run left behind
    run_report.py outcome --status N [--log F] [--err F]   the matching row of the table
    run_report.py check-table                   every result has its row

Everything here reads files and prints; nothing starts a camera. The table of
outcomes lives in docs/troubleshooting.md and is read from there, so the
document and the report cannot disagree.
"""

import argparse
import hashlib
import json
import os
import re
import stat
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE_DOC = os.path.join(REPO, "docs", "troubleshooting.md")

# The camera's writable places (what the sandbox binds from the device root),
# as paths relative to the root.
WRITABLE = ["mnt", "home/nvidia", "data", "swap", "usr/local/bin", "usr/local/lib", "etc/fstab"]
VERSION_RECORDS = ["home/nvidia/zorvik/etc/.sys_ver", "data/vesk_version"]
SERVICE_LOG = "home/nvidia/zorvik/log/ua_log"
# Files up to this size keep their content in the listing (version records).
SMALL_FILE = 64
# Every result the service, the guard or the sandbox can end with, and its
# exit status as a shell shows it.
KNOWN_STATUSES = [0, 20, 21, 22, 23, 24, 25, 26, 27, 28, 255, 99, 124, 125, 127]


# ---- the table of outcomes ---------------------------------------------------


def read_table(doc=TABLE_DOC):
    """Rows of the outcome table: dicts keyed by the header's column names."""
    with open(doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    rows, header = [], None
    for line in lines:
        if header is None:
            if line.startswith("|") and [c.strip() for c in line.strip("| ").split("|")][:2] == [
                "Result",
                "Exit status",
            ]:
                header = [c.strip() for c in line.strip().strip("|").split("|")]
            continue
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(set(c) <= set("-: ") for c in cells):
            continue
        if len(cells) != len(header):
            raise ValueError(f"{doc}: row of {len(cells)} cells under {len(header)} columns: {line}")
        rows.append(dict(zip(header, cells)))
    if not rows:
        raise ValueError(f"{doc}: no table with the columns 'Result | Exit status'")
    for r in rows:
        r["statuses"] = [t for t in re.split(r"[,\s]+", r["Exit status"]) if t]
        r["lines"] = re.findall(r'"([^"]+)"', r["Look for"])
    return rows


def line_matches(pattern, line):
    """pattern with "…" standing for any value; its pieces in order in line."""
    at = 0
    for piece in pattern.split("…"):
        at = line.find(piece, at)
        if at < 0:
            return False
        at += len(piece)
    return True


def find_line(patterns, texts):
    for text in texts:
        for line in text.splitlines():
            for p in patterns:
                if line_matches(p, line):
                    return line
    return None


def error_before(log, found, reach=5):
    """The failure the service logged just before a line: it usually names
    the cause (which copy failed, where the package ended)."""
    lines = log.splitlines()
    if found not in lines:
        return None
    at = lines.index(found)
    for line in reversed(lines[max(0, at - reach) : at]):
        if " ERROR " in line:
            return line
    return None


def outcome(rows, status, texts):
    """The row that explains an exit status, and the log line that told it."""
    exact = [r for r in rows if str(status) in r["statuses"]]
    other = [r for r in rows if "other" in r["statuses"] and r not in exact]
    for r in exact + other:
        found = find_line(r["lines"], texts)
        if found:
            return r, found
    if exact:
        return exact[0], None
    return (other[0], None) if other else (None, None)


# ---- the device's files --------------------------------------------------------


def entry_of(path):
    st = os.lstat(path)
    e = {"mode": stat.filemode(st.st_mode), "size": st.st_size}
    if stat.S_ISLNK(st.st_mode):
        e["target"] = os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        e["sha256"] = h.hexdigest()
        if st.st_size <= SMALL_FILE:
            with open(path, "rb") as f:
                e["text"] = f.read().decode("utf-8", "replace")
    return e


def snapshot(root):
    """Every path below the camera's writable places: mode, size, content digest."""
    out = {}
    for top in WRITABLE:
        base = os.path.join(root, top)
        if not os.path.lexists(base):
            continue
        out["/" + top] = entry_of(base)
        if not os.path.isdir(base) or os.path.islink(base):
            continue
        for d, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(dirs + files):
                p = os.path.join(d, name)
                out["/" + os.path.relpath(p, root)] = entry_of(p)
    return out


def changes(before, after):
    """(kind, path, old, new, count below) for every difference. A removed
    directory stands for everything below it; what was added is listed in
    full, since that is what an update is about."""
    result = []
    for path in sorted(set(before) | set(after)):
        old, new = before.get(path), after.get(path)
        if old == new:
            continue
        parent = os.path.dirname(path)
        if old and not new and parent in before and parent not in after:
            continue  # counted with its removed parent
        if old and not new:
            below = sum(1 for p in before if p.startswith(path + "/"))
            result.append(("removed", path, old, None, below))
        elif new and not old:
            result.append(("added", path, None, new, 0))
        else:
            result.append(("changed", path, old, new, 0))
    return result


def describe(e):
    if e is None:
        return ""
    if "target" in e:
        return f"{e['mode']} -> {e['target']}"
    return f"{e['mode']} {e['size']:>9}"


# ---- the run's record -----------------------------------------------------------


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def bill_list_from_log(log):
    """Sections and entries as the service read them (its own log lines)."""
    sections = []
    for line in log.splitlines():
        m = re.search(r"section name \[(.*)\], dest name: \[(.*)\]$", line)
        if m:
            sections.append((m.group(1), m.group(2), []))
            continue
        m = re.search(r"section \[(.*)\] add item\[(.*)\]$", line)
        if m and sections:
            sections[-1][2].append(m.group(2))
    return sections


def frame_is_dark(txt_path):
    return not any(ch in read_text(txt_path) for ch in "▀▄█")


def outcome_frame(frames_dir):
    """The last frame with lit pixels, as (path, its index line or None), and
    the number of frames. devsim's index says which frames are lit; without
    one the text art does."""
    index = os.path.join(frames_dir, "index.tsv")
    lines = read_text(index).splitlines()
    if lines:
        head = lines[0].split("\t")
        rows = [dict(zip(head, line.split("\t"))) for line in lines[1:] if line]
        lit = [r for r in rows if r.get("lit", "0") != "0"]
        if not lit:
            return None, None, len(rows)
        return os.path.join(frames_dir, lit[-1]["file"]), lit[-1], len(rows)
    try:
        names = sorted(n for n in os.listdir(frames_dir) if re.fullmatch(r"\d+\.png", n))
    except OSError:
        return None, None, 0
    for name in reversed(names):
        if not frame_is_dark(os.path.join(frames_dir, name[:-4] + ".txt")):
            return os.path.join(frames_dir, name), None, len(names)
    return None, None, len(names)


# The service's own lines about a package's signature (docs/security.md).
VERIFIED = re.compile(r"package signature verified: key id (\S+), trusted comment: (.*)$")
REFUSED = re.compile(r"(?:package|update) refused: (.*)$")


def signature_verdict(log):
    """(label, text) rows for the signature check, or [] when none ran."""
    for line in log.splitlines():
        m = VERIFIED.search(line)
        if m:
            return [("signature:", "verified"), ("key id:", m.group(1)),
                    ("signed comment:", m.group(2))]
        m = REFUSED.search(line)
        if m:
            return [("signature:", "refused: " + m.group(1))]
    return []


def report(run_dir, status, source, doc, out):
    meta_dir = os.path.join(run_dir, "update")
    root = os.path.join(run_dir, "root")
    with open(os.path.join(meta_dir, "before.json"), encoding="utf-8") as f:
        before = json.load(f)
    after = snapshot(root)
    log_all = read_text(os.path.join(root, SERVICE_LOG))
    old_log = before.get("/" + SERVICE_LOG)
    log = log_all[old_log["size"]:] if old_log else log_all
    service_err = read_text(os.path.join(meta_dir, "service.out"))
    rows = read_table(doc)
    row, found = outcome(rows, status, [log, service_err])

    def put(label, text=""):
        out.write(f"{label:<16}{text}\n")

    # The service's -1 reaches the shell as 255.
    put("result:", f"-1 (exit status {status})" if status == 255 else str(status))
    if row:
        put("meaning:", row["Meaning"])
        put("panel:", row["Panel"])
        if row["Usual causes"]:
            put("usual causes:", row["Usual causes"])
        put("left:", row["Left on the camera"])
        put("the log says:", found if found else "(none of the lines the table names)")
        cause = error_before(log, found) if found else None
        if cause:
            put("before it:", cause)
        put("explained in:", f"docs/troubleshooting.md, row \"{row['Result']}\"")
    else:
        put("meaning:", "not in docs/troubleshooting.md")
    if source:
        put("update:", source)
    verdict = signature_verdict(log)
    if verdict:
        for label, text in verdict:
            put(label, text)

    sections = bill_list_from_log(log)
    put("bill list:", "as the service read it" if sections else "not read by the service")
    for name, dst, items in sections:
        put("", f"  [{name}@{dst}] {', '.join(items) if items else '(no entries)'}")

    diff = changes(before, after)
    if diff:
        put("changed:", f"{'before':<21}{'after':<21}(mode, size)")
    else:
        put("changed:", "nothing")
    for kind, path, old, new, below in diff:
        extra = f" (and {below} below)" if below else ""
        put(f"  {kind}", f"{describe(old):<21}{describe(new):<21}{path}{extra}")
    if any(p == "/swap/sfile" and k == "added" for k, p, *_ in diff):
        put("", "  (the sandbox's dd writes 64 KiB; on the camera /swap/sfile is 4,096,000,000 bytes)")

    for rel in VERSION_RECORDS:
        path = "/" + rel
        old, new = before.get(path), after.get(path)
        old_t = f"\"{old['text']}\"" if old and "text" in old else ("absent" if not old else "?")
        new_t = f"\"{new['text']}\"" if new and "text" in new else ("absent" if not new else "?")
        mode = f" ({new['mode']})" if new else ""
        label = "version record:" if rel == VERSION_RECORDS[0] else ""
        put(label, f"{path}: {old_t} -> {new_t}{mode}" if old_t != new_t else f"{path}: {new_t}, unchanged")

    calls = read_text(os.path.join(run_dir, "records", "calls.log")).splitlines()
    reboots = sum(1 for c in calls if c == "reboot" or c.startswith("reboot "))
    put("reboot:", f"requested {reboots} time(s) (the sandbox's stand-in recorded it; nothing restarted)"
        if reboots else "not requested")
    put("programs run:", "(the stand-ins' record)" if calls else "none recorded")
    for c in calls:
        put("", f"  {c}")

    put("log, last lines:")
    for line in log.splitlines()[-8:]:
        out.write(f"  {line[:160]}\n")

    frames_dir = os.path.join(run_dir, "devsim", "frames")
    frame, entry, count = outcome_frame(frames_dir)
    if frame:
        what = f"frame {int(os.path.basename(frame)[:-4])} of {count}"
        if entry:
            what += f", at {float(entry['time']):.2f} s, {entry['lit']} pixels lit"
        put("outcome frame:", f"{frame} ({what})")
    else:
        put("outcome frame:", "none: the panel never showed anything")
    index = os.path.join(frames_dir, "index.tsv")
    put("frames:", index if os.path.exists(index) else frames_dir)
    put("whole log:", os.path.join(root, SERVICE_LOG))
    put("run directory:", run_dir)


# ---- command line -----------------------------------------------------------------


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("snapshot")
    s.add_argument("root")
    r = sub.add_parser("report")
    r.add_argument("run_dir")
    r.add_argument("--status", type=int, required=True)
    r.add_argument("--source", default="")
    r.add_argument("--doc", default=TABLE_DOC)
    o = sub.add_parser("outcome")
    o.add_argument("--status", type=int, required=True)
    o.add_argument("--log", default="")
    o.add_argument("--err", default="")
    o.add_argument("--doc", default=TABLE_DOC)
    c = sub.add_parser("check-table")
    c.add_argument("--doc", default=TABLE_DOC)
    a = ap.parse_args(argv)

    if a.cmd == "snapshot":
        json.dump(snapshot(a.root), sys.stdout, indent=0, sort_keys=True)
        sys.stdout.write("\n")
    elif a.cmd == "report":
        report(os.path.abspath(a.run_dir), a.status, a.source, os.path.abspath(a.doc), sys.stdout)
    elif a.cmd == "outcome":
        row, found = outcome(read_table(a.doc), a.status, [read_text(a.log), read_text(a.err)])
        print(f"{row['Result']}\t{row['Meaning']}\t{found or ''}" if row else "")
        return 0 if row else 1
    else:
        rows = read_table(a.doc)
        problems = [f"no row for exit status {s}" for s in KNOWN_STATUSES
                    if not any(str(s) in r["statuses"] for r in rows)]
        problems += [f"row \"{r['Result']}\" names no log line" for r in rows if not r["lines"]]
        for p in problems:
            print(f"{a.doc}: {p}", file=sys.stderr)
        return 1 if problems else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
