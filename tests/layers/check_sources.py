#!/usr/bin/env python3
"""One way to reach each shared piece, checked in the source tree itself.

check_sources.py SOURCE: exits 1, saying where, when
- a CMakeLists.txt outside sim/ compiles one of sim/'s sources (they are built once, into
  sim/'s libraries, which the programs that need them link), or
- the name of deviced's socket is written in more than one C++ file (the wire names it; everyone
  else asks the platform where it lies, or starts deviced through bmsim_device's startDeviced).
"""
import os
import re
import sys

SKIPPED = {".git", "node_modules"}
SOCKET = '"deviced.sock"'


def files(root):
    for folder, folders, names in os.walk(root):
        folders[:] = [f for f in folders if f not in SKIPPED and not f.startswith("build")]
        for name in names:
            yield os.path.join(folder, name)


def main(root):
    problems = []
    sim_source = re.compile(r"(?:\$\{PROJECT_SOURCE_DIR\}|\.\.)/sim/[\w/]+\.(?:cpp|cc|c)\b")
    socket_files = []
    for path in files(root):
        relative = os.path.relpath(path, root)
        if os.path.basename(path) == "CMakeLists.txt" and not relative.startswith("sim" + os.sep):
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    if sim_source.search(line):
                        problems.append(f"{relative}:{number}: compiles a source of sim/: "
                                        f"{line.strip()}")
        if path.endswith((".cpp", ".h", ".cc", ".c")):
            with open(path, encoding="utf-8", errors="replace") as text:
                if SOCKET in text.read():
                    socket_files.append(relative)
    if len(socket_files) != 1:
        problems.append(f"{SOCKET} is written in {len(socket_files)} C++ files, not one: "
                        + ", ".join(sorted(socket_files)))
    for problem in problems:
        print(problem)
    if not problems:
        print(f"no sim/ source compiled outside sim/; {SOCKET} written once ({socket_files[0]})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
