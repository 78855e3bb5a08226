#!/usr/bin/env python3
"""The progress line, with standard error a pseudo-terminal and not.

- On a terminal, a run of more than a second redraws one line on standard
  error ("\\r" and the line, then erase to the end of the line), naming the
  step, the share of the input read, the result rows written and the time,
  and erases it when it ends; the output is the same as without it. The line
  keeps within the terminal's width less one column: at 200 columns in its
  long form, at 60 in its short form, and at 80 where the terminal reports no
  width (a pseudo-terminal whose size nobody set).
- Standard error not a terminal: nothing is written to it.
- --progress with standard error a file: whole lines, at most one a second.
- --no-progress on a terminal: nothing.
- Standard input a pipe that is still being read: the line shows the bytes
  read so far (its size is not known yet), not a share of it.

The run is made to last seconds by spilling every join in blocks of a few
hundred rows (NATJOIN_SPILL_BLOCK_ROWS).

Usage: progress_test.py NATJOIN
"""
import fcntl
import os
import random
import re
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time

LINE = re.compile(
    rb"natjoin: (starting|reading relation \d+ of 3( \"[RST]\")?|joining relation \d+ of 3( \"[RST]\")?"
    rb"|writing the result), \d+% of the input read, \d+ result rows written, \d+:\d\d"
    rb"(, about \d+:\d\d left)?")

# The form for narrow terminals.
SHORT_LINE = re.compile(
    rb"natjoin: (starting|reading \d+/3( \"[RST]\")?|joining \d+/3( \"[RST]\")?|writing),"
    rb" \d+% read, \d+ rows, \d+:\d\d(, \d+:\d\d left)?")


# While standard input is read, before its size is known.
# A slow machine may still be reading the rest of the stream at a later draw,
# by then past a mebibyte.
STREAM_LINE = re.compile(rb"natjoin: starting, (\d+ [KMG]iB) of the input read, 0 result rows written, \d+:\d\d")


def chain_input(path, rows):
    generator = random.Random(1)
    with open(path, "w") as f:
        f.write("R,S,T\n\nR(a int, b int)\n")
        f.writelines(f"{i},{generator.randrange(rows)}\n" for i in range(rows))
        f.write("\nS(b int, c int)\n")
        f.writelines(f"{generator.randrange(rows)},{generator.randrange(rows)}\n" for _ in range(rows))
        f.write("\nT(c int, d char)\n")
        f.writelines(f"{generator.randrange(rows)},d{i}\n" for i in range(rows))
        f.write("\n")


