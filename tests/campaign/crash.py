#!/usr/bin/env python3
"""Crash campaign: SIGKILL at random times during torvane -r, -o, -S, -R 1
and pellund, then the recovery the README names, then the checks.

    crash.py --build build/release [--seed S] [--cases N | --kills N] [--rows N]
             [--jobs J] [--ops r,o,S,R,pellund] [--case N [--at SECONDS]]
             [--time-limit SECONDS] [--keep]

Once per run, two base tables are made with the sample-table generator
(fixed rows and dynamic rows, two keys each, a tenth of the rows updated
and a twentieth deleted, so that every repair and sort writes new files),
and each operation is run three times, uninterrupted, on a copy of each:
the median run gives the operation's duration, and the runs must agree on
the new data file they make.  The rows of the
table before (the old rows) and after (the new rows) are dumped by the
tests' independent row reader (tests/torvane/rows_oracle.py); the repairs
and sorts keep the row set, and the compressed table's rows, decoded by
tests/pellund/packed_decoder.py, are the old ones.

Each case, in a temporary folder of its own: a copy of one base table, the
operation started and killed by SIGKILL after a delay drawn from the
seeded generator within the operation's measured duration; then
  - the data file must be the old one or the complete new one (else a
    partial table);
  - the recovery: after torvane, one more `torvane -r -f`; after pellund,
    when the index file is missing, one more `pellund`, which must finish
    putting the compressed table in place;
  - `torvane -e` must pass (status 0, nothing on standard error);
  - the table's rows must be exactly the old rows or the new ones, as
    multisets: rows missing (old rows not there) and wrong rows (rows not
    among the old or the new) are counted.
Every program run has a time limit; reaching it is a hang.  Sanitizer
reports on standard error (an asan build) are counted.

The seed picks the bases' rows, each case's operation, table and kill
time (as a fraction of the duration measured in this run); `--seed S
--case N` replays one case alone, `--at` fixes its delay in seconds.
Prints the seed first, a block per failing case, and one summary line; the
status is 1 when any count but cases and kills is not 0.
"""
import argparse
import collections
import contextlib
import hashlib
import io
import multiprocessing
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "torvane"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "pellund"))

import packed_decoder  # noqa: E402
import rows_oracle  # noqa: E402

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

# The base tables: (name, description, field lengths for the decoder).
BASES = [
    ("fixed", "fields n8 n12 n20; key unique 2@0:8; key 2@8:4", [8, 12, 20]),
    ("dynamic", "fields n8 e24 z6; key unique 2@0:8; key 1@f1s", [8, 24, 6]),
]

# The operations: name -> (program, arguments before the table).
OPERATIONS = {
    "r": ("torvane", ["-r"]),
    "o": ("torvane", ["-o"]),
    "S": ("torvane", ["-S"]),
    "R": ("torvane", ["-R", "1"]),
    "pellund": ("pellund", []),
}

COUNTS = ("cases", "kills", "recoveries failed", "-e failures", "rows missing",
          "partial tables", "wrong rows", "hangs", "sanitizer reports", "other failures")
FAILURES = COUNTS[2:]

# Set in the parent before the workers fork; the workers only read them.
CONFIG = {}


class Hang(Exception):
    pass


def program(name):
    build = CONFIG["build"]
    return {
        "torvane": os.path.join(build, "programs", "torvane", "torvane"),
        "pellund": os.path.join(build, "programs", "pellund", "pellund"),
        "make_table": os.path.join(build, "tests", "wz_make_table"),
    }[name]


def environment(folder):
    # No options file of the user's: the programs look in HOME.
    env = dict(os.environ)
    env["HOME"] = folder
    return env


