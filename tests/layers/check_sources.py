#!/usr/bin/env python3
"""One way to reach each shared piece, checked in the source tree itself.

check_sources.py SOURCE: exits 1, saying where, when
- a CMakeLists.txt outside sim/ or tweak/ compiles one of its sources (they are built once, into
  sim/'s libraries or the library and its hook mechanism, which the programs that need them link),
  or
- one of the system's names is written in more than one C++ file: deviced's socket (the wire names
  it; everyone else asks the platform where it lies, or starts deviced through bmsim_device's
  startDeviced), and the library's, the preferences file's and the settings-changed notification's
  (bm/system_names.h names them), or
- a folder is made under /tmp, or /proc is walked, other than by the platform's one way of doing it
  (bm/files.h's makeTempFolder, bm/process.h's listProcesses).
"""
import os
import re
import sys

SKIPPED = {".git", "node_modules"}
# Each name as a C++ string literal, and what it is.
NAMES = {
    '"deviced.sock"': "deviced's socket",
    '"/Library/MobileSubstrate/DynamicLibraries/Brightmantle.dylib"': "the library",
    '"/var/mobile/Library/Preferences/jp.kelvra.Brightmantle.plist"': "the preferences file",
    '"jp.kelvra.Brightmantle.settingschanged"': "the settings-changed notification",
}
# What is done in one place only: the text that does it, and that place.
ONE_PLACE = {
    "mkdtemp(": "platform/files.cpp",
    '"/proc"': "platform/process.cpp",
}


def files(root):
    for folder, folders, names in os.walk(root):
        folders[:] = [f for f in folders if f not in SKIPPED and not f.startswith("build")]
        for name in names:
            yield os.path.join(folder, name)


def main(root):
    problems = []
    # A source named by its path, or a variable holding the module's folder to name its sources by.
    module_source = re.compile(
        r"(?:\$\{PROJECT_SOURCE_DIR\}|\.\.)/(sim|tweak)(?:/[\w/]+\.(?:cpp|cc|c)\b|/?\s*\))")
    written = {name: [] for name in NAMES}
    for path in files(root):
        relative = os.path.relpath(path, root)
        if os.path.basename(path) == "CMakeLists.txt":
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    found = module_source.search(line)
                    if found and not relative.startswith(found[1] + os.sep):
                        problems.append(f"{relative}:{number}: compiles a source of {found[1]}/: "
                                        f"{line.strip()}")
        if path.endswith((".cpp", ".h", ".cc", ".c")):
            with open(path, encoding="utf-8", errors="replace") as text:
                content = text.read()
                for name, places in written.items():
                    if name in content:
                        places.append(relative)
                for text, place in ONE_PLACE.items():
                    if text in content and relative != place:
                        problems.append(f"{relative}: {text} belongs in {place} alone")
    for name, places in written.items():
        if len(places) != 1:
            problems.append(f"{NAMES[name]} ({name}) is written in {len(places)} C++ files, not one: "
                            + ", ".join(sorted(places)))
    for problem in problems:
        print(problem)
    if not problems:
        print("no source of sim/ or tweak/ compiled outside it; each name written once: " +
              "; ".join(f"{NAMES[name]} in {places[0]}" for name, places in written.items()))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
