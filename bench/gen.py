#!/usr/bin/env python3
"""Writes one benchmark workload in two forms into a directory.

    gen.py --workload chain3 --n 1000000 --seed 1 --out DIR [--fast] [--no-csv]

DIR receives:
  input.txt     the natjoin input: every relation, rows in ascending attribute-name order
  NAME.csv      one CSV per relation, header line of attribute names, columns in the same
                ascending name order (so a row's bytes are the same in both forms); not
                with --no-csv
  meta          the relations in join order and the result's attributes, for run.sh:
                  relations R S T
                  columns a b c d
                  header result(a int, b int, c int, d char)
  stamp         written last; holds what the files were made from, so that run.sh can
                reuse them

Everything is drawn from one random.Random seeded by (seed, workload, n): the same
arguments give the same bytes. Standard library only.

The default way holds every value of the workload as a Python string before writing: about
5.5 s and 0.7 GiB of memory per million chain3 rows, so not for inputs of many gigabytes.
--fast draws the same distributions in another way and writes the files as it goes, a chunk
of rows at a time: memory stays under 100 MiB whatever N is, and it takes about a quarter of
the time (1.4 s per million chain3 rows). Its values differ from the default way's (the
stamp tells them apart); the format, the sizes and the result's size are the same.

Workloads (N is --n):
  chain3    R(a int, b int), S(b int, c int), T(c int, d char), N rows each. Every key is
            drawn uniformly from [0, N), so a row meets one partner on average in the next
            relation and the result has about N rows.
  multikey  R(a int, b int, x char), S(a int, b int, y char), N rows each, joined on (a, b).
            a is drawn from [0, A) and b from [0, B) with A * B close to N: about N rows.
  fanout    R(k int, a char), S(k int, b char), N rows each; k is drawn from [0, N / 10),
            so each key appears about ten times on each side: about 10 * N result rows.
  cross     R(a int), S(b int), round(sqrt(N)) rows each and no common attribute: the
            product has about N rows.
"""

import argparse
import hashlib
import itertools
import math
import os
import random
import string
import sys

WORKLOADS = ("chain3", "multikey", "fanout", "cross")

# Strings start with a letter so that no CSV reader takes them for numbers or dates.
LETTERS = string.ascii_letters
ALPHABET = string.ascii_letters + string.digits
SHORTEST_TEXT = 3
LONGEST_TEXT = 20
FANOUT = 10


class Relation:
    def __init__(self, name, header_attributes):
        """header_attributes: [(name, type)] in the order the header lists them."""
        self.name = name
        self.header_attributes = header_attributes
        self.names = sorted(n for n, _ in header_attributes)
        self.types = dict(header_attributes)
        self.rows = []  # each row: values in ascending attribute-name order

    def header(self):
        inner = ", ".join(f"{n} {t}" for n, t in self.header_attributes)
        return f"{self.name}({inner})"


def make_texts(rng, count):
    """count random strings of SHORTEST_TEXT..LONGEST_TEXT bytes."""
    # Drawing one long run of characters and cutting it is several times faster than a
    # choices() call per string.
    lengths = [rng.randint(SHORTEST_TEXT, LONGEST_TEXT) for _ in range(count)]
    pool = "".join(rng.choices(ALPHABET, k=sum(lengths)))
    firsts = rng.choices(LETTERS, k=count)
    texts = []
    position = 0
    for first, length in zip(firsts, lengths):
        texts.append(first + pool[position + 1 : position + length])
        position += length
    return texts


def make_ints(rng, count, bound):
    return [str(rng.randrange(bound)) for _ in range(count)]


def set_rows(relation, columns):
    """columns: attribute name -> list of values; rows come out in name order."""
    relation.rows = list(zip(*(columns[n] for n in relation.names)))


def chain3(rng, n):
    r = Relation("R", [("a", "int"), ("b", "int")])
    s = Relation("S", [("b", "int"), ("c", "int")])
    t = Relation("T", [("c", "int"), ("d", "char")])
    set_rows(r, {"a": make_ints(rng, n, n), "b": make_ints(rng, n, n)})
    set_rows(s, {"b": make_ints(rng, n, n), "c": make_ints(rng, n, n)})
    set_rows(t, {"c": make_ints(rng, n, n), "d": make_texts(rng, n)})
    return [r, s, t]