def run(args, folder, limit):
    """(status, out, err) of a program run to its end; Hang at the limit."""
    try:
        done = subprocess.run(args, cwd=folder, env=environment(folder), capture_output=True,
                              timeout=limit)
    except subprocess.TimeoutExpired as e:
        raise Hang(" ".join(args)) from e
    return (done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1"))


def op_args(op, table):
    name, options = OPERATIONS[op]
    return [program(name)] + options + ["-s", table] if name == "torvane" else \
        [program(name), table]


def table_rows(table):
    """The live rows of the table as the independent reader dumps them, or
    None when it cannot (a file missing or a chain it cannot follow)."""
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            rows_oracle.main(["rows_oracle.py", table])
    except (SystemExit, OSError, IndexError, ValueError, KeyError, TypeError):
        return None
    return collections.Counter(out.getvalue().split())


def decoded_rows(data_file, lengths):
    """The records of a compressed data file, decoded independently."""
    with open(data_file, "rb") as f:
        data = f.read()
    rows = collections.Counter()

    def emit(kind, *words):
        if kind == "row":
            rows[words[1].hex()] += 1

    packed_decoder.decode_file(data, lengths, emit)
    return rows


def digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def copy_table(source, table):
    for ext in (".ISM", ".ISD"):
        shutil.copyfile(source + ext, table + ext)


def check_passes(table, folder, limit):
    status, out, err = run([program("torvane"), "-e", table], folder, limit)
    return status == 0 and not err.strip(), out + err


def prepare(work, rows, seed):
    """Builds the bases and runs each operation once on each: returns, per
    base, its rows and files, and per operation the duration and the new
    data file's digest and rows."""
    limit = CONFIG["limit"]
    bases = {}
    for i, (name, description, lengths) in enumerate(BASES):
        folder = os.path.join(work, name)
        os.mkdir(folder)
        table = os.path.join(folder, "t")
        status, out, err = run([program("make_table"), table, description, str(rows),
                                str(seed + i), str(rows // 10), str(rows // 20)], folder, limit)
        if status != 0:
            raise SystemExit("crash.py: wz_make_table failed: %s" % err)
        old = table_rows(table)
        base = {"table": table, "lengths": lengths, "old_rows": old,
                "old_data": digest(table + ".ISD"), "ops": {}}
        ok, report = check_passes(table, folder, limit)
        if not ok or old is None:
            raise SystemExit("crash.py: the base table %s does not pass -e:\n%s" % (name, report))
        for op in CONFIG["ops"]:
            opdir = os.path.join(folder, op)
            os.mkdir(opdir)
            copy = os.path.join(opdir, "t")
            # The duration is the median of three runs (one slow run on a
            # loaded machine would put most kills after the end); each run
            # must make the same new data file.
            durations, digests = [], set()
            for _ in range(3):
                copy_table(table, copy)
                start = time.monotonic()
                status, out, err = run(op_args(op, copy), opdir, limit)
                durations.append(time.monotonic() - start)
                if status != 0:
                    raise SystemExit("crash.py: %s on %s failed (%d): %s" % (op, name, status, err))
                digests.add(digest(copy + ".ISD"))
            if len(digests) != 1:
                raise SystemExit("crash.py: %s on %s makes different data files" % (op, name))
            duration = sorted(durations)[1]
            new = table_rows(copy)
            ok, report = check_passes(copy, opdir, limit)
            if not ok:
                raise SystemExit("crash.py: %s on %s: -e fails:\n%s" % (op, name, report))
            if op == "pellund":
                # The compressed rows are the old records: decoded for fixed
                # rows; for dynamic rows (whose dump is their packed form)
                # unpacked again by torvane -u -r, whose rows must be the
                # old ones byte for byte.
                records = decoded_rows(copy + ".ISD", lengths)
                if sum(records.values()) != sum(old.values()):
                    raise SystemExit("crash.py: pellund on %s: %d rows decoded, %d expected"
                                     % (name, sum(records.values()), sum(old.values())))
                if name == "fixed" and records != old:
                    raise SystemExit("crash.py: pellund on fixed: the decoded rows differ")
                if name == "dynamic":
                    unpacked = os.path.join(opdir, "u")
                    copy_table(copy, unpacked)
                    status, _, err = run([program("torvane"), "-u", "-r", "-s", unpacked], opdir,
                                         limit)
                    if status != 0 or table_rows(unpacked) != old:
                        raise SystemExit("crash.py: pellund on dynamic: the unpacked rows differ "
                                         "(%d) %s" % (status, err))
            elif new != old:
                raise SystemExit("crash.py: %s on %s changed the row set" % (op, name))
            base["ops"][op] = {"duration": duration, "new_data": digest(copy + ".ISD"),
                               "new_rows": new}
        bases[name] = base
    return bases


def plan(seed, case):
    """The case's operation, base table and kill time (a fraction of the
    measured duration), from the seed alone."""
    rng = random.Random("%d:%d" % (seed, case))
    ops = CONFIG["ops"]
    op = ops[case % len(ops)]
    base = rng.choice([b[0] for b in BASES])
    return op, base, rng.random()


def run_case(case):
    """The counts of one case and, when it failed, a report."""
    seed, limit = CONFIG["seed"], CONFIG["limit"]
    op, base_name, fraction = plan(seed, case)
    base = CONFIG["bases"][base_name]
    reference = base["ops"][op]
    delay = CONFIG["at"] if CONFIG["at"] is not None else fraction * reference["duration"]
    counts = collections.Counter(cases=1)
    notes = []
    folder = tempfile.mkdtemp(prefix="crash-%d-" % case, dir=CONFIG["tmp"])
    table = os.path.join(folder, "t")
    try:
        copy_table(base["table"], table)
        with open(os.path.join(folder, "op.out"), "wb") as out, \
                open(os.path.join(folder, "op.err"), "wb") as err:
            proc = subprocess.Popen(op_args(op, table), cwd=folder, env=environment(folder),
                                    stdout=out, stderr=err)
            try:
                status = proc.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGKILL)
                status = proc.wait()
        if status == -signal.SIGKILL:
            counts["kills"] += 1
        elif status != 0:
            counts["other failures"] += 1
            notes.append("the operation ended by itself with status %d: %s" % (
                status, open(os.path.join(folder, "op.err"), encoding="latin-1").read()[-2000:]))

        # What the kill left (kept in "killed/" with --keep, to replay the
        # recovery by hand).
        if CONFIG["keep"]:
            os.mkdir(os.path.join(folder, "killed"))
            for ext in (".ISM", ".ISD", ".TMD", ".TMM"):
                if os.path.exists(table + ext):
                    shutil.copyfile(table + ext, os.path.join(folder, "killed", "t" + ext))
        data = digest(table + ".ISD")
        if data == reference["new_data"] and data != base["old_data"]:
            counts["new data file"] += 1
        if not os.path.exists(table + ".ISM"):
            counts["index file missing"] += 1
        if data not in (base["old_data"], reference["new_data"]):
            counts["partial tables"] += 1
            notes.append("the data file after the kill is neither the old nor the new one")

        # The recovery.
        if op == "pellund":
            if not os.path.exists(table + ".ISM"):
                rstatus, rout, rerr = run([program("pellund"), table], folder, limit)
                if rstatus != 0 or "finished putting the compressed table" not in rout or \
                        not os.path.exists(table + ".ISM"):
                    counts["recoveries failed"] += 1
                    notes.append("pellund did not finish the replacement (%d):\n%s%s"
                                 % (rstatus, rout, rerr))
                counts["sanitizer reports"] += any(m in rerr for m in SANITIZER_MARKS)
        else:
            rstatus, rout, rerr = run([program("torvane"), "-r", "-f", "-s", table], folder,
                                      limit)
            counts["sanitizer reports"] += any(m in rerr for m in SANITIZER_MARKS)
            # The repair's own temporary file must not stay; a killed sort's
            # new index (".TMM") is not the repair's to remove.
            left = [e for e in (".TMD",) if os.path.exists(table + e)]
            if rstatus != 0 or left:
                counts["recoveries failed"] += 1
                notes.append("torvane -r -f: status %d, temporary files left %s:\n%s%s"
                             % (rstatus, left, rout, rerr))

        # The check and the rows.
        ok, report = check_passes(table, folder, limit)
        counts["sanitizer reports"] += any(m in report for m in SANITIZER_MARKS)
        if not ok:
            counts["-e failures"] += 1
            notes.append("torvane -e fails:\n" + report[-3000:])
        rows = table_rows(table)
        old, new = base["old_rows"], reference["new_rows"]
        if rows is None:
            counts["rows missing"] += sum(old.values())
            notes.append("the rows cannot be read")
        elif rows != old and rows != new:
            # Measured against the row set it is closest to.
            target = old if sum((rows & old).values()) >= sum((rows & new).values()) else new
            missing = sum((target - rows).values())
            wrong = sum((rows - target).values())
            counts["rows missing"] += missing
            counts["wrong rows"] += wrong
            notes.append("%d rows missing, %d wrong rows (against the %s rows)"
                         % (missing, wrong, "old" if target is old else "new"))
            if not missing and not wrong:
                counts["other failures"] += 1
    except Hang as hang:
        counts["hangs"] += 1
        notes.append("time limit of %d s reached: %s" % (limit, hang))
    finally:
        if not CONFIG["keep"]:
            shutil.rmtree(folder, ignore_errors=True)
    report = None
    if notes:
        report = "case %d: %s on the %s table, killed after %.6f s (%.4f of %.3f s)%s\n  %s" % (
            case, op, base_name, delay, fraction, reference["duration"],
            ", kept in " + folder if CONFIG["keep"] else "", "\n  ".join(notes))
    return counts, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build folder (build/release, build/asan)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--kills", type=int, default=None,
                        help="run cases until this many runs were killed (instead of --cases)")
    parser.add_argument("--case", type=int, default=None, help="replay this case alone")
    parser.add_argument("--at", type=float, default=None, help="the replayed case's delay (s)")
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--ops", default=",".join(OPERATIONS))
    parser.add_argument("--time-limit", type=float, default=None,
                        help="seconds per program run (default 30 per MB of table, at least 60)")
    parser.add_argument("--tmp", default=None, help="where the temporary folders go")
    parser.add_argument("--keep", action="store_true", help="keep every case's folder")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print("crash.py: seed %d" % seed, flush=True)
    ops = args.ops.split(",")
    if any(op not in OPERATIONS for op in ops):
        parser.error("--ops takes some of %s" % ",".join(OPERATIONS))
    CONFIG.update(build=os.path.abspath(args.build), seed=seed, ops=ops, at=args.at,
                  keep=args.keep, tmp=args.tmp, limit=args.time_limit or 600)
    missing = [p for p in ("torvane", "pellund", "make_table") if not os.access(program(p), os.X_OK)]
    if missing:
        raise SystemExit("crash.py: not built in %s: %s" % (args.build, ", ".join(missing)))

    work = tempfile.mkdtemp(prefix="crash-bases-", dir=args.tmp)
    try:
        try:
            CONFIG["bases"] = prepare(work, args.rows, seed)
        except Hang as hang:
            raise SystemExit("crash.py: time limit reached while preparing: %s" % hang) from hang
        size = max(os.path.getsize(b["table"] + ".ISD") + os.path.getsize(b["table"] + ".ISM")
                   for b in CONFIG["bases"].values())
        if args.time_limit is None:
            CONFIG["limit"] = max(60.0, 30.0 * size / 1e6)
        for name, base in CONFIG["bases"].items():
            print("crash.py: %s table, %d rows; %s" % (
                name, sum(base["old_rows"].values()), ", ".join(
                    "%s %.3f s" % (op, r["duration"]) for op, r in base["ops"].items())),
                flush=True)
        totals = collections.Counter()
        jobs = max(1, args.jobs)
        with multiprocessing.get_context("fork").Pool(jobs) as pool:
            # Cases in order, a few in flight: until --cases are done, or
            # with --kills until that many runs were killed (the cases in
            # flight then still count).
            def more(case):
                if args.case is not None:
                    return case == args.case
                if args.kills is not None:
                    return totals["kills"] < args.kills
                return case < args.cases
            step = max(1, (args.kills or args.cases) // 10)
            pending = collections.deque()
            case = args.case or 0
            while True:
                while len(pending) < 2 * jobs and more(case):
                    pending.append(pool.apply_async(run_case, (case,)))
                    case += 1
                if not pending:
                    break
                counts, report = pending.popleft().get()
                totals.update(counts)
                if report:
                    print(report, flush=True)
                if totals["cases"] % step == 0:
                    print("crash.py: %d cases done, %d kills, %d failures so far" % (
                        totals["cases"], totals["kills"], sum(totals[c] for c in FAILURES)),
                        flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("crash.py: after the kills: new data file %d, index file missing %d" % (
        totals["new data file"], totals["index file missing"]), flush=True)
    print("crash: seed %d: %s" % (seed, ", ".join("%s %d" % (c, totals[c]) for c in COUNTS)),
          flush=True)
    return 1 if any(totals[c] for c in FAILURES) else 0


if __name__ == "__main__":
    sys.exit(main())
