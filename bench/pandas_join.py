#!/usr/bin/python3
"""The pandas peer of the benchmark: the natural join of CSV files, left to right.

    pandas_join.py OUTPUT COLUMNS R.csv S.csv [T.csv ...]
    pandas_join.py --version

Every column is read as text (dtype=str), each step merges on the common columns (a
cross merge where there are none), and the result is written as CSV without header or
index, columns in the order COLUMNS (comma-separated) gives. Runs with Debian's
python3-pandas, hence /usr/bin/python3.
"""

import sys

import pandas


def main(argv):
    if argv[:1] == ["--version"]:
        print(f"pandas {pandas.__version__} (Python {sys.version.split()[0]})")
        return 0
    if len(argv) < 3:
        print("usage: pandas_join.py OUTPUT COLUMNS R.csv S.csv [T.csv ...]", file=sys.stderr)
        return 2
    output, columns, *inputs = argv
    result = pandas.read_csv(inputs[0], dtype=str, keep_default_na=False)
    for path in inputs[1:]:
        right = pandas.read_csv(path, dtype=str, keep_default_na=False)
        common = [name for name in result.columns if name in right.columns]
        if common:
            result = result.merge(right, on=common)
        else:
            result = result.merge(right, how="cross")
    result[columns.split(",")].to_csv(output, header=False, index=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
