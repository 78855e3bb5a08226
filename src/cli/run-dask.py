#!/usr/bin/env python3
"""The natural join of the relations exported by natjoin --export, on Dask.

    python3 run-dask.py [--scheduler ADDRESS] [--blocksize SIZE]

Run it from the export directory: it reads join.json (the files and the
fold's plan) and writes result.csv, a header line of the result's attribute
names and then its rows in natjoin's order, as run-sqlite.sql does.

Without --scheduler it starts a local cluster of worker processes; with it
(tcp://HOST:8786) it works on that cluster, whose workers must see the export
directory under the same absolute path (a shared filesystem). --blocksize is
how much of a file one partition reads: bytes, or a size such as 64MB
(default: Dask's own). Needs dask.dataframe and distributed (Debian:
python3-dask python3-distributed).

Every value is text and stays the bytes it was: the files are read and
written as latin-1, which maps each byte to one character and back, and
nothing is read as missing.
"""
import argparse
import csv
import json
import logging
import os
import sys

PLAN_VERSION = 1


class PlanError(Exception):
    """join.json is not a plan this script reads."""


def load_plan(directory):
    with open(os.path.join(directory, "join.json"), encoding="ascii") as f:
        plan = json.load(f)
    if plan.get("format") != "natjoin export plan" or plan.get("version") != PLAN_VERSION:
        raise PlanError(f"join.json is not a natjoin export plan of version {PLAN_VERSION}")
    return plan


def column_name(file, column):
    """The frame's name for a column of a file: made of numbers only, so that
    no attribute name ever becomes a column name, and unique across files."""
    return f"f{file}c{column}"


def position_name(file):
    return f"f{file}p"


def needed_columns(plan):
    """The columns of each file that the fold reads: those the result takes
    and those a later step matches on."""
    needed = {}
    origins = [(source["file"], source["column"]) for source in plan["result"]]
    for step in plan["steps"]:
        origins += [(pair["left"]["file"], pair["left"]["column"]) for pair in step["on"]]
        origins += [(step["file"], pair["right"]) for pair in step["on"]]
    for file, column in origins:
        needed.setdefault(file, set()).add(column)
    return needed


def first_two_lines(path):
    with open(path, "rb") as f:
        return len(f.readline()) + len(f.readline())


def read_file(directory, index, entry, needed, blocksize):
    import dask.dataframe as dd

    # Workers open the file on their own machine: the path is absolute.
    path = os.path.abspath(os.path.join(directory, entry["file"]))
    count = entry["columns"]
    names = [column_name(index, column) for column in range(count - 1)] + [position_name(index)]
    frame = dd.read_csv(
        path,
        # A file whose records may span lines is read whole: Dask cuts a
        # file into partitions at line feeds.
        blocksize=None if entry.get("multiline", False) else blocksize,
        # Dask infers the header from a sample, which must hold the header
        # line and one row, however long they are.
        sample=max(256000, first_two_lines(path) + 1),
        header=0,
        names=names,
        dtype=str,
        keep_default_na=False,
        na_filter=False,
        encoding="latin-1",
        quotechar='"',
        doublequote=True,
    )
    kept = [column_name(index, column) for column in sorted(needed.get(index, ()))]
    frame = frame[kept + [position_name(index)]]
    return frame.astype({position_name(index): "int64"})


def product_with(part, right):
    import pandas as pd

    # Dask has no cross merge: each partition of the left side is paired
    # with the whole right side.
    return pd.merge(part, right, how="cross")


def concatenated(parts):
    import pandas as pd

    return pd.concat(parts)


def sort_rows(part, order, **_):
    return part.sort_values(order, kind="mergesort")


def fold(plan, directory, blocksize):
    """The result as a dask frame of the result's columns and the positions,
    in no particular order."""
    import dask

    needed = needed_columns(plan)
    frame = None
    for number, step in enumerate(plan["steps"]):
        file = step["file"]
        right = read_file(directory, file, plan["files"][file], needed, blocksize)
        if number == 0:
            frame = right
        elif step["product"]:
            whole = dask.delayed(concatenated)(right.to_delayed())
            meta = product_with(frame._meta, right._meta)
            frame = frame.map_partitions(product_with, whole, meta=meta, align_dataframes=False)
        else:
            # On the plan's pairs only: a merge left to itself would join on
            # every column of the same name, and type texts decide nothing.
            frame = frame.merge(
                right,
                how="inner",
                left_on=[column_name(pair["left"]["file"], pair["left"]["column"])
                         for pair in step["on"]],
                right_on=[column_name(file, pair["right"]) for pair in step["on"]],
            )
    return frame


def run(directory, client, blocksize="default"):
    """Writes directory/result.csv, computing on `client`'s cluster."""
    plan = load_plan(directory)
    values = [column_name(source["file"], source["column"]) for source in plan["result"]]
    order = [position_name(file) for file in plan["order"]]
    result = os.path.join(directory, "result.csv")
    with open(result, "w", encoding="latin-1", newline="") as out:
        # Every field quoted: a one-column row with an empty value is then
        # "" and not an empty line, which a CSV reader skips.
        writer = csv.writer(out, quoting=csv.QUOTE_ALL, lineterminator="\r\n")
        if not values:
            return
        writer.writerow([source["name"] for source in plan["result"]])
        frame = fold(plan, directory, blocksize)[values + order]
        # The fold is computed once: sorting samples it first, which would
        # otherwise compute every join twice.
        frame = client.persist(frame)
        # Merges lose the order, and Dask sorts on one column across
        # partitions: the rows go to ranges of the first position, and each
        # range is sorted on all of them, which orders the rows completely.
        frame = frame.sort_values(order[0], sort_function=sort_rows,
                                  sort_function_kwargs={"order": order})
        for future in client.compute(frame[values].to_delayed()):
            part = future.result()
            part.to_csv(out, header=False, index=False, quoting=csv.QUOTE_ALL,
                        lineterminator="\r\n")
            future.release()


def main(arguments=None):
    parser = argparse.ArgumentParser(
        prog="run-dask.py",
        description="Runs the join of a natjoin export on Dask and writes result.csv.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler to use (default: a local cluster)")
    parser.add_argument("--blocksize", metavar="SIZE", default="default",
                        help="bytes of a file each partition reads (default: Dask's)")
    options = parser.parse_args(arguments)
    blocksize = options.blocksize
    if blocksize.isdigit():
        blocksize = int(blocksize)
    directory = os.getcwd()
    # On a busy machine a connection attempt that times out and is retried
    # leaves a future asyncio logs at exit; the run's own failures raise.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        from distributed import Client, LocalCluster

        if options.scheduler:
            with Client(options.scheduler) as client:
                run(directory, client, blocksize)
        else:
            with LocalCluster(processes=True) as cluster, Client(cluster) as client:
                run(directory, client, blocksize)
    except (OSError, PlanError, ValueError) as error:
        print(f"run-dask.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
