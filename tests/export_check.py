#!/usr/bin/env python3
"""natjoin --export against natjoin's own result, through SQLite and DuckDB.

    export_check.py NATJOIN INPUT... [--generated N] [--engines sqlite,duckdb]

For every INPUT (and N generated ones, with two long folds of 70 and 200
relations beside them), natjoin --export writes its directory;
Debian's sqlite3 runs run-sqlite.sql and DuckDB's node API (bench/
run_sql_export.mjs) runs run-duckdb.sql, each from the directory; each
result.csv must hold exactly the rows of natjoin's "result", in the same
order, and a header line of its attribute names. An input whose bytes are not
all UTF-8 (natjoin warns) is run through SQLite only, as DuckDB rejects it; one
holding NUL bytes (natjoin warns) through DuckDB only, as SQLite's shell ends
a text at the first.
"""
import argparse
import csv
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def natjoin_result(natjoin, path, work):
    """The attribute names and rows of natjoin's result for the input at path."""
    explained = subprocess.run([natjoin, "--explain", path], capture_output=True, check=True,
                               stdin=subprocess.DEVNULL).stdout
    last = explained.rstrip(b"\n").split(b"\n")[-1]
    rows = int(last.split(b", ")[-1].split(b" ")[0])
    output_path = os.path.join(work, "natjoin.out")
    # -q: several inputs are odd on purpose; the warning they draw is tested elsewhere.
    subprocess.run([natjoin, "-q", path, output_path], check=True, stdin=subprocess.DEVNULL)
    with open(output_path, "rb") as f:
        output = f.read()
    if last.startswith(b"result: no attributes"):
        return []
    lines = output.split(b"\n")
    # The result is the last relation: its header, its rows, an empty line.
    body = lines[-(rows + 3):-1][1:-1]
    return [line.split(b",") for line in body]


def exported_names(directory):
    """The result's attribute names: every name of every exported relation
    (the last column of each file is the position), in byte order."""
    names = set()
    for entry in sorted(os.listdir(directory)):
        if entry.endswith(".csv") and entry != "result.csv":
            with open(os.path.join(directory, entry), "rb") as f:
                header = f.readline().decode("utf-8", "surrogateescape").rstrip("\r\n")
            fields = next(csv.reader([header]))
            names.update(field.encode("utf-8", "surrogateescape") for field in fields[:-1])
    return sorted(names) or None


def engine_rows(directory):
    with open(os.path.join(directory, "result.csv"), "rb") as f:
        text = f.read().decode("utf-8")
    records = list(csv.reader(io.StringIO(text, newline="")))
    return [[field.encode("utf-8") for field in record] for record in records]


def check(natjoin, path, engines, work):
    """None when every engine gives natjoin's result, else what differed."""
    rows = natjoin_result(natjoin, path, work)
    directory = os.path.join(work, "export")
    shutil.rmtree(directory, ignore_errors=True)
    exported = subprocess.run([natjoin, "--export", directory, path], capture_output=True,
                              stdin=subprocess.DEVNULL)
    if exported.returncode != 0:
        return f"--export failed: {exported.stderr!r}"
    # The warnings natjoin gives, each for an engine that takes such bytes
    # otherwise: that engine is not asked.
    warned = exported.stderr.decode("utf-8", "replace").splitlines()
    skipped = {engine for engine, words in (("duckdb", "not UTF-8"), ("sqlite", "NUL bytes"))
               if any(words in line for line in warned)}
    unexpected = [line for line in warned
                  if not any(words in line for words in ("not UTF-8", "NUL bytes"))]
    if unexpected:
        return f"--export wrote {exported.stderr!r}"
    names = exported_names(directory)
    problems = []
    for engine in engines:
        if engine in skipped:
            continue
        result = os.path.join(directory, "result.csv")
        if os.path.exists(result):
            os.remove(result)
        if engine == "sqlite":
            with open(os.path.join(directory, "run-sqlite.sql"), "rb") as script:
                ran = subprocess.run(["sqlite3", ":memory:"], stdin=script, cwd=directory,
                                     capture_output=True)
        else:
            ran = subprocess.run(["node", os.path.join(ROOT, "bench", "run_sql_export.mjs"),
                                  directory], capture_output=True, stdin=subprocess.DEVNULL)
        if ran.returncode != 0 or ran.stderr:
            problems.append(f"{engine} failed: {ran.stderr[:300]!r}")
            continue
        got = engine_rows(directory)
        if names is None:
            if len(got) > 1:
                problems.append(f"{engine}: rows where the result has none: {got[1:3]!r}")
            continue
        if not got or got[0] != names:
            problems.append(f"{engine}: header {got[:1]!r}, expected {names!r}")
        elif got[1:] != rows:
            problems.append(f"{engine}: {len(got) - 1} rows, natjoin {len(rows)}; "
                            f"first difference at {next((i for i, (a, b) in enumerate(zip(got[1:], rows)) if a != b), min(len(got) - 1, len(rows)))}")
    return "; ".join(problems) or None


