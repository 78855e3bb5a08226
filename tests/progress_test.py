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
  read so far (its size is not known yet), not a share of it, and no time
  left; on a terminal, with the pipe fed in pieces, every draw made before
  the pipe ended shows so. Once the stream has come, the time left is at the
  pace of the reading since then: the seconds spent waiting on the stream do
  not count.

The run is made to last seconds by spilling every join in blocks of a few
hundred rows (NATJOIN_SPILL_BLOCK_ROWS), on an input whose size is chosen from
how fast this binary runs (a sanitizer's build is many times slower).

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
import threading
import time

LINE = re.compile(
    rb"natjoin: (starting|reading relation \d+ of 3( \"[RST]\")?|joining relation \d+ of 3( \"[RST]\")?"
    rb"|writing the result), \d+% of the input read, (\d+ of )?\d+ result rows written, \d+:\d\d"
    rb"(, about \d+:\d\d left)?")

# The form for narrow terminals.
SHORT_LINE = re.compile(
    rb"natjoin: (starting|reading \d+/3( \"[RST]\")?|joining \d+/3( \"[RST]\")?|writing),"
    rb" \d+% read, (\d+ of )?\d+ rows, \d+:\d\d(, \d+:\d\d left)?")


# While standard input is read, before its size is known.
# A slow machine may still be reading the rest of the stream at a later draw,
# by then past a mebibyte.
STREAM_LINE = re.compile(rb"natjoin: starting, (\d+ [KMG]iB) of the input read, 0 result rows written, \d+:\d\d")

# Before the run starts (here: while natjoin waits for its OUTPUT, a FIFO, to
# be opened), a line says the bytes read so far, none, in the long form where
# it fits or the short.
STARTING = re.compile(rb"natjoin: starting, 0 KiB (of the input read, 0 result rows written|read, 0 rows), \d+:\d\d")

# A line with the time the reading still needs: the share read, the time so
# far and the time left.
ESTIMATE = re.compile(rb"natjoin: reading relation \d+ of 3( \"[RST]\")?, (\d+)% of the input "
                      rb"read, \d+ result rows written, (\d+):(\d\d), about (\d+):(\d\d) left")

UNITS = {b"KiB": 1 << 10, b"MiB": 1 << 20, b"GiB": 1 << 30}

# How long a run should last: long enough for the line to be drawn at every
# step, writing included, and short enough not to slow the suite.
RUN_SECONDS = 3.0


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


def step_of(line):
    """The step a line names: its text up to the first comma."""
    return line.split(b",", 1)[0]


def open_terminal(columns):
    """A pseudo-terminal (controller, terminal), `columns` wide or of no size
    set when that is None."""
    controller, terminal = os.openpty()
    if columns is not None:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return controller, terminal


def watch_terminal(process, controller, started, seen=None):
    """What reached the terminal until `process` ended and the terminal went
    quiet, as (seconds since `started`, bytes) in the order it came, appended
    to `seen` as it comes (another thread may look at it meanwhile)."""
    seen = [] if seen is None else seen
    while process.poll() is None:
        ready, _, _ = select.select([controller], [], [], 0.05)
        if ready:
            try:
                seen.append((time.monotonic() - started, os.read(controller, 65536)))
            except OSError:
                pass
    while select.select([controller], [], [], 0.2)[0]:
        try:
            chunk = os.read(controller, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen.append((time.monotonic() - started, chunk))
    os.close(controller)
    return seen


def timed_draws(seen):
    """The lines drawn on a terminal ("\\r", the line, erase to its end), each
    with the time it was seen by."""
    drawn = []
    pending = b""
    for at, chunk in seen:
        pending += chunk
        while b"\x1b[K" in pending:
            draw, pending = pending.split(b"\x1b[K", 1)
            draw = draw.rsplit(b"\r", 1)[-1]
            if draw:
                drawn.append((at, draw))
    return drawn


def read_fifo(descriptor, process, pause=None):
    """Reads the FIFO open on `descriptor` (without blocking) until `process`
    has ended; returns (what came, whether the reading paused and the run
    ended meanwhile). With `pause` (bytes, condition): once those bytes have
    come, nothing more is read until condition() holds or the run has ended,
    so that a run with more to write waits on its output meanwhile."""
    got = []
    ended_meanwhile = False
    try:
        while True:
            select.select([descriptor], [], [], 0.05)
            try:
                chunk = os.read(descriptor, 1 << 20)
            except BlockingIOError:
                continue
            if chunk:
                got.append(chunk)
                if pause and pause[0] in b"".join(got[-2:]):
                    wait_for(lambda: pause[1]() or process.poll() is not None)
                    ended_meanwhile = not pause[1]()
                    pause = None
            elif process.poll() is not None:
                break
            else:
                time.sleep(0.01)  # no writer yet, or between its writes
    finally:
        os.close(descriptor)
    return b"".join(got), ended_meanwhile


def read_fifo_after(path, gate, process, pause=None):
    """Opens the FIFO at `path` once gate() holds and reads it as read_fifo
    does. natjoin opens its OUTPUT, a FIFO, before it reads the input and
    waits there for a reader: every step from reading on comes after the
    gate."""
    wait_for(lambda: gate() or process.poll() is not None)
    return read_fifo(os.open(path, os.O_RDONLY | os.O_NONBLOCK), process, pause)


def run(natjoin, work, options, stderr_terminal, columns=None, gated=False, short_writing=None):
    """Runs natjoin on the input; returns (status, seconds, what reached stderr).
    A terminal is `columns` wide, or of no size set when that is None. With
    `gated`, OUTPUT is a FIFO read only once the line has been drawn or
    logged, so that the rest of the run comes after its first line, and
    once the result's first bytes came, only once the writing step has been
    drawn or logged; its bytes end in `out` as a file's would, and
    `short_writing` gets whether the run ended before that (its result fit in
    what the pipe and natjoin hold: too short a step to be drawn)."""
    env = dict(os.environ, NATJOIN_SPILL_BLOCK_ROWS="200")
    out = os.path.join(work, "out")
    fifo = os.path.join(work, "out.fifo")
    if gated and not os.path.exists(fifo):
        os.mkfifo(fifo)
    args = [natjoin, *options, "--threads", "1", "--temp-dir", work,
            os.path.join(work, "in"), fifo if gated else out]
    stderr_path = os.path.join(work, "stderr")
    seen = []
    started = time.monotonic()
    if stderr_terminal:
        controller, terminal = open_terminal(columns)
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=terminal, env=env)
        os.close(terminal)
        drawn = lambda: b"\x1b[K" in b"".join(chunk for _, chunk in list(seen))
        writing = lambda: any(b"writing" in line for _, line in timed_draws(list(seen)))
    else:
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=stderr, env=env)
        drawn = lambda: b"\n" in open(stderr_path, "rb").read()
        writing = lambda: b"writing" in open(stderr_path, "rb").read()
    if gated:
        got = []
        # The result's first line, written once the writing step has begun.
        pause = (b"\nresult(", writing)
        reader = threading.Thread(target=lambda: got.append(read_fifo_after(fifo, drawn, process, pause)))
        reader.start()
    if stderr_terminal:
        watch_terminal(process, controller, started, seen)
    status = process.wait(timeout=600)
    seconds = time.monotonic() - started
    if gated:
        reader.join()
        with open(out, "wb") as f:
            f.write(got[0][0])
        if short_writing is not None:
            short_writing.append(got[0][1])
    if stderr_terminal:
        return status, seconds, b"".join(chunk for _, chunk in seen)
    with open(stderr_path, "rb") as f:
        return status, seconds, f.read()


