#!/usr/bin/env python3
"""Fails on an #include that runs against the floors of src/.

The floors, from the bottom: os, common, format, join, spill, run, cli. A
source may include headers of its own floor and of the floors below it; a
room that needs something from a floor above gets it passed in (a sink, a
callback). Tests (*_test.cc, *_for_tests.h) drive whole runs and may include
anything.

    python3 scripts/check_includes.py [SRC_DIR]

Prints one line per include against the order and exits 1 when there is any.
"""

import pathlib
import re
import sys

FLOORS = ["os", "common", "format", "join", "spill", "run", "cli"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.MULTILINE)


def is_test(path: pathlib.Path) -> bool:
    return path.stem.endswith("_test") or path.stem.endswith("_for_tests")


def arrows_against(src: pathlib.Path):
    rank = {floor: level for level, floor in enumerate(FLOORS)}
    for path in sorted(src.glob("*/*")):
        if path.suffix not in (".h", ".cc") or is_test(path):
            continue
        floor = path.parent.name
        if floor not in rank:
            yield f"{path}: the folder '{floor}' is not one of the floors {FLOORS}"
            continue
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if target not in rank:
                continue
            if rank[target] > rank[floor]:
                line = text.count("\n", 0, match.start()) + 1
                yield (f"{path}:{line}: {floor}/ includes {target}/, a floor above it "
                       f"(the order, from the bottom: {' < '.join(FLOORS)})")


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                       pathlib.Path(__file__).resolve().parent.parent / "src")
    found = list(arrows_against(src))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} includes against the order of the floors")
        return 1
    print("includes follow the order of the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