def run(natjoin, work, options, stderr_terminal, columns=None):
    """Runs natjoin on the input; returns (status, seconds, what reached stderr).
    A terminal is `columns` wide, or of no size set when that is None."""
    env = dict(os.environ, NATJOIN_SPILL_BLOCK_ROWS="200")
    args = [natjoin, *options, "--threads", "1", "--temp-dir", work,
            os.path.join(work, "in"), os.path.join(work, "out")]
    started = time.monotonic()
    if not stderr_terminal:
        with open(os.path.join(work, "stderr"), "wb") as stderr:
            status = subprocess.run(args, stdin=subprocess.DEVNULL, stderr=stderr, env=env,
                                    timeout=600).returncode
        with open(os.path.join(work, "stderr"), "rb") as f:
            return status, time.monotonic() - started, f.read()
    controller, terminal = os.openpty()
    if columns is not None:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=terminal, env=env)
    os.close(terminal)
    seen = b""
    while process.poll() is None:
        ready, _, _ = select.select([controller], [], [], 0.05)
        if ready:
            try:
                seen += os.read(controller, 65536)
            except OSError:
                pass
    while select.select([controller], [], [], 0.2)[0]:
        try:
            chunk = os.read(controller, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(controller)
    return process.returncode, time.monotonic() - started, seen


def run_from_a_pipe(natjoin, work, first, pause):
    """Runs natjoin --progress on the input from a pipe that gets `first`
    bytes, then nothing for `pause` seconds, then the rest; returns (status,
    what reached stderr)."""
    with open(os.path.join(work, "in"), "rb") as f:
        data = f.read()
    with open(os.path.join(work, "stderr"), "wb") as stderr:
        process = subprocess.Popen([natjoin, "--progress", "--threads", "1", "-", os.path.join(work, "out")],
                                   stdin=subprocess.PIPE, stderr=stderr)
        process.stdin.write(data[:first])
        process.stdin.flush()
        time.sleep(pause)
        process.stdin.write(data[first:])
        process.stdin.close()
        status = process.wait(timeout=600)
    with open(os.path.join(work, "stderr"), "rb") as f:
        return status, f.read()


def main():
    natjoin = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        chain_input(os.path.join(work, "in"), 300000)
        status, _, _ = run(natjoin, work, ["--no-progress"], False)
        with open(os.path.join(work, "out"), "rb") as f:
            expected = f.read()

        # (columns set, the width the line keeps within, the form its draws take)
        for columns, width, form in [(None, 80, SHORT_LINE), (60, 60, SHORT_LINE), (200, 200, LINE)]:
            where = f"terminal of {columns or 'unknown'} columns"
            status, seconds, seen = run(natjoin, work, [], True, columns)
            with open(os.path.join(work, "out"), "rb") as f:
                same = f.read() == expected
            if seconds < 1.5:
                print(f"skipped: the run took only {seconds:.1f} s")
                return 0
            draws = seen.split(b"\r")
            lines = [draw[:-len(b"\x1b[K")] for draw in draws
                     if draw.endswith(b"\x1b[K") and draw != b"\x1b[K"]
            if status != 0 or not same:
                problems.append(f"{where}: status {status}, output the same: {same}")
            if not lines or not all(form.fullmatch(line) for line in lines):
                problems.append(f"{where}: lines not as expected: {seen[:300]!r}")
            wide = [line for line in lines if len(line) >= width]
            if wide:
                problems.append(f"{where}: a line of {len(wide[0])} columns: {wide[0]!r}")
            if not seen.endswith(b"\r\x1b[K"):
                problems.append(f"{where}: the line was not erased at the end: {seen[-100:]!r}")
            if b"\n" in seen.replace(b"\r\n", b""):
                problems.append(f"{where}: a line end was written")
            if len(lines) > 10 * seconds + 5:
                problems.append(f"{where}: {len(lines)} draws in {seconds:.1f} s, more than ten a second")
            if not any(b"writing" in line for line in lines):
                problems.append(f"{where}: the writing step never showed")

        status, seconds, seen = run(natjoin, work, [], False)
        if status != 0 or seen:
            problems.append(f"not a terminal: status {status}, stderr {seen[:200]!r}")

        status, seconds, seen = run(natjoin, work, ["--progress"], False)
        logged = seen.split(b"\n")
        if status != 0 or logged[-1] != b"" or not all(LINE.fullmatch(line) for line in logged[:-1]):
            problems.append(f"--progress to a file: status {status}, stderr {seen[:300]!r}")
        elif not 1 <= len(logged) - 1 <= seconds + 1:
            problems.append(f"--progress to a file: {len(logged) - 1} lines in {seconds:.1f} s")

        status, seconds, seen = run(natjoin, work, ["--no-progress"], True)
        if status != 0 or seen:
            problems.append(f"--no-progress on a terminal: status {status}, saw {seen[:200]!r}")

        # 64 KiB in, then a pause of more than two lines' time.
        status, seen = run_from_a_pipe(natjoin, work, 65536, 2.6)
        with open(os.path.join(work, "out"), "rb") as f:
            same = f.read() == expected
        logged = seen.split(b"\n")[:-1]
        starting = [line for line in logged if line.startswith(b"natjoin: starting")]
        if status != 0 or not same:
            problems.append(f"from a pipe: status {status}, output the same: {same}")
        matches = [STREAM_LINE.fullmatch(line) for line in starting]
        # The lines at one and two seconds come within the pause.
        if len(starting) < 2 or not all(matches) or [m.group(1) for m in matches[:2]] != [b"64 KiB", b"64 KiB"]:
            problems.append(f"from a pipe: the lines while it is read are not '64 KiB of the input read': "
                            f"{seen[:300]!r}")
        if not all(LINE.fullmatch(line) for line in logged if line not in starting):
            problems.append(f"from a pipe: lines not as expected once it is read: {seen[:300]!r}")
    for problem in problems:
        print(f"FAIL {problem}")
    if not problems:
        print("ok progress")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