def sized_input(natjoin, work):
    """Writes the input, its rows chosen so that a run lasts about
    RUN_SECONDS on this binary; returns the output of a run without the line."""
    rows = 10000
    for _ in range(4):
        chain_input(os.path.join(work, "in"), rows)
        status, seconds, _ = run(natjoin, work, ["--no-progress"], False)
        if status != 0 or 0.9 * RUN_SECONDS <= seconds <= 1.6 * RUN_SECONDS or rows >= 3000000:
            break
        # A run grows a little faster than its rows, and a tiny one is mostly
        # the start of the process: a guess from it would overshoot.
        rows = min(3000000, int(rows * (RUN_SECONDS / max(seconds, 0.01)) ** 0.85))
    with open(os.path.join(work, "out"), "rb") as f:
        return f.read()


# How long the test waits for an event it drives the run by (a line drawn or
# logged) before it goes on without it, and the check that needed it fails:
# only a run that hangs, or a machine stopped for that long, comes to it.
EVENT_TIMEOUT = 120.0


def wait_for(condition):
    """Waits until condition() holds, at most EVENT_TIMEOUT seconds; returns
    whether it did."""
    deadline = time.monotonic() + EVENT_TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def run_from_a_pipe(natjoin, work, first):
    """Runs natjoin --progress on the input from a pipe that gets `first`
    bytes, then nothing until two lines have been logged, then the rest;
    returns (status, what reached stderr)."""
    with open(os.path.join(work, "in"), "rb") as f:
        data = f.read()
    path = os.path.join(work, "stderr")
    with open(path, "wb") as stderr:
        process = subprocess.Popen([natjoin, "--progress", "--threads", "1", "-", os.path.join(work, "out")],
                                   stdin=subprocess.PIPE, stderr=stderr)
        process.stdin.write(data[:first])
        process.stdin.flush()
        wait_for(lambda: open(path, "rb").read().count(b"\n") >= 2 or process.poll() is not None)
        try:
            process.stdin.write(data[first:])
            process.stdin.close()
        except BrokenPipeError:
            pass  # natjoin ended early: its status tells
        status = process.wait(timeout=600)
    with open(path, "rb") as f:
        return status, f.read()