def multikey(rng, n):
    a_bound = max(1, math.isqrt(n))
    b_bound = max(1, n // a_bound)
    r = Relation("R", [("a", "int"), ("b", "int"), ("x", "char")])
    s = Relation("S", [("a", "int"), ("b", "int"), ("y", "char")])
    for relation, text in ((r, "x"), (s, "y")):
        set_rows(relation, {
            "a": make_ints(rng, n, a_bound),
            "b": make_ints(rng, n, b_bound),
            text: make_texts(rng, n),
        })
    return [r, s]


def fanout(rng, n):
    key_bound = max(1, n // FANOUT)
    r = Relation("R", [("k", "int"), ("a", "char")])
    s = Relation("S", [("k", "int"), ("b", "char")])
    set_rows(r, {"k": make_ints(rng, n, key_bound), "a": make_texts(rng, n)})
    set_rows(s, {"k": make_ints(rng, n, key_bound), "b": make_texts(rng, n)})
    return [r, s]


def cross(rng, n):
    side = max(1, round(math.sqrt(n)))
    r = Relation("R", [("a", "int")])
    s = Relation("S", [("b", "int")])
    set_rows(r, {"a": make_ints(rng, side, 1_000_000)})
    set_rows(s, {"b": make_ints(rng, side, 1_000_000)})
    return [r, s]


# --- --fast: the same workloads, drawn in bulk and written a chunk at a time ---------------

FAST_CHUNK_ROWS = 1 << 18
TEXT = None  # a column's bound in a fast layout: random text instead of an int


def byte_table(alphabet):
    """A bytes.translate table taking a random byte to a character of alphabet, and the bytes
    to delete first (those above the last whole multiple of its length), so that each
    character is equally likely."""
    usable = 256 - 256 % len(alphabet)
    table = bytes(ord(alphabet[b % len(alphabet)]) for b in range(256))
    return table, bytes(range(usable, 256))


TEXT_TABLE = byte_table(ALPHABET)
LETTER_TABLE = byte_table(LETTERS)


def fast_chars(rng, count, table):
    """count random characters of table's alphabet, as a str."""
    chars = b""
    while len(chars) < count:
        wanted = count - len(chars)
        chars += rng.randbytes(wanted + wanted // 4 + 16).translate(*table)
    return chars[:count].decode("ascii")


def fast_ints(rng, count, bound):
    """count ints from [0, bound), each a 64-bit random word mod bound (bias < bound / 2**64)."""
    return [word % bound for word in memoryview(rng.randbytes(8 * count)).cast("Q")]


def fast_texts(rng, count):
    """count strings of SHORTEST_TEXT..LONGEST_TEXT characters, each starting with a letter."""
    spread = LONGEST_TEXT - SHORTEST_TEXT + 1
    lengths = [SHORTEST_TEXT + w % spread for w in memoryview(rng.randbytes(2 * count)).cast("H")]
    firsts = fast_chars(rng, count, LETTER_TABLE)
    pool = fast_chars(rng, sum(lengths) - count, TEXT_TABLE)
    texts = []
    position = 0
    for first, length in zip(firsts, lengths):
        end = position + length - 1
        texts.append(first + pool[position:end])
        position = end
    return texts


def fast_layouts(workload, n):
    """[(relation, rows, {attribute: int bound or TEXT})], as the builders above draw them."""
    if workload == "chain3":
        return [
            (Relation("R", [("a", "int"), ("b", "int")]), n, {"a": n, "b": n}),
            (Relation("S", [("b", "int"), ("c", "int")]), n, {"b": n, "c": n}),
            (Relation("T", [("c", "int"), ("d", "char")]), n, {"c": n, "d": TEXT}),
        ]
    if workload == "multikey":
        a_bound = max(1, math.isqrt(n))
        b_bound = max(1, n // a_bound)
        return [
            (Relation(name, [("a", "int"), ("b", "int"), (text, "char")]), n,
             {"a": a_bound, "b": b_bound, text: TEXT})
            for name, text in (("R", "x"), ("S", "y"))
        ]
    if workload == "fanout":
        key_bound = max(1, n // FANOUT)
        return [
            (Relation("R", [("k", "int"), ("a", "char")]), n, {"k": key_bound, "a": TEXT}),
            (Relation("S", [("k", "int"), ("b", "char")]), n, {"k": key_bound, "b": TEXT}),
        ]
    side = max(1, round(math.sqrt(n)))
    return [
        (Relation("R", [("a", "int")]), side, {"a": 1_000_000}),
        (Relation("S", [("b", "int")]), side, {"b": 1_000_000}),
    ]


def write_fast(directory, workload, n, seed, csv):
    """The --fast form of write_workload: the same files, written chunk by chunk."""
    os.makedirs(directory, exist_ok=True)
    stamp_path = os.path.join(directory, "stamp")
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    rng = random.Random(f"natjoin-bench-fast:{seed}:{workload}:{n}")
    layouts = fast_layouts(workload, n)
    names = [relation.name for relation, _, _ in layouts]
    with open(os.path.join(directory, "input.txt"), "w", encoding="ascii", newline="\n") as out:
        out.write(f"natjoin-bench {workload} {n} " + ",".join(names) + "\n")
        out.write(f"{workload} workload, N = {n}, seed {seed}, gen.py --fast\n")
        for relation, rows, bounds in layouts:
            out.write(relation.header() + "\n")
            row_format = ",".join("%s" if bounds[name] is TEXT else "%d"
                                  for name in relation.names) + "\n"
            csv_out = None
            if csv:
                csv_path = os.path.join(directory, relation.name + ".csv")
                csv_out = open(csv_path, "w", encoding="ascii", newline="\n")
                csv_out.write(",".join(relation.names) + "\n")
            for start in range(0, rows, FAST_CHUNK_ROWS):
                count = min(FAST_CHUNK_ROWS, rows - start)
                columns = [fast_texts(rng, count) if bounds[name] is TEXT
                           else fast_ints(rng, count, bounds[name])
                           for name in relation.names]
                chunk = (row_format * count) % tuple(itertools.chain.from_iterable(zip(*columns)))
                out.write(chunk)
                if csv_out:
                    csv_out.write(chunk)
            out.write("\n")
            if csv_out:
                csv_out.close()
    write_meta(directory, [relation for relation, _, _ in layouts])
    write_lines(stamp_path, [stamp_text(workload, n, seed, fast=True, csv=csv)])


def result_attributes(relations):
    """The natural join's attributes in name order; a shared name keeps one type."""
    types = {}
    for relation in relations:
        types.update(relation.types)
    return [(name, types[name]) for name in sorted(types)]


def write_lines(path, lines):
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(lines))
        out.write("\n")


def write_meta(directory, relations):
    attributes = result_attributes(relations)
    header = "result(" + ", ".join(f"{n} {t}" for n, t in attributes) + ")"
    write_lines(os.path.join(directory, "meta"), [
        "relations " + " ".join(r.name for r in relations),
        "columns " + " ".join(n for n, _ in attributes),
        "header " + header,
    ])


def write_workload(directory, workload, n, seed, relations, csv):
    os.makedirs(directory, exist_ok=True)
    stamp_path = os.path.join(directory, "stamp")
    if os.path.exists(stamp_path):
        os.remove(stamp_path)

    names = [r.name for r in relations]
    # The command line's commas tell natjoin how many relations to read.
    command = f"natjoin-bench {workload} {n} " + ",".join(names)
    with open(os.path.join(directory, "input.txt"), "w", encoding="ascii", newline="\n") as out:
        out.write(command + "\n")
        out.write(f"{workload} workload, N = {n}, seed {seed}\n")
        for relation in relations:
            out.write(relation.header() + "\n")
            out.write("\n".join(",".join(row) for row in relation.rows))
            out.write("\n\n" if relation.rows else "\n")

    for relation in relations if csv else ():
        lines = [",".join(relation.names)]
        lines.extend(",".join(row) for row in relation.rows)
        write_lines(os.path.join(directory, relation.name + ".csv"), lines)

    write_meta(directory, relations)
    write_lines(stamp_path, [stamp_text(workload, n, seed, fast=False, csv=csv)])


def stamp_text(workload, n, seed, fast, csv):
    with open(__file__, "rb") as source:
        generator = hashlib.sha256(source.read()).hexdigest()[:16]
    # The default way's stamp reads as it always has, so its existing work directories stay valid.
    return (f"workload={workload} n={n} seed={seed} generator={generator}"
            + (" fast" if fast else "") + ("" if csv else " no-csv"))


def main(argv):
    parser = argparse.ArgumentParser(description="Write one natjoin benchmark workload.")
    parser.add_argument("--workload", required=True, choices=WORKLOADS)
    parser.add_argument("--n", required=True, type=int, help="rows per relation (cross: result rows)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True, help="directory to write into")
    parser.add_argument("--fast", action="store_true",
                        help="draw in bulk and write as it goes (other values, same format)")
    parser.add_argument("--no-csv", action="store_true", help="write input.txt and meta only")
    parser.add_argument("--print-stamp", action="store_true",
                        help="print what the stamp of these arguments would say, write nothing")
    args = parser.parse_args(argv)
    if args.n < 1:
        parser.error("--n must be at least 1")
    csv = not args.no_csv
    if args.print_stamp:
        print(stamp_text(args.workload, args.n, args.seed, args.fast, csv))
        return 0
    if args.fast:
        write_fast(args.out, args.workload, args.n, args.seed, csv)
        return 0

    rng = random.Random(f"natjoin-bench:{args.seed}:{args.workload}:{args.n}")
    builders = {"chain3": chain3, "multikey": multikey, "fanout": fanout, "cross": cross}
    relations = builders[args.workload](rng, args.n)
    write_workload(args.out, args.workload, args.n, args.seed, relations, csv)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
