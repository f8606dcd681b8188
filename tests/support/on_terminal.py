#!/usr/bin/env python3
"""Runs a program with its standard output, its standard error or both on
pseudo-terminals.

    on_terminal.py <streams> <argv0> <program> [<argument> ...]

<streams> is "out", "err" or "out,err": each stream named is the slave side
of a pseudo-terminal of its own, in raw mode (bytes pass as written: no
carriage return is added before a line feed); a stream not named is a
pipe.  Standard input is /dev/null.  What the program wrote on its standard
output comes out on this script's standard output, and likewise standard
error, byte for byte.  The script exits with the program's status, or 128
plus the number of the signal that ended it.
"""
import os
import pty
import selectors
import subprocess
import sys
import tty


def main():
    streams = sys.argv[1].split(",")
    argv0, program, args = sys.argv[2], sys.argv[3], sys.argv[4:]
    ours, theirs = {}, {}
    for name in ("out", "err"):
        if name in streams:
            ours[name], theirs[name] = pty.openpty()
            tty.setraw(theirs[name])
        else:
            ours[name], theirs[name] = os.pipe()
    child = subprocess.Popen([argv0] + args, executable=program, stdin=subprocess.DEVNULL,
                             stdout=theirs["out"], stderr=theirs["err"])
    for fd in theirs.values():
        os.close(fd)
    got = {"out": bytearray(), "err": bytearray()}
    selector = selectors.DefaultSelector()
    for name, fd in ours.items():
        selector.register(fd, selectors.EVENT_READ, name)
    while selector.get_map():
        for key, _ in selector.select():
            try:
                data = os.read(key.fd, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                data = b""
            if data:
                got[key.data] += data
            else:
                selector.unregister(key.fd)
                os.close(key.fd)
    status = child.wait()
    sys.stdout.buffer.write(got["out"])
    sys.stderr.buffer.write(got["err"])
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