def byte_count(count):
    """The bytes received as the line shows them (progress.cc)."""
    units = [b"KiB", b"MiB", b"GiB", b"TiB"]
    count //= 1024
    unit = 0
    while count >= 1024 and unit + 1 < len(units):
        count //= 1024
        unit += 1
    return b"%d %s" % (count, units[unit])


def run_from_a_slow_pipe(natjoin, work, pieces):
    """Runs natjoin with standard error a terminal of 200 columns on the input
    from a pipe fed in `pieces`, each once a line has shown the one before it
    received, and closed once a line has shown the last; returns (status, the
    draws as `timed_draws` gives them, the seconds at which the pipe began to
    close, and the bytes written to it by each second: a list of (seconds,
    bytes) of each piece as its write started)."""
    with open(os.path.join(work, "in"), "rb") as f:
        data = f.read()
    controller, terminal = open_terminal(200)
    env = dict(os.environ, NATJOIN_SPILL_BLOCK_ROWS="200")
    started = time.monotonic()
    args = [natjoin, "--threads", "1", "--temp-dir", work, "-", os.path.join(work, "out")]
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stderr=terminal, env=env)
    os.close(terminal)
    fed = []
    closed = []
    seen = []

    def shown(total):
        wanted = b"natjoin: starting, " + byte_count(total) + b" of"
        return process.poll() is not None or any(line.startswith(wanted) for _, line in timed_draws(list(seen)))

    def feed():
        size = -(-len(data) // pieces)
        try:
            for at in range(0, len(data), size):
                total = at + len(data[at:at + size])
                fed.append((time.monotonic() - started, total))
                process.stdin.write(data[at:at + size])
                process.stdin.flush()
                wait_for(lambda: shown(total))
        except BrokenPipeError:
            pass  # natjoin ended early: its status tells
        closed.append(time.monotonic() - started)
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    watch_terminal(process, controller, started, seen)
    feeder.join()
    return process.wait(timeout=600), timed_draws(seen), closed[0], fed


def run_beside_the_output(natjoin, work, same):
    """Runs natjoin IN - with standard error a terminal of 200 columns, and
    standard output that terminal (`same`) or another one, read only once the
    line has been drawn, then (on another terminal) once more after its first
    bytes came; returns (status, what reached standard error's terminal, what
    reached standard output's, and whether a line was drawn after the output's
    first bytes came)."""
    controller, terminal = open_terminal(200)
    output_controller, output_terminal = open_terminal(200) if not same else (controller, terminal)
    env = dict(os.environ, NATJOIN_SPILL_BLOCK_ROWS="200")
    args = [natjoin, "--threads", "1", "--temp-dir", work, "-", "-"]
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=output_terminal, stderr=terminal, env=env)
    os.close(terminal)
    if not same:
        os.close(output_terminal)
    started = time.monotonic()
    seen = []
    output = []
    drawn_after = []

    def drawn_since(at):
        return any(when >= at and b"\x1b[K" in chunk for when, chunk in list(seen))

    def feed():
        # The input comes once the line is there, so that the output comes after it.
        wait_for(lambda: process.poll() is not None or drawn_since(0))
        with open(os.path.join(work, "in"), "rb") as f:
            data = f.read()
        try:
            process.stdin.write(data)
            process.stdin.close()
        except BrokenPipeError:
            pass  # natjoin ended early: its status tells

    def read_output():
        first = True
        while True:
            ready = select.select([output_controller], [], [], 0.05)[0]
            if not ready and process.poll() is not None:
                break
            try:
                chunk = os.read(output_controller, 65536) if ready else b""
            except OSError:
                break
            output.append(chunk)
            if chunk and first:
                # The run now waits on its output: a line that is still
                # there is drawn meanwhile.
                first = False
                at = time.monotonic() - started
                drawn_after.append(wait_for(lambda: process.poll() is not None or drawn_since(at))
                                   and drawn_since(at))
        os.close(output_controller)

    feeder = threading.Thread(target=feed)
    feeder.start()
    if not same:
        reader = threading.Thread(target=read_output)
        reader.start()
    watch_terminal(process, controller, started, seen)
    feeder.join()
    if not same:
        reader.join()
    return (process.wait(timeout=600), b"".join(chunk for _, chunk in seen), b"".join(output),
            bool(drawn_after and drawn_after[0]))


