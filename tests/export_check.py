#!/usr/bin/env python3
"""natjoin --export against natjoin's own result, through SQL engines and Dask.

    export_check.py NATJOIN INPUT... [--generated N] [--long-folds ENGINES]
        [--engines sqlite,duckdb,postgres,dask] [--dask-scheduler ADDRESS]
        [--dask-blocksizes default,16] [--jobs N]

For every INPUT (and N generated ones, with two long folds of 70 and 200
relations beside them), and for a few sets of CSV and TSV files written here
(with N/10 generated ones), natjoin --export (--csv or --tsv FILE... for a
set) writes its directory;
Debian's sqlite3 runs run-sqlite.sql, DuckDB's node API (bench/
run_sql_export.mjs) runs run-duckdb.sql, psql runs run-postgres.sql (on the
server and database that PGHOST, PGPORT, PGUSER and PGDATABASE name) and
run-dask.py runs on the Dask cluster at ADDRESS once for each block size, each
from the directory; each result.csv must hold exactly the rows of natjoin's
"result", in the same order, and a header line of its attribute names (for a
set of files: the rows and names of natjoin --csv FILE..., the columns put in
name order, as --export writes them). The long folds go through the engines
of --long-folds only (default: all).

An input whose bytes are not all UTF-8 (natjoin warns) is not run through
DuckDB, which rejects it (PostgreSQL takes it in a SQL_ASCII database); one
holding NUL bytes (natjoin warns) through DuckDB only, as PostgreSQL rejects
them and SQLite's shell and pandas end a text at the first.

run-dask.py runs as a program for the first two inputs at each block size;
for the others, this process imports the directory's run-dask.py and calls
its run() with one client kept for the whole check, since starting Python
with Dask takes seconds each time. This process then needs dask and
distributed: Debian's are for /usr/bin/python3.
"""
import argparse
import concurrent.futures
import csv
import importlib.util
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading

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


def natjoin_files_result(natjoin, option, paths):
    """The attribute names, in byte order, and the rows, their values in that
    order, of natjoin's own run over the CSV or TSV files at paths."""
    ran = subprocess.run([natjoin, option] + paths, capture_output=True, check=True,
                         stdin=subprocess.DEVNULL)
    text = ran.stdout.decode("utf-8", "surrogateescape")
    delimiter = "\t" if option == "--tsv" else ","
    records = [[field.encode("utf-8", "surrogateescape") for field in record]
               for record in csv.reader(io.StringIO(text, newline=""), delimiter=delimiter)]
    if not records:
        return None, None
    header = records[0]
    order = sorted(range(len(header)), key=lambda place: header[place])
    return [header[place] for place in order], [[row[place] for place in order]
                                                 for row in records[1:]]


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
    # surrogateescape: bytes that are not UTF-8 come back as they were.
    with open(os.path.join(directory, "result.csv"), "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    records = list(csv.reader(io.StringIO(text, newline="")))
    return [[field.encode("utf-8", "surrogateescape") for field in record] for record in records]


def longest_line(directory):
    longest = 0
    for entry in os.listdir(directory):
        if entry.endswith(".csv") and entry != "result.csv":
            with open(os.path.join(directory, entry), "rb") as f:
                longest = max([longest] + [len(line) for line in f])
    return longest


class Dask:
    """The Dask cluster at `scheduler`, and how many runs went through
    run-dask.py as a program."""

    programs_per_block_size = 2

    def __init__(self, scheduler):
        from distributed import Client

        self.scheduler = scheduler
        self.client = Client(scheduler, timeout=60)
        self.programs = {}  # block size asked: how many ran as a program
        self.lock = threading.Lock()
        self.program_lock = threading.Lock()

    def run(self, directory, blocksize):
        """run-dask.py in `directory` with blocks of `blocksize`: what it
        wrote on stderr and its status, as a program's."""
        with self.lock:
            as_program = self.programs.get(blocksize, 0) < self.programs_per_block_size
            self.programs[blocksize] = self.programs.get(blocksize, 0) + as_program
        if blocksize.isdigit():
            # Blocks smaller than a line give partitions without rows, which
            # only make the shuffles slow: never fewer bytes than the
            # longest line.
            blocksize = str(max(int(blocksize), longest_line(directory)))
        arguments = ["--scheduler", self.scheduler, "--blocksize", blocksize]
        script = os.path.join(directory, "run-dask.py")
        if as_program:
            # One program at a time: several Pythons starting Dask at once on
            # a busy machine time out connecting, and log it.
            with self.program_lock:
                ran = subprocess.run([sys.executable, script] + arguments, cwd=directory,
                                     capture_output=True, stdin=subprocess.DEVNULL)
            return ran.returncode, ran.stderr
        found = importlib.util.spec_from_file_location("run_dask", script)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        try:
            module.run(directory, self.client, int(blocksize) if blocksize.isdigit() else blocksize)
        except Exception as error:  # reported as the program would, on its stderr
            return 1, repr(error).encode()
        return 0, b""


def engine_run(engine, directory, dask):
    """Runs one engine from the export directory: its status and stderr."""
    if engine == "sqlite":
        with open(os.path.join(directory, "run-sqlite.sql"), "rb") as script:
            ran = subprocess.run(["sqlite3", ":memory:"], stdin=script, cwd=directory,
                                 capture_output=True)
    elif engine == "duckdb":
        ran = subprocess.run(["node", os.path.join(ROOT, "bench", "run_sql_export.mjs"),
                              directory], capture_output=True, stdin=subprocess.DEVNULL)
    elif engine == "postgres":
        ran = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f",
                              "run-postgres.sql"], cwd=directory, capture_output=True,
                             stdin=subprocess.DEVNULL)
    else:
        return dask.run(directory, engine.split(" ")[-1])
    return ran.returncode, ran.stderr


