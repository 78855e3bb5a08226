#!/usr/bin/env python3
"""natjoin --csv and --tsv against a reference written plainly here.

    csv_join_check.py NATJOIN

The reference reads every file with Python's csv module, folds the natural
join from left to right (left rows in order, for each the right rows in
order), orders the columns as they first appear in the headers, and writes
the result with csv.writer and lineterminator "\\n". natjoin must give the
same bytes, on one thread and on four: for the three files in examples/csv
and for a few dozen generated sets of files whose values hold quotes,
delimiters, CR LF, line feeds and empty fields. Each file is read with its
own delimiter, as natjoin reads it: a name ending in .csv says a comma and
.tsv or .tab a tab, whatever --csv or --tsv says (which gives every other
name's, and the result's); --delimiter gives every file's.
"""
import csv
import io
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "csv")


def read_relation(path, delimiter):
    with open(path, newline="", encoding="utf-8") as handle:
        records = [record for record in csv.reader(handle, delimiter=delimiter) if record]
    return records[0], records[1:]


def natural_join(left, right):
    """Both (header, rows); the result's header is left's then right's new names."""
    left_names, left_rows = left
    right_names, right_rows = right
    common = [name for name in left_names if name in right_names]
    added = [name for name in right_names if name not in left_names]
    # The right rows by their values of the common names, each list in
    # right row order.
    groups = {}
    for right_row in right_rows:
        other = dict(zip(right_names, right_row))
        groups.setdefault(tuple(other[name] for name in common), []).append(other)
    rows = []
    for left_row in left_rows:
        by_name = dict(zip(left_names, left_row))
        for other in groups.get(tuple(by_name[name] for name in common), []):
            rows.append(left_row + [other[name] for name in added])
    return left_names + added, rows


def reference(files, delimiter):
    """files: (path, its delimiter); delimiter: the result's."""
    result = read_relation(*files[0])
    for path, its_delimiter in files[1:]:
        result = natural_join(result, read_relation(path, its_delimiter))
    text = io.StringIO()
    writer = csv.writer(text, delimiter=delimiter, lineterminator="\n")
    writer.writerow(result[0])
    writer.writerows(result[1])
    return text.getvalue().encode("utf-8")


def natjoin(binary, options, paths, threads, spill, arguments=()):
    arguments, env = list(arguments), dict(os.environ)
    if spill == "blocks":
        # Every relation on disk and every join spilled, in blocks of 2 rows.
        env["NATJOIN_SPILL_BLOCK_ROWS"] = "2"
    elif spill == "budget":
        arguments += ["--memory-limit", "2M"]
    run = subprocess.run([binary] + options + ["--threads", str(threads)] + arguments + paths,
                         stdin=subprocess.DEVNULL, capture_output=True, check=False, env=env)
    # Files that share no attribute are joined as a product, with a warning.
    warned = all(line.startswith(b"natjoin: warning: ") for line in run.stderr.splitlines())
    if run.returncode != 0 or not warned:
        sys.exit(f"FAIL {options} {paths} ({spill}): exit {run.returncode}: "
                 f"{run.stderr.decode()}")
    return run.stdout


# Each in memory, on disk in small blocks, and (for large inputs) within a
# small budget, on one thread and on four.
RUNS = [(1, "memory"), (4, "memory"), (1, "blocks"), (4, "blocks")]


def compare(binary, options, files, runs=RUNS):
    """options: natjoin's (["--csv"], ["-d", ";"], ...); files: (path, delimiter)."""
    delimiter = "\t" if "--tsv" in options else ","
    expected = reference(files, delimiter)
    paths = [path for path, _ in files]
    for threads, spill in runs:
        got = natjoin(binary, options, paths, threads, spill)
        if got != expected:
            sys.exit(f"FAIL {options} {paths} on {threads} threads ({spill}):\n"
                     f"expected {expected!r}\ngot      {got!r}")
    # The text format of the same run (every relation, then the result) is
    # the same on disk as in memory.
    texts = {natjoin(binary, options, paths, threads, spill, ["--to", "text"])
             for threads, spill in runs}
    if len(texts) != 1:
        sys.exit(f"FAIL {options} {paths} --to text: {len(texts)} different outputs")


NAMES = ["id", "key", "k2", "a,b", 'q"n', "x"]
VALUES = ["", "1", "2", "a", 'say "hi"', "1,5", "two\r\nlines", "lf\nonly", " pad ", '"',
          "tab\there", "semi;colon", "pi|pe"]

# The delimiter a file is read with: its name's, else the option's.
NAMED = {".csv": ",", ".tsv": "\t", ".tab": "\t"}


def set_of_files(case):
    """natjoin's options for `case` and the delimiter of a file named NAME
    ending in each suffix: --csv or --tsv, where .csv, .tsv and .tab say
    their own and .txt the option's; or --delimiter, every file's."""
    if case % 5 == 4:
        byte = ";" if case % 10 == 4 else "|"
        options = ["-d", byte] if case % 3 else ["--tsv", "--delimiter", byte]
        return options, lambda suffix: byte
    option = "--tsv" if case % 4 == 3 else "--csv"
    default = "\t" if option == "--tsv" else ","
    return [option], lambda suffix: NAMED.get(suffix, default)


def write_random_file(path, chance, delimiter, values):
    names = chance.sample(NAMES, chance.randint(1, 3))
    rows = [[chance.choice(values) for _ in names] for _ in range(chance.randint(0, 6))]
    quoting = chance.choice([csv.QUOTE_MINIMAL, csv.QUOTE_ALL])
    ending = chance.choice(["\n", "\r\n"])
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle, delimiter=delimiter, quoting=quoting, lineterminator=ending)
        writer.writerow(names)
        writer.writerows(rows)


def main():
    binary = sys.argv[1]
    example = [os.path.join(EXAMPLE, name) for name in ("customers.csv", "orders.csv",
                                                        "products.csv")]
    compare(binary, ["--csv"], [(path, ",") for path in example])
    # The .csv names say a comma to --tsv too; the result is TSV.
    compare(binary, ["--tsv"], [(path, ",") for path in example])
    chance = random.Random(23)
    with tempfile.TemporaryDirectory() as work:
        for case in range(60):
            options, delimiter_of = set_of_files(case)
            # Few values, so that rows match often.
            values = chance.sample(VALUES, 3)
            files = []
            for index in range(1 if case % 10 == 0 else chance.randint(2, 3)):
                suffix = chance.choice([".csv", ".tsv", ".tab", ".txt"])
                path = os.path.join(work, f"c{case}_{index}{suffix}")
                write_random_file(path, chance, delimiter_of(suffix), values)
                files.append((path, delimiter_of(suffix)))
            compare(binary, options, files)
        # Results of many pieces (more rows than a piece holds), written on
        # several threads in order.
        for option, delimiter in (("--csv", ","), ("--tsv", "\t")):
            files = []
            for index, name in enumerate(("v", "w")):
                path = os.path.join(work, f"large_{index}{option.replace('--', '.')}")
                with open(path, "w", newline="", encoding="utf-8") as handle:
                    writer = csv.writer(handle, delimiter=delimiter, lineterminator="\n")
                    writer.writerow(["id", name])
                    for row in range(30000):
                        writer.writerow([str(chance.randrange(20000)),
                                         chance.choice(VALUES) + str(row)])
                files.append((path, delimiter))
            compare(binary, [option], files, RUNS + [(1, "budget"), (4, "budget")])
    print("ok csv_join_check")


if __name__ == "__main__":
    main()
