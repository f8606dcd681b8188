#!/usr/bin/env python3
"""Corruption campaign for torvane: seeded damaged tables, checked and
repaired under a time limit.

    corrupt.py --build build/asan [--seed S] [--cases N] [--first N]
               [--jobs J] [--minutes M] [--case N] [--keep] [--verbose]

Every case makes, in a temporary folder of its own, a small table of fixed,
dynamic or compressed rows (the sample-table generator, then pellund and
`torvane -rq` for compressed ones), dumps its rows with the tests' own
oracles, damages the files (bit flips, byte runs, truncations, in the index
file or the data file), and then runs, each on a fresh copy of the damaged
files and each under a time limit:

    torvane t         torvane -e t         torvane -r t        torvane -o t

After each repair that ends with status 0, `torvane -e t` must pass and
every untouched row must be back.  A row is untouched when every byte that
holds it in the data file (each block of a dynamic row, the length prefix
and bit string of a compressed one) lies outside every damaged range of the
data file, as the layout before the damage says.  An untouched row may be
missing only when a row that is not untouched holds its unique key (the
repairs keep the first of two rows with the same unique key).

What is counted, one summary line per campaign:

  crashes           a run ended by a signal (the sanitizers' aborts too)
  hangs             a run still going at its time limit
  sanitizer         a run whose standard error holds a sanitizer report
  rows lost         untouched rows missing after a repair that had to bring
                    them back, or whose repair failed (those a row read
                    from damaged bytes ran over too: see "overrun" below)
  partial           a repair that ended with status 0 but left a table that
                    `torvane -e` rejects or the row oracles cannot read

A repair may refuse, without counting, where the table itself no longer
says how to read its rows:
  - damage to the index file outside its state and key pages (the file
    header, the base, the key and field definitions): the repairs trust
    these, and a damaged one may make the table unopenable or give its rows
    another shape, so rows are not compared (crashes, hangs, sanitizer
    reports and partial tables still count);
  - damage to a compressed data file's header (its decoding trees), for
    the same reason;
  - `torvane -r` on a compressed table stops when two rows meet on a unique
    key ("Recover aborted; Can't run standard recovery on compressed
    tables"): that refusal is the designed outcome and `-o` is the repair
    that must bring the rows back.
These show as "refused" and "unchecked" in the summary, for information.

Of the rows lost, those a row read from damaged bytes seems to have
reached over are also shown as "overrun", for information (they count in
rows lost all the same: they are untouched rows missing).  After damage
the scanners look for the next row one byte at a time; a compressed row
has no mark of its start, and a dynamic row with a blob takes almost any
bytes, so a row read from damaged bytes may end inside the untouched row
behind it (a damaged deleted block's length can do the same).  The
scanners look behind such a row and inside it for a better start, so
that the untouched rows are read; a row lost this way is one they still
missed.  The sign of it is the scanner's own: its next message names a
position strictly inside a block of the file before the damage, where no
scan that went from block to block could be; the missing rows before
that position, back to the last untouched row that came back, are the
ones reached over.  A row that came back stops that walk only when it can
have been read in its own place: a copied run may hold an identical copy
of its first block, which the scanner reads instead, and then the row
itself may have been reached over like the rows before it.

A case is replayed alone with --seed S --case N (its number in the
campaign); --keep keeps the folder of every failing case and names it.
Exit status 0 when every count is 0, 1 otherwise, 2 for bad arguments.
"""
import argparse
import collections
import multiprocessing
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import campaign_common as common  # noqa: E402