def check(natjoin, source, engines, work, dask=None):
    """None when every engine gives natjoin's result, else what differed.
    source: (None, [INPUT]) for an input in the text format, or ("--csv" or
    "--tsv", FILES) for a set of files."""
    option, paths = source
    if option is None:
        rows = natjoin_result(natjoin, paths[0], work)
    else:
        expected_names, rows = natjoin_files_result(natjoin, option, paths)
        if expected_names is None:
            return f"natjoin {option} wrote no header record"
    directory = os.path.join(work, "export")
    shutil.rmtree(directory, ignore_errors=True)
    exported = subprocess.run([natjoin, "--export", directory] + ([option] if option else []) +
                              paths, capture_output=True, stdin=subprocess.DEVNULL)
    if exported.returncode != 0:
        return f"--export failed: {exported.stderr!r}"
    # The warnings natjoin gives, each for an engine that takes such bytes
    # otherwise: that engine is not asked.
    warned = exported.stderr.decode("utf-8", "replace").splitlines()
    refusals = (("duckdb", "not UTF-8"), ("sqlite", "NUL bytes"), ("postgres", "NUL bytes"),
                ("dask", "NUL bytes"))
    skipped = {engine for engine, words in refusals if any(words in line for line in warned)}
    unexpected = [line for line in warned
                  if not any(words in line for words in ("not UTF-8", "NUL bytes"))]
    if unexpected:
        return f"--export wrote {exported.stderr!r}"
    names = exported_names(directory)
    if option is not None and names != expected_names:
        return f"--export's relations have the names {names!r}, the result {expected_names!r}"
    problems = []
    for engine in engines:
        if engine.split(" ")[0] in skipped:
            continue
        result = os.path.join(directory, "result.csv")
        if os.path.exists(result):
            os.remove(result)
        status, stderr = engine_run(engine, directory, dask)
        if status != 0 or stderr:
            problems.append(f"{engine} failed: {stderr[:300]!r}")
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
    values with quotes, blanks, non-ASCII letters and the texts that CSV readers
    take for missing values by default, some repeated."""
    names = ["a", "b", "B", "ab", "\u00e9", "q\"t"]
    types = ["int", "text"]
    values = ["1", "2", "01", " 1", "x y", "\"q\"", "\u00e9t\u00e9", "", "a\"b", "NA", "nan", "null"]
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


def write_file_set(directory, files):
    """Writes each (name, bytes) of files into directory: their paths."""
    os.mkdir(directory)
    paths = []
    for name, data in files:
        paths.append(os.path.join(directory, name))
        with open(paths[-1], "wb") as f:
            f.write(data)
    return paths


# Sets of CSV and TSV files, each (what it shows, option, files): the rules
# of these files that differ from the text format's, and their quoting.
FILE_SETS = [
    ("quoted values", "--csv", [
        ("customers.csv", b'\xef\xbb\xbfid,name,city\r\n1,"Ann, A","say ""hi"""\r\n'
                          b'2,"two\r\nlines",x\r\n3,plain "quote",\r\n'),
        ("orders.csv", b'id,item\n1,"a,b"\n3,"q""q"\n1,\n2,"line\nend"\n\n'),
        ("items.csv", b'item,price\n"a,b",4.50\n"q""q",4.5\n,0\n')]),
    ("empty values, a one-column file of them, NULL-like texts", "--csv", [
        ("k.csv", b'k,v\n,empty\n1,one\n,again\nNA,na\n'),
        ("only.csv", b'k\n""\n1\n""\nNA\nnull\n'),
        ("w.csv", b'v,w\nempty,\nagain,null\nna,""\n')]),
    ("a file with a header and no rows takes part", "--csv", [
        ("a.csv", b'a,b\n1,2\n3,4\n'),
        ("none.csv", b'c,d\n'),
        ("e.csv", b'a,e\n1,5\n')]),
    ("a result without rows stays empty", "--csv", [
        ("a.csv", b'a,b\n1,2\n'),
        ("c.csv", b'a,c\n9,3\n'),
        ("d.csv", b'd\n7\n8\n')]),
    ("names that clash with the position, differ in case, or are empty", "--csv", [
        ("r.csv", b'position,b,B,\n1,x,X,e\n2,y,Y,\n'),
        ("s.csv", b',b,position_\ne,x,p\n,y,q\n,y,r\n')]),
    ("TSV: quoted tabs and line ends, a product", "--tsv", [
        ("left.tsv", b'id\tnote\n1\t"a\tb"\n2\t"c\nd"\n2\t"e,f"\n'),
        ("right.tsv", b'id\tv\n2\t"x""y"\n1\t\n2\tz\n'),
        ("other.tsv", b'w\n1\n2\n')]),
]


