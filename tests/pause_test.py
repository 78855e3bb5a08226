#!/usr/bin/env python3
"""The pause at the end of a run: with a terminal on standard input natjoin
asks for Enter only once the output file is complete, and ends when a line
comes; without a terminal it does not wait (every other test runs that way).

Usage: pause_test.py NATJOIN
"""
import os
import pty
import select
import sys
import tempfile
import time

PROMPT = b"Press Enter to continue . . ."
EXPECTED = b"R\n\nR(a int)\n1\n\nresult(a int)\n1\n\n"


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


def main():
    natjoin = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "in")
        target = os.path.join(work, "out")
        with open(source, "wb") as f:
            f.write(b"R\n\nR(a int)\n1\n")
        pid, terminal = pty.fork()
        if pid == 0:
            os.execv(natjoin, [natjoin, source, target])
        seen = read_until(terminal, PROMPT, 20)
        if PROMPT not in seen:
            print(f"FAIL: no prompt, saw {seen!r}")
            return 1
        with open(target, "rb") as f:
            if f.read() != EXPECTED:
                print("FAIL: the output was not complete at the pause")
                return 1
        time.sleep(0.2)
        if os.waitpid(pid, os.WNOHANG) != (0, 0):
            print("FAIL: natjoin did not wait for Enter")
            return 1
        os.write(terminal, b"\n")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            read_until(terminal, b"\0", 0.1)  # drain the echo
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    print(f"FAIL: exit status {os.waitstatus_to_exitcode(status)}")
                    return 1
                print("ok pause")
                return 0
        print("FAIL: natjoin did not end after Enter")
        os.kill(pid, 9)
        return 1


if __name__ == "__main__":
    sys.exit(main())
