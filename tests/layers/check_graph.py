#!/usr/bin/env python3
"""The build's libraries form layers: no cycle among the targets, and none of the named links.

check_graph.py DOT: reads the graph that `cmake --graphviz=DOT` writes, prints each library's
layer (0 for one that links nothing), and exits 1 naming a cycle or a forbidden link.
check_graph.py --configure CMAKE SOURCE SCRATCH CMAKE_ARGS...: configures SOURCE into the scratch
folder SCRATCH with the graph written beside it first (the test command's way).
"""
import os
import re
import subprocess
import sys

# (from, to): `from` must not reach `to` through any chain of links.
FORBIDDEN = [
    ("deviced", "bmplatform"),  # deviced stands on the bridge and the wire only
    ("bmdeviced", "bmplatform"),
    ("bmplatform", "bmdeviced"),  # the platform speaks the wire, never deviced's own code
    ("bmobjc", "bmplatform"),
    ("bmobjc", "bmwire"),
    ("bmwire", "bmobjc"),
    ("bm_mach_abi", "bmwire"),
    ("bmsim_scenario", "bmsim_device"),  # the language knows nothing of what plays it
    ("bmsim_scenario", "bmsim_play"),
    ("bmsim_device", "bmsim_play"),
    ("bmsim_explore", "bmsim_device"),  # walks and the model judge a history, never a device
    ("bmsim_explore", "bmsim_play"),
    ("bmsim_explore", "bmsim_record"),
    ("bmsim_play", "bmsim_record"),  # a run is recorded by what plays it, not the other way
    ("bmsim_record", "bmsim_serve"),  # the pages on disk need no server
]


def read_graph(path):
    names, edges, libraries = {}, {}, set()
    node = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)", shape = (\w+)')
    edge = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"')
    with open(path) as dot:
        for line in dot:
            if m := node.match(line):
                names[m[1]] = m[2]
                # Our own libraries: not executables, not imported or system ones.
                if (m[3] != "egg" and "/" not in m[2] and "::" not in m[2] and m[2] != "dl"
                        and not m[2].startswith("layer_probe_")):
                    libraries.add(m[2])
            elif m := edge.match(line):
                edges.setdefault(m[1], set()).add(m[2])
    graph = {name: set() for name in names.values()}
    for source, targets in edges.items():
        for target in targets:
            # CMake draws a target whose commands name its own file as linking itself.
            if source != target:
                graph[names[source]].add(names[target])
    return graph, libraries


def find_cycle(graph):
    state, stack = {}, []

    def visit(name):
        state[name] = "open"
        stack.append(name)
        for next_name in sorted(graph[name]):
            if state.get(next_name) == "open":
                return stack[stack.index(next_name):] + [next_name]
            if next_name not in state and (cycle := visit(next_name)):
                return cycle
        stack.pop()
        state[name] = "done"
        return None

    for name in sorted(graph):
        if name not in state and (cycle := visit(name)):
            return cycle
    return None


def reaches(graph, source, target):
    seen, todo = set(), [source]
    while todo:
        name = todo.pop()
        if name == target:
            return True
        if name not in seen:
            seen.add(name)
            todo.extend(graph.get(name, ()))
    return False


def main():
    dot = sys.argv[1]
    if dot == "--configure":
        cmake, source, scratch, *arguments = sys.argv[2:]
        dot = os.path.join(scratch, "deps.dot")
        configured = subprocess.run([cmake, "-S", source, "-B", scratch, f"--graphviz={dot}",
                                     *arguments], stdout=subprocess.DEVNULL)
        if configured.returncode:
            print("the scratch configure failed")
            return 1
    graph, libraries = read_graph(dot)
    if cycle := find_cycle(graph):
        print("a cycle between libraries: " + " -> ".join(cycle))
        return 1
    failed = False
    for source, target in FORBIDDEN:
        if source not in graph:
            print(f"no target {source}: the rule {source} -/-> {target} checks nothing")
            failed = True
        elif reaches(graph, source, target):
            print(f"{source} reaches {target}")
            failed = True
    layer = {}

    def depth(name):
        if name not in layer:
            layer[name] = 1 + max((depth(n) for n in graph[name]), default=-1)
        return layer[name]

    ours = [n for n in libraries if graph[n] or any(n in t for t in graph.values())]
    for name in sorted(ours, key=lambda n: (depth(n), n)):
        print(f"layer {depth(name)}: {name} -> {', '.join(sorted(graph[name])) or '-'}")
    print("no cycle" if not failed else "forbidden links")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
