#!/usr/bin/env python3
"""Writes one benchmark workload in two forms into a directory.

    gen.py --workload chain3 --n 1000000 --seed 1 --out DIR

DIR receives:
  input.txt     the natjoin input: every relation, rows in ascending attribute-name order
  NAME.csv      one CSV per relation, header line of attribute names, columns in the same
                ascending name order (so a row's bytes are the same in both forms)
  meta          the relations in join order and the result's attributes, for run.sh:
                  relations R S T
                  columns a b c d
                  header result(a int, b int, c int, d char)
  stamp         written last; holds what the files were made from, so that run.sh can
                reuse them

Everything is drawn from one random.Random seeded by (seed, workload, n): the same
arguments give the same bytes. Standard library only.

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


def write_workload(directory, workload, n, seed, relations):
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

    for relation in relations:
        lines = [",".join(relation.names)]
        lines.extend(",".join(row) for row in relation.rows)
        write_lines(os.path.join(directory, relation.name + ".csv"), lines)

    attributes = result_attributes(relations)
    header = "result(" + ", ".join(f"{n} {t}" for n, t in attributes) + ")"
    write_lines(os.path.join(directory, "meta"), [
        "relations " + " ".join(names),
        "columns " + " ".join(n for n, _ in attributes),
        "header " + header,
    ])
    write_lines(stamp_path, [stamp_text(workload, n, seed)])


def stamp_text(workload, n, seed):
    with open(__file__, "rb") as source:
        generator = hashlib.sha256(source.read()).hexdigest()[:16]
    return f"workload={workload} n={n} seed={seed} generator={generator}"


def main(argv):
    parser = argparse.ArgumentParser(description="Write one natjoin benchmark workload.")
    parser.add_argument("--workload", required=True, choices=WORKLOADS)
    parser.add_argument("--n", required=True, type=int, help="rows per relation (cross: result rows)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True, help="directory to write into")
    parser.add_argument("--print-stamp", action="store_true",
                        help="print what the stamp of these arguments would say, write nothing")
    args = parser.parse_args(argv)
    if args.n < 1:
        parser.error("--n must be at least 1")
    if args.print_stamp:
        print(stamp_text(args.workload, args.n, args.seed))
        return 0

    rng = random.Random(f"natjoin-bench:{args.seed}:{args.workload}:{args.n}")
    builders = {"chain3": chain3, "multikey": multikey, "fanout": fanout, "cross": cross}
    relations = builders[args.workload](rng, args.n)
    write_workload(args.out, args.workload, args.n, args.seed, relations)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
