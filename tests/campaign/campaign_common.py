"""What the campaign scripts share: finding the built programs, running one
under a time limit with the sanitizers reporting on standard error, and
reading a table's rows through the tests' independent oracles.

Python's standard library only; the row oracles are imported from their
test folders, never copied.
"""
import os
import signal
import struct
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "torvane"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "pellund"))

import rows_oracle  # noqa: E402  (tests/torvane)
import packed_decoder  # noqa: E402  (tests/pellund)

# Reports go to standard error and stop the program at the first one, so
# that one run shows at most one report and its status is not 0.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "halt_on_error=1:abort_on_error=0:detect_leaks=1:log_path=stderr",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:log_path=stderr",
}
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "ERROR: UndefinedBehaviorSanitizer")


class Programs:
    """The built programs of a build folder (build/asan, build/release)."""

    def __init__(self, build):
        build = os.path.abspath(build)
        self.torvane = os.path.join(build, "programs", "torvane", "torvane")
        self.pellund = os.path.join(build, "programs", "pellund", "pellund")
        self.make_table = os.path.join(build, "tests", "wz_make_table")

    def missing(self):
        return [p for p in (self.torvane, self.pellund, self.make_table) if not os.access(p, os.X_OK)]


class Run:
    """One finished (or stopped) run: status (negative: the signal that
    ended it), its output, and what went wrong with the process itself."""

    def __init__(self, args, status, out, err, hung):
        self.args = args
        self.status = status
        self.out = out
        self.err = err
        self.hung = hung

    @property
    def sanitizer(self):
        return any(mark in self.err for mark in SANITIZER_MARKS)

    @property
    def crashed(self):
        # A signal, or the status a sanitizer or the C++ runtime ends with
        # after a fatal report (abort is SIGABRT, so negative too).
        return not self.hung and self.status < 0

    def fault(self):
        """'hang', 'sanitizer', 'crash' or None."""
        if self.hung:
            return "hang"
        if self.sanitizer:
            return "sanitizer"
        if self.crashed:
            return "crash"
        return None

    def describe(self):
        tail = self.err.strip().splitlines()[-12:]
        return "$ %s\nstatus %s%s\n%s" % (" ".join(self.args), self.status,
                                          " (time limit reached)" if self.hung else "",
                                          "\n".join(tail))


def run(args, cwd, limit, env=None):
    """Runs args in cwd with HOME=cwd (no user's options file) and the
    sanitizer settings; a run past `limit` seconds has its whole process
    group killed and is marked hung."""
    full_env = dict(os.environ)
    full_env.update(SANITIZER_ENV)
    full_env["HOME"] = cwd
    if env:
        full_env.update(env)
    process = subprocess.Popen(args, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=limit)
        hung = False
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        hung = True
    return Run(args, process.returncode, out.decode("latin-1"), err.decode("latin-1"), hung)


def table_info(table):
    """(options, data length, record length, flag bytes) from the index
    file's header, state and base."""
    with open(table + ".ISM", "rb") as f:
        index = f.read()
    options = int.from_bytes(index[4:6], "little")
    base = int.from_bytes(index[12:14], "little")
    data_length = int.from_bytes(index[32:36], "little")
    record_length = int.from_bytes(index[base + 24:base + 28], "little")
    flag_bytes = int.from_bytes(index[base + 76:base + 80], "little")
    return options, data_length, record_length, flag_bytes


class Row:
    """A live row: its stored bytes (the oracle's form: the record for fixed
    rows, the packed row for dynamic ones, prefix and bit string for
    compressed ones) and the byte ranges of the data file that hold it."""

    def __init__(self, stored, extents):
        self.stored = stored
        self.extents = extents


def read_rows(table):
    """Every live row of a sound table, in file order, read by the tests'
    oracles alone.  Raises ValueError when the files do not read as a
    table."""
    try:
        options, data_length, record_length, _ = table_info(table)
        with open(table + ".ISD", "rb") as f:
            data = f.read()
        rows = []
        if options & rows_oracle.OPT_COMPRESSED:
            header_length = int.from_bytes(data[4:8], "little")
            width = data[26]
            pos = header_length
            while pos < data_length:
                length = int.from_bytes(data[pos:pos + width], "little")
                end = pos + width + length
                if end > len(data):
                    raise ValueError("compressed row at %d past the file" % pos)
                rows.append(Row(data[pos:end], [(pos, end)]))
                pos = end
        elif options & rows_oracle.OPT_DYNAMIC:
            if data_length > len(data):
                raise ValueError("data length past the file")
            for packed, chain in rows_oracle.dynamic_rows(data, data_length):
                extents = []
                for block in chain:
                    whole = rows_oracle.decode_block(data, block)[1]
                    extents.append((block, block + whole))
                rows.append(Row(packed, extents))
        else:
            for pos in range(0, min(data_length, len(data)) - record_length + 1, record_length):
                if data[pos] != 0:
                    rows.append(Row(data[pos:pos + record_length], [(pos, pos + record_length)]))
        return rows
    except (SystemExit, IndexError, struct.error) as error:
        raise ValueError(str(error))


def compressed_records(table, field_lengths):
    """The decoded records of a compressed table, in file order, through the
    independent compressed-file decoder.  Raises ValueError when it refuses
    the file."""
    with open(table + ".ISD", "rb") as f:
        data = f.read()
    records = []

    def emit(kind, *words):
        if kind == "row":
            records.append(words[1])

    try:
        packed_decoder.decode_file(data, [int(n) for n in field_lengths], emit)
    except (IndexError, struct.error) as error:
        raise ValueError(str(error))
    return records