# Table shapes: (row format, description, field lengths of the record,
# field of the unique key as (packed-row offset without flag bytes, length)).
# The unique key is always on field 0, a 4-byte normal field, which every
# row form stores first after the dynamic rows' flag bytes.
SHAPES = [
    ("fixed", "fields n4 n20 n8; key unique 4@f0; key 1@f1", [4, 20, 8]),
    ("fixed", "fields n4 n12 n3; key unique 4@f0; key packed 1@f1s; key 2@f2", [4, 12, 3]),
    ("dynamic", "fields n4 e20 p8 n6; key unique 4@f0; key 1@f1s", [4, 20, 8, 6]),
    ("dynamic", "fields n4 e40 z6; key unique 4@f0; key packed 1@f1s", [4, 40, 6]),
    ("dynamic", "fields n4 e30 b1; key unique 4@f0; key 1@f1s", [4, 30, 5]),
    ("compressed", "fields n4 e20 p8 n6; key unique 4@f0; key 1@f1s", [4, 20, 8, 6]),
    ("compressed", "fields n4 n20 n8; key unique 4@f0; key 1@f1", [4, 20, 8]),
]
STEPS = [("check", []), ("extended", ["-e"]), ("recover", ["-r"]), ("safe", ["-o"])]
COUNTS = ("crashes", "hangs", "sanitizer", "rows_lost", "partial")
# The positions at which the repairs' row scanners say they met something
# that is not a row (the first number of each such message).
SCAN_POSITION = re.compile(r"(?:Wrong bytesec: *\d+- *\d+- *\d+ at|impossible length \d+ at|"
                           r"wrong recordlength: -?\d+ at|Found wrong record at|"
                           r"Couldn't read hole record from|Found wrong packed record at) +(\d+)")


def limit_for(size):
    """A generous time limit: 30 s per megabyte of table, at least 30 s."""
    return max(30.0, 30.0 * size / 1e6)


