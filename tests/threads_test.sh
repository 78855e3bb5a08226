#!/usr/bin/env bash
# The output does not depend on the thread count: large generated inputs
# (duplicate keys on both sides, a product, a join with no match, names shared
# under different type texts, two-attribute keys, long values) are run with
# --threads 1 and --threads 4 and compared byte for byte, --explain too; and
# the result alone as CSV, on four threads and under a memory limit that
# sends the joins to disk, the same bytes as on one thread.
#   threads_test.sh NATJOIN
set -euo pipefail
natjoin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import random, sys
out = sys.argv[1]
rng = random.Random(7)
n = 120_000

def relation(name, attributes, rows):
    # attributes: list of (name, type) in name order; rows: lists of values.
    header = name + "(" + ", ".join(a + " " + t for a, t in attributes) + ")"
    return header + "\n" + "".join(",".join(row) + "\n" for row in rows) + "\n"

def write(case, relations):
    with open(f"{out}/{case}.in", "w") as f:
        f.write(",".join(r[0] for r in relations) + "\n\n")
        for name, attributes, rows in relations:
            f.write(relation(name, attributes, rows))

# Duplicate keys on both sides: about ten rows per key each, ~10 n results.
write("duplicates", [
    ("R", [("a", "char"), ("k", "int")], [[f"r{i}", str(rng.randrange(n // 10))] for i in range(n)]),
    ("S", [("b", "char"), ("k", "int")], [[f"s{i}", str(rng.randrange(n // 10))] for i in range(n)]),
])
# A chain whose middle join matches nothing for most rows, then a product.
write("chain_and_product", [
    ("R", [("a", "int"), ("b", "int")], [[str(i), str(rng.randrange(3 * n))] for i in range(n)]),
    ("S", [("b", "int"), ("c", "int")], [[str(rng.randrange(3 * n)), str(i)] for i in range(n)]),
    ("T", [("d", "char")], [["x"], ["y"], [""]]),
])
# No row matches at all.
write("no_match", [
    ("R", [("a", "int")], [[str(i)] for i in range(n)]),
    ("S", [("a", "int"), ("b", "int")], [[str(n + i), str(i)] for i in range(n)]),
])
# A name shared under different type texts (not joined on, right value kept),
# a two-attribute key, and values longer than a cut value may be.
long = "v" * 5000
write("types_and_keys", [
    ("R", [("a", "int"), ("b", "int"), ("t", "int")],
     [[str(rng.randrange(300)), str(rng.randrange(400)), str(i)] for i in range(n)]),
    ("S", [("a", "int"), ("b", "int"), ("t", "char"), ("w", "char")],
     [[str(rng.randrange(300)), str(rng.randrange(400)), f"t{i}", long if i % 997 == 0 else str(i)]
      for i in range(n)]),
])
PY

for input in "$work"/*.in; do
  case=$(basename "$input" .in)
  "$natjoin" --threads 1 "$input" "$work/$case.one"
  "$natjoin" --threads 4 "$input" "$work/$case.four"
  cmp "$work/$case.one" "$work/$case.four" || { echo "FAIL $case: outputs differ"; exit 1; }
  [ "$(grep -c '' "$work/$case.one")" -gt 1000 ] || { echo "FAIL $case: output too small"; exit 1; }
  "$natjoin" --threads 1 --explain "$input" >"$work/$case.explain-one"
  "$natjoin" --threads 4 --explain "$input" >"$work/$case.explain-four"
  cmp "$work/$case.explain-one" "$work/$case.explain-four" || { echo "FAIL $case: --explain differs"; exit 1; }
  "$natjoin" --threads 1 --to csv "$input" -o "$work/$case.csv-one"
  "$natjoin" --threads 4 --to csv "$input" -o "$work/$case.csv-four"
  cmp "$work/$case.csv-one" "$work/$case.csv-four" || { echo "FAIL $case: --to csv differs"; exit 1; }
  mkdir -p "$work/tmp"
  "$natjoin" --threads 4 --to csv --memory-limit 2M --temp-dir "$work/tmp" "$input" -o "$work/$case.csv-spilled"
  cmp "$work/$case.csv-one" "$work/$case.csv-spilled" || { echo "FAIL $case: --to csv spilled differs"; exit 1; }
  echo "ok $case: $(tail -n 1 "$work/$case.explain-one")"
done