def one_terminal_problems(natjoin, work, expected):
    """What is wrong with the line beside an output to the terminal it is on,
    or to another one."""
    problems = []
    # The pseudo-terminal ends each line with CR LF.
    shown = expected.replace(b"\n", b"\r\n")
    status, seen, _, _ = run_beside_the_output(natjoin, work, True)
    before = seen[:len(seen) - len(shown)]
    lines = (LINE.pattern + rb"|" + STREAM_LINE.pattern).replace(rb"(\d+ [KMG]iB)", rb"\d+ [KMG]iB")
    if status != 0 or not seen.endswith(shown) or not re.fullmatch(rb"(\r(" + lines + rb")\x1b\[K)+\r\x1b\[K", before):
        at = seen.find(b"R,S,T")
        within = b"natjoin:" in seen[at:]
        problems.append(f"one terminal: status {status}, the output not after the line's erase alone: "
                        f"{seen[max(0, at - 150):at + 30]!r}, the output the same: {seen.endswith(shown)}, "
                        f"a draw within it: {within}")
    status, seen, output, drawn_after = run_beside_the_output(natjoin, work, False)
    erased = seen.endswith(b"\r\x1b[K")
    if status != 0 or output != shown or not drawn_after or not erased:
        problems.append(f"another terminal: status {status}, the output the same: {output == shown}, "
                        f"a line drawn while the output waited: {drawn_after}, the line erased at the end: "
                        f"{erased}")
    return problems


# A line of the writing step that knows the result's rows.
WRITING = re.compile(rb"natjoin: writing the result, 100% of the input read, (\d+) of (\d+) result rows "
                     rb"written, \d+:\d\d(, about \d+:\d\d left)?")