def generated_file_set(generator, directory):
    """Two to four CSV files over a few names, with values that need quoting,
    empty ones, and repeated keys; now and then a file of a header alone."""
    names = ["a", "b", "c", "A", "x y"]
    values = ["1", "2", "01", "", "a,b", "q\"t", "two\nlines", "cr\r\nlf", "\u00e9", "NA"]
    files = []
    for index in range(generator.randint(2, 4)):
        header = generator.sample(names, generator.randint(1, 3))
        rows = [[generator.choice(values) for _ in header]
                for _ in range(0 if generator.random() < 0.1 else generator.randint(1, 8))]
        text = io.StringIO()
        csv.writer(text, lineterminator=generator.choice(["\n", "\r\n"])).writerows([header] + rows)
        files.append((f"f{index}.csv", text.getvalue().encode("utf-8")))
    return write_file_set(directory, files)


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
    parser.add_argument("--long-folds", help="the engines the long folds go through")
    parser.add_argument("--dask-scheduler", metavar="ADDRESS")
    parser.add_argument("--dask-blocksizes", default="default")
    parser.add_argument("--jobs", type=int, default=1, help="cases checked at once")
    arguments = parser.parse_args()
    # Dask runs once for each block size, each an engine of its own.
    engines = []
    for engine in arguments.engines.split(","):
        if engine == "dask":
            engines += [f"dask {size}" for size in arguments.dask_blocksizes.split(",")]
        else:
            engines.append(engine)
    long_fold_engines = engines
    if arguments.long_folds is not None:
        asked = arguments.long_folds.split(",")
        long_fold_engines = [engine for engine in engines if engine.split(" ")[0] in asked]
    dask = None
    if any(engine.startswith("dask") for engine in engines):
        if not arguments.dask_scheduler:
            parser.error("the dask engine needs --dask-scheduler")
        dask = Dask(arguments.dask_scheduler)
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        cases = [(path, (None, [path])) for path in arguments.inputs]
        generator = random.Random(1)
        for number in range(arguments.generated):
            path = os.path.join(work, f"generated-{number}.in")
            generated_input(generator, path)
            cases.append((f"generated input {number}", (None, [path])))
        if arguments.generated:
            for count in (70, 200):
                path = os.path.join(work, f"long-fold-{count}.in")
                long_fold_input(generator, path, count)
                cases.append((f"generated fold of {count} relations", (None, [path])))
        for number, (what, option, files) in enumerate(FILE_SETS):
            paths = write_file_set(os.path.join(work, f"files-{number}"), files)
            cases.append((f"{option} files: {what}", (option, paths)))
        for number in range((arguments.generated + 9) // 10):
            paths = generated_file_set(generator, os.path.join(work, f"generated-files-{number}"))
            cases.append((f"generated --csv files {number}", ("--csv", paths)))
        def run_case(number):
            name, source = cases[number]
            asked = long_fold_engines if name.startswith("generated fold") else engines
            directory = os.path.join(work, f"case-{number}")
            os.mkdir(directory)
            problem = check(arguments.natjoin, source, asked, directory, dask)
            shutil.rmtree(directory)
            return name, problem

        # Cases side by side: the engines spend most of a small case waiting
        # on their servers. Reported in the order given.
        with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
            for name, problem in pool.map(run_case, range(len(cases))):
                checked += 1
                if problem:
                    failures += 1
                    print(f"FAIL {name}: {problem}")
    if dask:
        dask.client.close()
    print(f"export: {checked - failures} of {checked} inputs and sets of files give natjoin's "
          f"result through "
          f"{', '.join(engines)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