class Case:
    def __init__(self, seed, number, programs, root, keep, verbose):
        self.seed = seed
        self.number = number
        self.rng = random.Random("%d:%d" % (seed, number))
        self.programs = programs
        self.root = root
        self.keep = keep
        self.verbose = verbose
        self.counts = collections.Counter()
        self.notes = []
        self.copied = set()

    def fail(self, what, text):
        self.counts[what] += 1
        self.notes.append("%s: %s" % (what, text))

    def run(self, args, cwd, limit):
        done = common.run(args, cwd, limit)
        fault = done.fault()
        if fault:
            self.fail({"hang": "hangs", "sanitizer": "sanitizer", "crash": "crashes"}[fault],
                      done.describe())
        return done

    # Making and damaging the table.

    def make(self, folder):
        fmt, description, lengths = self.rng.choice(SHAPES)
        self.format, self.lengths = fmt, lengths
        rows = self.rng.choice([1, 2, 20, 60, 150, 300]) if self.rng.random() < 0.3 \
            else self.rng.randint(3, 400)
        if "b1" in description:
            rows = min(rows, 120)
        updates = self.rng.randint(0, rows // 5 + 1)
        deletes = self.rng.randint(0, rows // 5 + 1)
        self.shape = "%s '%s' %d rows, %d updates, %d deletes" % (fmt, description, rows, updates,
                                                                   deletes)
        steps = [[self.programs.make_table, "t", description, str(rows),
                  str(self.rng.randint(1, 1 << 30)), str(updates), str(deletes)]]
        if fmt == "compressed":
            steps += [[self.programs.pellund, "-s", "-f", "t"],
                      [self.programs.torvane, "-rq", "-s", "t"]]
        for args in steps:
            done = self.run(args, folder, 120)
            if done.status != 0:
                if not done.fault():
                    self.fail("partial", "making the table failed\n" + done.describe())
                return False
        return True

    def damage(self, folder):
        """Damages t.ISM and t.ISD in place; returns the damaged byte ranges
        of each file, in the coordinates of the files before the damage."""
        ranges = {"ISM": [], "ISD": []}
        count = self.rng.choices([1, 2, 3], [6, 3, 1])[0]
        truncated = set()
        plan = []
        for _ in range(count):
            ext = self.rng.choice(["ISM", "ISD"])
            kind = self.rng.choices(["flip", "run", "truncate"], [5, 4, 1])[0]
            if kind == "truncate":
                if ext in truncated:
                    kind = "flip"
                truncated.add(ext)
            plan.append((ext, kind))
        # Truncations last, so that the other damage lands in the file.
        plan.sort(key=lambda item: item[1] == "truncate")
        for ext, kind in plan:
            name = os.path.join(folder, "t." + ext)
            with open(name, "rb") as f:
                data = bytearray(f.read())
            if not data:
                continue
            at = self.where(ext, len(data))
            if kind == "flip":
                bits = self.rng.randint(1, 4)
                for _ in range(bits):
                    pos = min(len(data) - 1, at + self.rng.randint(0, 7))
                    data[pos] ^= 1 << self.rng.randint(0, 7)
                    ranges[ext].append((pos, pos + 1))
                text = "%d bit(s) near %d" % (bits, at)
            elif kind == "run":
                length = min(len(data) - at, self.rng.choice([1, 2, 4, 8, 16, 64, 256]))
                fill = self.rng.choice(["random", "zero", "ones", "copy"])
                if fill == "random":
                    run = bytes(self.rng.randint(0, 255) for _ in range(length))
                elif fill == "zero":
                    run = bytes(length)
                elif fill == "ones":
                    run = b"\xff" * length
                else:
                    source = self.rng.randint(0, len(data) - length)
                    run = bytes(data[source:source + length])
                data[at:at + length] = run
                ranges[ext].append((at, at + length))
                text = "%d %s bytes at %d" % (length, fill, at)
            else:
                ranges[ext].append((at, len(data)))
                text = "cut to %d of %d bytes" % (at, len(data))
                del data[at:]
            with open(name, "wb") as f:
                f.write(data)
            self.notes_damage.append("%s %s: %s" % (ext, kind, text))
        return ranges

    def where(self, ext, size):
        """A position to damage: in the index file mostly its state or key
        pages, now and then anywhere."""
        if ext == "ISM" and self.rng.random() < 0.85:
            key_start = self.index_layout[1]
            if self.rng.random() < 0.3 or key_start >= size:
                return self.rng.randint(16, 199)
            return self.rng.randint(key_start, size - 1)
        return self.rng.randint(0, size - 1)

    # The check of what a repair left.

    def unique_key(self, stored, record=None):
        if self.format == "fixed":
            return stored[:4]
        if self.format == "dynamic":
            return stored[self.flag_bytes:self.flag_bytes + 4]
        return record[:4] if record is not None else None

    @staticmethod
    def copied_rows(untouched, damaged_ranges, damaged_file):
        """The stored bytes of the untouched rows whose first block (with
        its header) the damaged data file also holds at a position inside
        a damaged range: a copied run took it there, and a scanner that
        reads that copy gets the row back from it."""
        with open(damaged_file, "rb") as f:
            data = f.read()
        copied = set()
        for row in untouched:
            start, end = row.extents[0]
            block = data[start:end]
            for first, last in damaged_ranges:
                at = data.find(block, first)
                if 0 <= at < last:
                    copied.add(row.stored)
                    break
        return copied

    def repaired(self, folder, step, untouched, limit, repair_out):
        check = self.run([self.programs.torvane, "-e", "t"], folder, limit)
        if check.fault():
            return
        if check.status != 0:
            self.fail("partial", "after %s, -e fails\n%s" % (step, check.describe()))
            return
        try:
            after = common.read_rows(os.path.join(folder, "t"))
        except ValueError as error:
            self.fail("partial", "after %s the row oracle fails: %s" % (step, error))
            return
        if untouched is None:
            return
        present = collections.Counter(row.stored for row in after)
        wanted = collections.Counter(row.stored for row in untouched)
        missing = [stored for stored, n in wanted.items() if present[stored] < n]
        if not missing:
            return
        # A row that is not one of the untouched ones may have taken the
        # missing row's unique key first.
        others = [row.stored for row in after if row.stored not in wanted]
        records = [None] * len(after)
        if self.format == "compressed" and others:
            try:
                records = common.compressed_records(os.path.join(folder, "t"), self.lengths)
            except ValueError as error:
                self.fail("partial", "after %s the decoder fails: %s" % (step, error))
                return
        by_stored = {row.stored: rec for row, rec in zip(after, records)}
        taken = {self.unique_key(s, by_stored.get(s)) for s in others}
        lost = [s for s in missing if self.untouched_keys[s] not in taken]
        # A row (or deleted block) the scanner took from damaged bytes may
        # reach over the untouched rows behind it; the scan then resumes
        # off every block boundary of the file before the damage, and its
        # first message there names a position strictly inside a block.
        # The missing rows before that position, back to the last untouched
        # row that came back, are shown apart (they count as lost too); a
        # row that may have come back from a copy of it in the damaged bytes
        # does not stop the walk.
        order = sorted(untouched, key=lambda row: row.extents[0][0])
        lost_set = set(lost)
        overrun_set = set()
        for p in (int(p) for p in SCAN_POSITION.findall(repair_out)):
            if not any(start < p < end for start, end in self.blocks):
                continue
            i = len([row for row in order if row.extents[0][0] < p]) - 1
            while i >= 0 and (order[i].stored in lost_set or order[i].stored in self.copied):
                if order[i].stored in lost_set:
                    overrun_set.add(order[i].stored)
                i -= 1
        if lost:
            self.counts["rows_lost"] += len(lost)
            self.notes.append("rows_lost: %d untouched row(s) missing after %s, first %s" %
                              (len(lost), step, lost[0].hex()))
        overrun_rows = [s for s in lost if s in overrun_set]
        if overrun_rows:
            self.counts["overrun"] += len(overrun_rows)
            self.notes.append("overrun: of them, %d reached over by a row from damaged bytes" %
                              len(overrun_rows))

    def go(self):
        folder = tempfile.mkdtemp(prefix="corrupt.%d.%d." % (self.seed, self.number),
                                  dir=self.root)
        self.notes_damage = []
        try:
            self.body(folder)
        finally:
            failed = any(self.counts[c] for c in COUNTS)
            if failed and self.keep:
                self.notes.append("folder kept: %s" % folder)
            else:
                shutil.rmtree(folder, ignore_errors=True)
        return self

    def body(self, folder):
        table = os.path.join(folder, "t")
        if not self.make(folder):
            return
        options, _, _, self.flag_bytes = common.table_info(table)
        with open(table + ".ISM", "rb") as f:
            index = f.read()
        base = int.from_bytes(index[12:14], "little")
        self.index_layout = (base, int.from_bytes(index[base:base + 4], "little"))
        rows = common.read_rows(table)
        # Every block of the data file (rows, their later blocks, deleted
        # blocks) as the layout before the damage has them.
        self.blocks = [extent for row in rows for extent in row.extents]
        if self.format == "dynamic":
            with open(table + ".ISD", "rb") as f:
                whole = f.read()
            self.blocks = []
            for line in common.rows_oracle.dynamic_blocks(whole, common.table_info(table)[1]):
                pos, _, length = (int(x) for x in line.split())
                self.blocks.append((pos, pos + length))
        records = [None] * len(rows)
        if self.format == "compressed":
            records = common.compressed_records(table, self.lengths)
        self.untouched_keys = {row.stored: self.unique_key(row.stored, rec)
                               for row, rec in zip(rows, records)}
        with open(table + ".ISD", "rb") as f:
            data = f.read()
        rows_start = int.from_bytes(data[4:8], "little") if self.format == "compressed" else 0
        for ext in ("ISM", "ISD"):
            shutil.copy(table + "." + ext, os.path.join(folder, "before." + ext))
        ranges = self.damage(folder)
        for ext in ("ISM", "ISD"):
            shutil.copy(table + "." + ext, os.path.join(folder, "damaged." + ext))
        # Rows are compared only when the damage left the table's
        # definitions alone (see the module's text).
        base_pos, key_start = self.index_layout
        definitions = [(0, 16), (base_pos, key_start)]
        if self.format == "compressed":
            definitions_isd = [(0, rows_start)]
        else:
            definitions_isd = []

        def overlaps(spans, damaged):
            return any(a < d_end and d_start < b for a, b in spans for d_start, d_end in damaged)

        checked = not overlaps(definitions, ranges["ISM"]) and \
            not overlaps(definitions_isd, ranges["ISD"])
        untouched = None
        if checked:
            untouched = [row for row in rows if not overlaps(row.extents, ranges["ISD"])]
            self.copied = self.copied_rows(untouched, ranges["ISD"],
                                           os.path.join(folder, "damaged.ISD"))
            self.notes_damage.append("%d of %d rows untouched" % (len(untouched), len(rows)))
        else:
            self.counts["unchecked"] += 1
            self.notes_damage.append("definitions damaged, rows not compared")
        size = len(data) + len(index)
        limit = limit_for(size)
        for step, args in STEPS:
            for ext in ("ISM", "ISD"):
                shutil.copy(os.path.join(folder, "damaged." + ext), table + "." + ext)
            done = self.run([self.programs.torvane] + args + ["t"], folder, limit)
            if done.fault() or step in ("check", "extended"):
                continue
            if done.status != 0:
                if not checked:
                    self.counts["refused"] += 1
                elif (self.format == "compressed" and step == "recover"
                      and "Can't run standard recovery on compressed tables" in done.err):
                    self.counts["refused"] += 1
                else:
                    self.counts["rows_lost"] += len(untouched)
                    self.notes.append("rows_lost: %s failed, %d untouched row(s) not back\n%s" %
                                      (step, len(untouched), done.describe()))
                continue
            self.repaired(folder, step, untouched, limit, done.out)


def run_case(arguments):
    seed, number, build, root, keep, verbose, stop_at = arguments
    if stop_at and time.time() >= stop_at:
        return number, None, [], "", []
    case = Case(seed, number, common.Programs(build), root, keep, verbose)
    try:
        case.go()
    except Exception as error:  # the script's own fault: shown, counted as partial
        case.fail("partial", "campaign script error: %r" % error)
    return case.number, case.counts, case.notes, getattr(case, "shape", ""), \
        getattr(case, "notes_damage", [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build folder (build/asan)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--cases", type=int, default=100000)
    parser.add_argument("--case", type=int, default=None, help="replay this case alone")
    parser.add_argument("--first", type=int, default=0, help="number of the first case")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--tmp", default=None, help="folder for the cases' folders")
    parser.add_argument("--keep", action="store_true", help="keep failing cases' folders")
    parser.add_argument("--verbose", action="store_true", help="show every case's damage")
    parser.add_argument("--minutes", type=float, default=None,
                        help="start no case after this many minutes; the summary then counts "
                        "the cases from the first on that ran")
    args = parser.parse_args()
    programs = common.Programs(args.build)
    if programs.missing():
        parser.error("not built: %s" % ", ".join(programs.missing()))
    seed = args.seed if args.seed is not None else random.SystemRandom().randint(1, 2**31 - 1)
    numbers = [args.case] if args.case is not None else range(args.first, args.first + args.cases)
    print("corrupt: seed %d, cases %s, jobs %d" % (
        seed, "%d" % args.case if args.case is not None else "%d to %d" % (
            args.first, args.first + args.cases - 1), args.jobs), flush=True)
    stop_at = time.time() + 60 * args.minutes if args.minutes else None
    work = [(seed, n, args.build, args.tmp, args.keep, args.verbose, stop_at) for n in numbers]
    total = collections.Counter()
    done = 0
    with multiprocessing.Pool(args.jobs) as pool:
        # In case order, so that a campaign stopped by --minutes has run
        # exactly the cases before the first one it did not start.
        for number, counts, notes, shape, damage in pool.imap(run_case, work):
            if counts is None:
                print("corrupt: time is up; cases %d to %d not run" % (
                    number, numbers[-1]), flush=True)
                # The cases still running finish; every later one skips.
                pool.close()
                pool.join()
                break
            done += 1
            total.update(counts)
            failed = any(counts[c] for c in COUNTS)
            if failed or args.verbose or args.case is not None:
                print("case %d (--seed %d --case %d): %s; damage: %s" % (
                    number, seed, number, shape, "; ".join(damage)), flush=True)
                for note in notes:
                    print("  " + note.replace("\n", "\n    "), flush=True)
            if done % 1000 == 0:
                print("... %d cases, %s" % (done, " ".join(
                    "%s %d" % (c, total[c]) for c in COUNTS)), flush=True)
    print("corrupt summary: seed %d cases %d crashes %d hangs %d sanitizer %d "
          "rows-lost %d partial %d (overrun %d, refused %d, unchecked %d)" % (
              seed, done, total["crashes"], total["hangs"], total["sanitizer"],
              total["rows_lost"], total["partial"], total["overrun"], total["refused"],
              total["unchecked"]),
          flush=True)
    return 1 if any(total[c] for c in COUNTS) else 0


if __name__ == "__main__":
    sys.exit(main())