def generated_input(generator, path):
    """A fold of two to four relations over a few names, two type texts and
    values with quotes, blanks and non-ASCII letters, some repeated."""
    names = ["a", "b", "B", "ab", "\u00e9", "q\"t"]
    types = ["int", "text"]
    values = ["1", "2", "01", " 1", "x y", "\"q\"", "\u00e9t\u00e9", "", "a\"b"]
    count = generator.randint(2, 4)
    text = ",".join(f"R{i}" for i in range(count)) + "\n\n"
    for index in range(count):
        attributes = {}
        for _ in range(generator.randint(0, 3)):
            attributes[generator.choice(names)] = generator.choice(types)
        text += f"R{index}(" + ", ".join(f"{n} {t}" for n, t in attributes.items()) + ")\n"
        for _ in range(generator.randint(0, 12) if attributes else 0):
            row = [generator.choice(values) for _ in attributes]
            if len(row) == 1 and row[0] == "":
                row = ["1"]
            text += ",".join(row) + "\n"
        text += "\n"
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def long_fold_input(generator, path, count):
    """A fold of `count` relations, more than SQLite joins in one query: most
    share the key k, some share nothing (a cross join, two of them of two
    rows), some take d under the other type text than the running result has
    it, a few have no attributes; each has its own attribute, and rows come in
    no particular order of k, a few keys twice, so that the result's order
    runs through every stage."""
    text = ",".join(f"L{i}" for i in range(count)) + "\n\n"
    doubled = set(generator.sample(range(count), 4))
    crosses = 0
    differing = 0
    for index in range(count):
        kind = generator.choice(["key"] * 6 + ["cross", "differing", "none"])
        if kind == "none":
            text += f"L{index}()\nignored\n\n"
        elif kind == "cross":
            crosses += 1
            text += f"L{index}(own{index} t)\n"
            text += "".join(f"c{row}\n" for row in range(2 if crosses <= 2 else 1)) + "\n"
        else:
            differing += kind == "differing"
            extra = f", d {['int', 'text'][differing % 2]}" if kind == "differing" else ""
            text += f"L{index}(k int, own{index} t{extra})\n"
            keys = ["1", "2", "3"]
            generator.shuffle(keys)
            if index in doubled:
                keys.append(generator.choice(keys))
            for key in keys:
                # Values go to the attributes in name order: d, k, own.
                d = [str(generator.randint(0, 9))] if extra else []
                text += ",".join(d + [key, f"v{index}.{key}"]) + "\n"
            text += "\n"
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("natjoin")
    parser.add_argument("inputs", nargs="*")
    parser.add_argument("--generated", type=int, default=0)
    parser.add_argument("--engines", default="sqlite,duckdb")
    arguments = parser.parse_args()
    engines = arguments.engines.split(",")
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        cases = [(path, path) for path in arguments.inputs]
        generator = random.Random(1)
        for number in range(arguments.generated):
            path = os.path.join(work, f"generated-{number}.in")
            generated_input(generator, path)
            cases.append((f"generated input {number}", path))
        if arguments.generated:
            for count in (70, 200):
                path = os.path.join(work, f"long-fold-{count}.in")
                long_fold_input(generator, path, count)
                cases.append((f"generated fold of {count} relations", path))
        for name, path in cases:
            problem = check(arguments.natjoin, path, engines, work)
            checked += 1
            if problem:
                failures += 1
                print(f"FAIL {name}: {problem}")
    print(f"export: {checked - failures} of {checked} inputs give natjoin's result through "
          f"{', '.join(engines)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
