#!/usr/bin/env python3
"""Runs a command and reports its peak anonymous memory and what it wrote.

    peak_anon.py [--interval-ms 5] [--report FILE] [--watch-dir DIR] -- COMMAND ARGS...

natjoin's --memory-limit is a budget for the memory natjoin allocates itself, not for the
input file it maps (those pages belong to the page cache) nor for the output it writes. The
figure that budget has to bound is therefore RssAnon, which neither /usr/bin/time nor
getrusage gives: both report VmHWM, the peak of all resident pages, mapped file included.
The CI test that holds natjoin's RssAnon to its --memory-limit plus 32 MiB and
bench/spill.sh and bench/huge.sh run natjoin under this script.

The command runs with this script's standard input, output and error. Every --interval-ms
milliseconds /proc/PID/status is read for RssAnon and VmHWM (kept: the largest seen), and
/proc/PID/io for wchar and write_bytes (kept: the last seen). The kernel keeps no high-water
mark of RssAnon, so a peak shorter than the interval can be missed; VmHWM is one, so only
growth in the last interval can be. (The exit's ru_maxrss is not used: a child spawned by
Python starts with Python's own peak, some 14 MiB, carried over by exec.) The child is
waited for without being reaped first, so /proc/PID/io is read once more after its last
write.

When it ends, one line goes to FILE (replaced), or to standard error:

    peak_rss_anon_kib=123 vm_hwm_kib=456 wchar=789 write_bytes=0 samples=40 seconds=1.23

and with --watch-dir, " peak_dir_bytes=N" at its end: the most bytes seen allocated at once
(st_blocks, so a sparse file counts what it holds) to the files under DIR and to the files
made there that the command holds open after removing their names, read every 50 ms (or
every interval, when that is longer): how much temporary space a command that puts its
files there needed. A directory that does not exist yet holds 0 bytes.

wchar counts every byte the command passed to write() and its kin, the output file
included; write_bytes what reached the storage layer (0 while it sits in the page cache).
Either is -1 when /proc/PID/io could not be read at all. Only the command's own process
is measured, not processes it starts. The exit status is the command's, 128 + the signal's
number when a signal ended it, and 127 when it could not be started. SIGINT and SIGTERM
are passed on to the command, and the report is still written.
"""
import argparse
import os
import signal
import sys
import time


def read_fields(path, names):
    """{name: int} for the 'name: value' or 'name value' lines of a /proc file; {} if gone."""
    try:
        with open(path, "rb") as source:
            text = source.read().decode("ascii", "replace")
    except OSError:  # the process ended (or was reaped) between samples
        return {}
    fields = {}
    for line in text.splitlines():
        name, _, value = line.partition(":")
        if name in names:
            fields[name] = int(value.split()[0])
    return fields


def named_files(path, found):
    """Adds {(device, inode): allocated bytes} of the files under path, subdirectories included."""
    try:
        entries = list(os.scandir(path))
    except OSError:  # not made yet, or removed
        return
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                named_files(entry.path, found)
            elif entry.is_file(follow_symlinks=False):
                info = entry.stat(follow_symlinks=False)
                found[(info.st_dev, info.st_ino)] = info.st_blocks * 512
        except OSError:  # removed between the listing and the look
            pass


def directory_bytes(path, pid):
    """The bytes allocated to the files under path, and to the files there the process holds
    open after removing their names (as temporary files often are): their descriptors in
    /proc/PID/fd still name the place they were made."""
    found = {}
    named_files(path, found)
    prefix = os.path.join(os.path.realpath(path), "")
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        descriptors = []
    for descriptor in descriptors:
        link = f"/proc/{pid}/fd/{descriptor}"
        try:
            if os.readlink(link).startswith(prefix):
                info = os.stat(link)
                found[(info.st_dev, info.st_ino)] = info.st_blocks * 512
        except OSError:  # closed between the listing and the look
            pass
    return sum(found.values())


def main(argv):
    if "--" in argv:
        split = argv.index("--")
        options, command = argv[:split], argv[split + 1 :]
    else:
        options, command = [], argv
    parser = argparse.ArgumentParser(
        prog="peak_anon.py", usage="%(prog)s [--interval-ms MS] [--report FILE] [--watch-dir DIR] -- COMMAND ARGS...")
    parser.add_argument("--interval-ms", type=float, default=5.0, help="sampling interval (default 5)")
    parser.add_argument("--report", help="file for the report line (default: standard error)")
    parser.add_argument("--watch-dir", help="report the peak bytes of the files under this directory")
    args = parser.parse_args(options)
    if not command:
        parser.error("no command given (put it after --)")
    if args.interval_ms <= 0:
        parser.error("--interval-ms must be positive")

    started = time.monotonic()
    try:
        pid = os.posix_spawnp(command[0], command, os.environ)
    except OSError as error:
        print(f"peak_anon.py: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
        return 127

    def pass_on(number, _frame):
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass

    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, pass_on)

    peak_anon = peak_hwm = samples = peak_dir = 0
    io = {"wchar": -1, "write_bytes": -1}
    dir_interval = max(0.05, args.interval_ms / 1000)
    dir_due = time.monotonic()

    def sample():
        nonlocal peak_anon, peak_hwm, samples, peak_dir, dir_due
        if args.watch_dir and time.monotonic() >= dir_due:
            peak_dir = max(peak_dir, directory_bytes(args.watch_dir, pid))
            dir_due = time.monotonic() + dir_interval
        status = read_fields(f"/proc/{pid}/status", ("RssAnon", "VmHWM"))
        if "RssAnon" in status:  # a process that has exited has no memory lines
            samples += 1
            peak_anon = max(peak_anon, status["RssAnon"])
            peak_hwm = max(peak_hwm, status.get("VmHWM", 0))
        io.update(read_fields(f"/proc/{pid}/io", ("wchar", "write_bytes")))

    # WNOWAIT leaves the exited child a zombie, whose /proc/PID/io still holds its totals.
    while os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        sample()
        time.sleep(args.interval_ms / 1000)
    sample()
    _, wait_status = os.waitpid(pid, 0)
    seconds = time.monotonic() - started

    line = (f"peak_rss_anon_kib={peak_anon} vm_hwm_kib={peak_hwm} wchar={io['wchar']}"
            f" write_bytes={io['write_bytes']} samples={samples} seconds={seconds:.3f}"
            + (f" peak_dir_bytes={peak_dir}" if args.watch_dir else "") + "\n")
    if args.report:
        with open(args.report, "w") as report:
            report.write(line)
    else:
        sys.stderr.write(line)
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