def writing_problems(natjoin, work):
    """What is wrong with the line while a result of known size is written:
    two relations of 2,000 rows of one key, their 4,000,000 rows written in
    memory, to a FIFO read only once the writing step has been drawn (the
    run waits on it meanwhile)."""
    path = os.path.join(work, "pair")
    with open(path, "w") as f:
        # A row's values in the order of its attributes' names.
        f.write("R,S\n\nR(k int, a int)\n")
        f.writelines(f"{i},0\n" for i in range(2000))
        f.write("\nS(k int, b int)\n")
        f.writelines(f"{i},0\n" for i in range(2000))
        f.write("\n")
    fifo = os.path.join(work, "pair.fifo")
    os.mkfifo(fifo)
    descriptor = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    controller, terminal = open_terminal(200)
    started = time.monotonic()
    process = subprocess.Popen([natjoin, "--threads", "1", "--result-only", path, fifo],
                               stdin=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    seen = []
    writing = lambda: any(b"writing" in line for _, line in timed_draws(list(seen)))
    got = []
    reader = threading.Thread(target=lambda: got.append(read_fifo(descriptor, process, (b"\n", writing))))
    reader.start()
    watch_terminal(process, controller, started, seen)
    status = process.wait(timeout=600)
    reader.join()
    # The result's header, its rows, and the empty line that ends it.
    rows = len([row for row in got[0][0].split(b"\n")[1:] if row])
    lines = [line for _, line in timed_draws(seen) if b"writing" in line]
    problems = []
    if status != 0 or rows != 4000000:
        problems.append(f"writing a known total: status {status}, {rows} rows written")
    matches = [WRITING.fullmatch(line) for line in lines]
    if not lines or not all(matches):
        problems.append(f"writing a known total: lines not as expected: {lines[:3]!r}")
        return problems
    for line, match in zip(lines, matches):
        done, total = int(match.group(1)), int(match.group(2))
        if total != rows or done > total or (0 < done < total) != bool(match.group(3)):
            problems.append(f"writing a known total of {rows} rows: {line!r}")
    return problems


def slow_pipe_problems(draws_seen, closed, fed):
    """What is wrong with the draws of run_from_a_slow_pipe."""
    problems = []
    before = [(at, line) for at, line in draws_seen if at < closed]
    if not before:
        return [f"from a slow pipe: no line drawn before the pipe was closed at {closed:.1f} s"]
    shown = []
    for at, line in before:
        match = STREAM_LINE.fullmatch(line)
        if not match or b"%" in line or b"left" in line:
            problems.append(f"from a slow pipe: a line drawn while the pipe was read is not the "
                            f"bytes received: {line!r}")
            continue
        count, unit = match.group(1).split(b" ")
        received = int(count) * UNITS[unit]
        written = max((total for when, total in fed if when <= at), default=0)
        if received > written:
            problems.append(f"from a slow pipe: {line!r} at {at:.1f} s, when {written} bytes "
                            f"were written")
        shown.append(received)
    if shown != sorted(shown):
        problems.append(f"from a slow pipe: the bytes received went down: {shown}")
    # The line's clock started a second before its first draw at the latest,
    # and the reading once the pipe began to close: at a line's time (shown
    # in whole seconds, so up to one more), the reading has taken at most
    # `reading` seconds, and the time left may say no more than the rest of
    # the input takes at that pace.
    first = draws_seen[0][0]
    for at, line in draws_seen:
        match = ESTIMATE.fullmatch(line)
        if not match:
            continue
        percent = int(match.group(2))
        so_far = int(match.group(3)) * 60 + int(match.group(4))
        left = int(match.group(5)) * 60 + int(match.group(6))
        reading = so_far + 1 - (closed - (first - 1))
        most = reading * (100 - percent) / percent
        if left > most:
            problems.append(f"from a slow pipe: {line!r}: the reading has taken at most "
                            f"{reading:.1f} s since the pipe was closed, at which pace the other "
                            f"{100 - percent}% take at most {most:.1f} s")
    if not any(b"%" in line for _, line in draws_seen if b"reading" in line):
        problems.append("from a slow pipe: no line drawn while the relations were read")
    return problems


def main():
    natjoin = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        expected = sized_input(natjoin, work)

        # (columns set, the width the line keeps within, the form its draws take)
        for columns, width, form in [(None, 80, SHORT_LINE), (60, 60, SHORT_LINE), (200, 200, LINE)]:
            where = f"terminal of {columns or 'unknown'} columns"
            short_writing = []
            status, seconds, seen = run(natjoin, work, [], True, columns, gated=True, short_writing=short_writing)
            with open(os.path.join(work, "out"), "rb") as f:
                same = f.read() == expected
            draws = seen.split(b"\r")
            lines = [draw[:-len(b"\x1b[K")] for draw in draws
                     if draw.endswith(b"\x1b[K") and draw != b"\x1b[K"]
            if status != 0 or not same:
                problems.append(f"{where}: status {status}, output the same: {same}")
            if not lines or not all(form.fullmatch(line) or STARTING.fullmatch(line) for line in lines):
                problems.append(f"{where}: lines not as expected: {seen[:300]!r}")
            wide = [line for line in lines if len(line) >= width]
            if wide:
                problems.append(f"{where}: a line of {len(wide[0])} columns: {wide[0]!r}")
            if not seen.endswith(b"\r\x1b[K"):
                problems.append(f"{where}: the line was not erased at the end: {seen[-100:]!r}")
            if b"\n" in seen.replace(b"\r\n", b""):
                problems.append(f"{where}: a line end was written")
            # Ten a second, and one more at each new step.
            steps = sum(1 for before, after in zip(lines, lines[1:]) if step_of(before) != step_of(after))
            if len(lines) > 10 * seconds + steps + 2:
                problems.append(f"{where}: {len(lines)} draws in {seconds:.1f} s and {steps} steps, "
                                f"more than ten a second")
            if not short_writing[0] and not any(b"writing" in line for line in lines):
                problems.append(f"{where}: the writing step never showed")

        status, seconds, seen = run(natjoin, work, [], False)
        if status != 0 or seen:
            problems.append(f"not a terminal: status {status}, stderr {seen[:200]!r}")

        status, seconds, seen = run(natjoin, work, ["--progress"], False, gated=True)
        logged = seen.split(b"\n")
        if status != 0 or logged[-1] != b"" or not all(LINE.fullmatch(line) or STARTING.fullmatch(line)
                                                                 for line in logged[:-1]):
            problems.append(f"--progress to a file: status {status}, stderr {seen[:300]!r}")
        # A line a second at most, and one at least: the output was read
        # only once it had come.
        elif not 1 <= len(logged) - 1 <= seconds + 1:
            problems.append(f"--progress to a file: {len(logged) - 1} lines in {seconds:.1f} s")

        status, seconds, seen = run(natjoin, work, ["--no-progress"], True)
        if status != 0 or seen:
            problems.append(f"--no-progress on a terminal: status {status}, saw {seen[:200]!r}")

        # 64 KiB in, then nothing until two lines have been logged.
        status, seen = run_from_a_pipe(natjoin, work, 65536)
        with open(os.path.join(work, "out"), "rb") as f:
            same = f.read() == expected
        logged = seen.split(b"\n")[:-1]
        starting = [line for line in logged if line.startswith(b"natjoin: starting")]
        if status != 0 or not same:
            problems.append(f"from a pipe: status {status}, output the same: {same}")
        matches = [STREAM_LINE.fullmatch(line) for line in starting]
        # The lines at one and two seconds came within the pause.
        if len(starting) < 2 or not all(matches) or [m.group(1) for m in matches[:2]] != [b"64 KiB", b"64 KiB"]:
            problems.append(f"from a pipe: the lines while it is read are not '64 KiB of the input read': "
                            f"{seen[:300]!r}")
        if not all(LINE.fullmatch(line) for line in logged if line not in starting):
            problems.append(f"from a pipe: lines not as expected once it is read: {seen[:300]!r}")

        problems += one_terminal_problems(natjoin, work, expected)
        problems += writing_problems(natjoin, work)

        status, drawn, closed, fed = run_from_a_slow_pipe(natjoin, work, 5)
        with open(os.path.join(work, "out"), "rb") as f:
            same = f.read() == expected
        if status != 0 or not same:
            problems.append(f"from a slow pipe: status {status}, output the same: {same}")
        if not all(STREAM_LINE.fullmatch(line) or LINE.fullmatch(line) for _, line in drawn):
            problems.append(f"from a slow pipe: lines not as expected: {drawn[:5]!r}")
        problems += slow_pipe_problems(drawn, closed, fed)
    for problem in problems:
        print(f"FAIL {problem}")
    if not problems:
        print("ok progress")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
