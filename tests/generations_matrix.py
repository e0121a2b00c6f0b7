#!/usr/bin/env python3
"""docs/generations.md's table of what works at which generation, made by bmsim matrix, never typed.

  tests/generations_matrix.py BMSIM [PAGE]    plays tests/scenarios/all-features.scn at iOS 4.2
                                              ... 8.0 (bmsim matrix --report
                                              build/all-features-matrix) and puts its table into
                                              PAGE (docs/generations.md) between its marks
  tests/generations_matrix.py --check [PAGE]  fails when the table was made from another
                                              all-features.scn than the one beside it (no device
                                              runs)

The table's mark holds the SHA-256 of the scenario's lines (its comments and blank lines left
out, since they change nothing it plays), so that the check needs no run.
"""
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import time

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent
SCENARIO = "tests/scenarios/all-features.scn"
GENERATIONS = "4.2-8.0"
BEGIN = re.compile(r"<!-- all-features matrix: begin sha256=([0-9a-f]+) -->")
END = "<!-- all-features matrix: end -->"
CELLS = {"held": "held", "failed": "**FAILED**", "n/a": "n/a", "not-played": "not played"}


PAGE = CHECKOUT / "docs" / "generations.md"


def scenario_hash():
    lines = (line.strip() for line in (CHECKOUT / SCENARIO).read_text().splitlines())
    played = "\n".join(line for line in lines if line and not line.startswith("#"))
    return hashlib.sha256(played.encode()).hexdigest()


def block(page, text):
    begin = BEGIN.search(text)
    end = text.find(END)
    if not begin or end < begin.end():
        sys.exit(f"{page} has no table between its marks ({BEGIN.pattern} ... {END})")
    return begin, end


def table(matrix):
    generations = matrix["generations"]
    lines = ["| Section | " + " | ".join(f"iOS {g}" for g in generations) + " |",
             "|---|" + "---|" * len(generations)]
    for section in matrix["sections"]:
        title = section["title"].replace("|", "\\|")
        cells = [CELLS.get(section["outcomes"][g], section["outcomes"][g]) for g in generations]
        lines.append(f"| {title} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append(f"(`bmsim matrix --ios {GENERATIONS} {SCENARIO}`, {len(generations)} generations; "
                 "n/a: the section is not for that generation.)")
    return "\n".join(lines)


def generate(bmsim, page):
    folder = CHECKOUT / "build" / "all-features-matrix"
    started = time.monotonic()
    run = subprocess.run([bmsim, "matrix", "--ios", GENERATIONS, "--report", str(folder), SCENARIO],
                         cwd=CHECKOUT, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - started
    sys.stderr.write(run.stderr)
    if run.returncode not in (0, 1):
        sys.exit(f"bmsim matrix ended {run.returncode}")
    matrix = json.loads((folder / "matrix.json").read_text())
    text = page.read_text()
    begin, end = block(page, text)
    made = (f"<!-- all-features matrix: begin sha256={scenario_hash()} -->\n"
            + table(matrix) + "\n")
    page.write_text(text[:begin.start()] + made + text[end:])
    print(f"{page}: the table of {SCENARIO} at {GENERATIONS} ({seconds:.0f} s); "
          f"its pages: {folder}/index.html")


def check(page):
    begin, _ = block(page, page.read_text())
    if begin.group(1) != scenario_hash():
        sys.exit(f"{page}'s matrix was made from another {SCENARIO}: run "
                 "tests/generations_matrix.py build/bin/bmsim (a few minutes)")
    print(f"{page}'s matrix is from the {SCENARIO} beside it")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if not arguments:
        sys.exit(__doc__)
    if arguments[0] == "--check":
        check(pathlib.Path(arguments[1]) if len(arguments) > 1 else PAGE)
    else:
        generate(arguments[0], pathlib.Path(arguments[1]) if len(arguments) > 1 else PAGE)
