#!/usr/bin/env python3
"""The pause at the end of a run. On POSIX hosts natjoin does not wait
unless asked: with --pause (or NATJOIN_PAUSE=1) and a terminal on standard
input and on standard error it asks for Enter, on standard error, only once
the output file is complete, and ends when a line comes; without a terminal
it does not wait; --no-pause and NATJOIN_NO_PAUSE=1 refuse it. The prompt
never lands in the data: with OUTPUT /dev/stdout and standard output a file,
the file holds exactly the output; with standard error not a terminal, or
the output on standard output, there is no pause.

Usage: pause_test.py NATJOIN
"""
import os
import pty
import select
import subprocess
import sys
import tempfile
import time

PROMPT = b"Press Enter to continue . . ."
# How long the test waits for what a run that works does at once (a prompt,
# its end): long enough for a machine with every core busy, and only ever
# waited out by a run that is broken.
PATIENCE = 120
EXPECTED = b"R\n\nR(a int)\n1\n\nresult(a int)\n1\n\n"
# The children run without the pause settings of the caller's environment.
ENVIRONMENT = {name: value for name, value in os.environ.items()
               if name not in ("NATJOIN_PAUSE", "NATJOIN_NO_PAUSE")}


def read_until(fd, wanted, seconds):
    seen = b""
    deadline = time.monotonic() + seconds
    while wanted not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def wait_for_enter(pid_or_process, terminal):
    """Sends Enter and waits for the run to end; returns its exit status or None."""
    os.write(terminal, b"\n")
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        read_until(terminal, b"\0", 0.1)  # drain the echo
        if isinstance(pid_or_process, int):
            done, status = os.waitpid(pid_or_process, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
        elif pid_or_process.poll() is not None:
            return pid_or_process.returncode
    return None


def everything_a_terminal(natjoin, work):
    source = os.path.join(work, "in")
    target = os.path.join(work, "out")
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(natjoin, [natjoin, "--pause", source, target], ENVIRONMENT)
    seen = read_until(terminal, PROMPT, PATIENCE)
    if PROMPT not in seen:
        return f"no prompt, saw {seen!r}"
    with open(target, "rb") as f:
        if f.read() != EXPECTED:
            return "the output was not complete at the pause"
    time.sleep(0.2)
    if os.waitpid(pid, os.WNOHANG) != (0, 0):
        return "natjoin did not wait for Enter"
    status = wait_for_enter(pid, terminal)
    if status is None:
        os.kill(pid, 9)
        return "natjoin did not end after Enter"
    if status != 0:
        return f"exit status {status}"
    return None


def output_to_standard_output(natjoin, work):
    """OUTPUT /dev/stdout with standard output a file: the prompt goes to the
    terminal on standard error, and the file holds exactly the output."""
    source = os.path.join(work, "in")
    target = os.path.join(work, "stdout")
    controller, terminal = os.openpty()
    with open(target, "wb") as stdout:
        process = subprocess.Popen([natjoin, "--pause", source, "/dev/stdout"], stdin=terminal,
                                   stdout=stdout, stderr=terminal, env=ENVIRONMENT)
    os.close(terminal)
    seen = read_until(controller, PROMPT, PATIENCE)
    if PROMPT not in seen:
        process.kill()
        return f"no prompt on the terminal, saw {seen!r}"
    status = wait_for_enter(process, controller)
    if status is None:
        process.kill()
        return "natjoin did not end after Enter"
    if status != 0:
        return f"exit status {status}"
    with open(target, "rb") as f:
        written = f.read()
    if written != EXPECTED:
        return f"standard output held {written!r}, not exactly the output"
    return None


def standard_error_not_a_terminal(natjoin, work):
    """A terminal on standard input only: nobody would see the prompt, so
    there is no pause."""
    source = os.path.join(work, "in")
    target = os.path.join(work, "out")
    controller, terminal = os.openpty()
    with open(os.path.join(work, "stderr"), "wb") as stderr:
        process = subprocess.Popen([natjoin, "--pause", source, target], stdin=terminal,
                                   stdout=terminal, stderr=stderr, env=ENVIRONMENT)
    os.close(terminal)
    try:
        status = process.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        process.kill()
        return "natjoin waited with standard error not a terminal"
    read_until(controller, b"\0", 0.1)
    if status != 0:
        return f"exit status {status}"
    with open(os.path.join(work, "stderr"), "rb") as f:
        if f.read():
            return "something was written to standard error"
    return None


def pause_asked_or_not(natjoin, work):
    """Terminals everywhere, as for a script run from a terminal: no prompt
    and no wait unless --pause or NATJOIN_PAUSE=1 asks for one; --no-pause
    and NATJOIN_NO_PAUSE=1 refuse it; the last of the two options counts, an
    option wins over the environment, and a refusal in the environment over
    a request there. The output is complete either way."""
    source = os.path.join(work, "in")
    target = os.path.join(work, "out")
    cases = (([source, target], {}, False),
             ([source, target, "--pause"], {}, True),
             (["--pause", source, target], {}, True),
             ([source, target], {"NATJOIN_PAUSE": "1"}, True),
             ([source, target], {"NATJOIN_PAUSE": "0"}, False),
             ([source, target, "--no-pause"], {}, False),
             ([source, target], {"NATJOIN_NO_PAUSE": "1"}, False),
             (["--pause", source, target, "--no-pause"], {}, False),
             ([source, target], {"NATJOIN_PAUSE": "1", "NATJOIN_NO_PAUSE": "1"}, False),
             ([source, target, "--pause"], {"NATJOIN_NO_PAUSE": "1"}, True))
    for arguments, settings, waits in cases:
        what = f"{[each for each in arguments if each.startswith('--')]} {settings}"
        if os.path.exists(target):
            os.unlink(target)
        pid, terminal = pty.fork()
        if pid == 0:
            os.execve(natjoin, [natjoin] + arguments, dict(ENVIRONMENT, **settings))
        seen = read_until(terminal, PROMPT, PATIENCE if waits else 1)
        if waits:
            if PROMPT not in seen:
                os.kill(pid, 9)
                return f"{what}: no prompt, saw {seen!r}"
            status = wait_for_enter(pid, terminal)
        else:
            status = None
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline:
                done, raw = os.waitpid(pid, os.WNOHANG)
                if done:
                    status = os.waitstatus_to_exitcode(raw)
                    break
                seen += read_until(terminal, b"\0", 0.1)
            if status is None:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return f"{what}: natjoin waited"
            if PROMPT in seen:
                return f"{what}: the prompt was shown"
        os.close(terminal)
        if status != 0:
            return f"{what}: exit status {status}"
        with open(target, "rb") as f:
            if f.read() != EXPECTED:
                return f"{what}: the output differs"
    return None


def output_is_standard_output(natjoin, work):
    """OUTPUT -, or no OUTPUT at all: standard output is the data, so there
    is no pause even when asked, with terminals on standard input and
    standard error."""
    source = os.path.join(work, "in")
    target = os.path.join(work, "stdout")
    for arguments in ([source, "-"], [source]):
        controller, terminal = os.openpty()
        with open(target, "wb") as stdout:
            process = subprocess.Popen([natjoin, "--pause"] + arguments, stdin=terminal,
                                       stdout=stdout, stderr=terminal, env=ENVIRONMENT)
        os.close(terminal)
        try:
            status = process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            return f"{arguments[1:]}: natjoin waited"
        seen = read_until(controller, PROMPT, 0.2)
        os.close(controller)
        if status != 0:
            return f"{arguments[1:]}: exit status {status}"
        if PROMPT in seen:
            return f"{arguments[1:]}: the prompt was shown"
        with open(target, "rb") as f:
            written = f.read()
        if written != EXPECTED:
            return f"{arguments[1:]}: standard output held {written!r}, not exactly the output"
    return None


def main():
    natjoin = sys.argv[1]
    failed = False
    for check in (everything_a_terminal, output_to_standard_output,
                  standard_error_not_a_terminal, output_is_standard_output, pause_asked_or_not):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "in"), "wb") as f:
                f.write(b"R\n\nR(a int)\n1\n")
            problem = check(natjoin, work)
        if problem is None:
            print(f"ok {check.__name__}")
        else:
            print(f"FAIL {check.__name__}: {problem}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
