#!/usr/bin/env python3
"""Runs a command N times and prints the best wall time and the peak memory.

Usage: run_timed.py RUNS STDERR [--remove FILE]... -- COMMAND...

STDERR is where the command's standard error goes: null, file, pipe or pty
(a pseudo-terminal whose output is read and thrown away). Before every run
each FILE given with --remove is deleted. The output is one line:
"<best seconds> <peak resident KB>". The peak comes from one more run under
/usr/bin/time: a child forked from this interpreter would count the
interpreter's own pages as its peak.
"""
import os
import pty
import sys
import tempfile
import threading
import time


def drain(fd):
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass


def run_once(command, stderr_kind):
    reader = None
    close_after = []
    if stderr_kind == "null":
        err = os.open(os.devnull, os.O_WRONLY)
        close_after.append(err)
    elif stderr_kind == "file":
        handle = tempfile.TemporaryFile()
        err = handle.fileno()
        close_after.append(handle)
    elif stderr_kind == "pipe":
        read_end, err = os.pipe()
        reader = threading.Thread(target=drain, args=(read_end,), daemon=True)
        close_after.append(err)
    elif stderr_kind == "pty":
        master, err = pty.openpty()
        reader = threading.Thread(target=drain, args=(master,), daemon=True)
        close_after.append(err)
    else:
        raise SystemExit("unknown stderr kind " + stderr_kind)
    devnull_in = os.open(os.devnull, os.O_RDONLY)
    devnull_out = os.open(os.devnull, os.O_WRONLY)
    if reader:
        reader.start()
    # posix_spawn, not fork: forking this interpreter would add its own
    # page tables' copy, about a millisecond, to every run measured.
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, devnull_in, 0),
        (os.POSIX_SPAWN_DUP2, devnull_out, 1),
        (os.POSIX_SPAWN_DUP2, err, 2),
    ])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    for thing in close_after:
        if isinstance(thing, int):
            os.close(thing)
        else:
            thing.close()
    os.close(devnull_in)
    os.close(devnull_out)
    if reader:
        reader.join(timeout=5)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit("%s exited with %d" % (" ".join(command), code))
    return elapsed, usage.ru_maxrss


def main():
    args = sys.argv[1:]
    runs = int(args.pop(0))
    stderr_kind = args.pop(0)
    removes = []
    while args and args[0] == "--remove":
        args.pop(0)
        removes.append(args.pop(0))
    if args and args[0] == "--":
        args.pop(0)
    def remove():
        for name in removes:
            try:
                os.remove(name)
            except FileNotFoundError:
                pass

    best = None
    for _ in range(runs):
        remove()
        elapsed, _ = run_once(args, stderr_kind)
        best = elapsed if best is None else min(best, elapsed)
    remove()
    with tempfile.NamedTemporaryFile("r") as report:
        run_once(["/usr/bin/time", "-f", "%M", "-o", report.name] + args, stderr_kind)
        peak = int(report.read().split()[-1])
    print("%.6f %d" % (best, peak))


if __name__ == "__main__":
    main()
