#!/usr/bin/env python3
"""Checks that the includes of src/ run one way, down the layers below.

Data flows one way through the program: command line -> configuration ->
loading -> hand-over -> engine, and the include graph follows it. Every file
under src/ belongs to one unit, a folder (config/ is two units, see below),
and the units stand in layers, bottom to top:

    layer  units                       what they are
    1      common                      errors, text, paths, files, commands,
                                       secrets, whole writes and the end of the
                                       process, the program's identity
    2      platform, proxy             what differs between systems (CPUs,
                                       limits, signals, splice, memfd); the
                                       PROXY protocol header's wire format
    3      console, term, event        messages and templates; the pass
                                       phrase prompt; the runtime (event
                                       loops, tasks, timers, the sweep of
                                       time limits, workers)
    4      config-records              config/model.*, config/json_*: the
                                       records and their JSON form, the
                                       vocabulary every later stage speaks
    5      tls                         key pairs, custom settings, listener
                                       and backend settings
    6      config-loading              the rest of config/: preprocessor,
                                       finding and reading the file, loading
                                       certificates and keys (which decodes
                                       them with tls/ and may prompt)
    7      display, launch, tunnel     --showcfg; run-as account, hand-over
                                       and daemon start; one tunnel: its
                                       share, listener, connections, relay
    8      daemon, cli                 the process that runs the tunnels
                                       (start, signals, reload switch-over,
                                       status); options, usage screen,
                                       version line
    9      main                        main.cpp, the one reader of the options

A file may include files of its own unit and of units in lower layers only:
units of one layer are independent of each other, and nothing includes a
unit above it. So the engine and the launcher never see the command line, the runtime
knows neither tunnels nor configuration, a tunnel never reaches up into the
process that runs it,
tls/ sees the configuration records but not their loading, and the bottom
three layers know nothing of the configuration at all. config/ is split
because tls/ reads the records while the loading of key files uses tls/.

Inside a unit, its modules (a header and its source, foo.hpp and foo.cpp,
are one module) include each other one way too: two modules that reach each
other are one module badly cut, whose reader goes back and forth between
them.

The graph is built from the '#include "..."' lines, each resolved against the
src/ folder (the include root) or the including file's folder. The check
fails on a cycle between units or between the modules of a unit, on an include that runs up or sideways, on a
folder that no layer names and on an include that names no file under src/.

Usage: include_graph.py [SRC_DIR]   (default: the src/ folder of this checkout)
"""
import os
import re
import sys

LAYERS = [
    ["common"],
    ["platform", "proxy"],
    ["console", "term", "event"],
    ["config-records"],
    ["tls"],
    ["config-loading"],
    ["display", "launch", "tunnel"],
    ["daemon", "cli"],
    ["main"],
]
LAYER_OF = {unit: number for number, units in enumerate(LAYERS, 1) for unit in units}

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
CONFIG_RECORDS = re.compile(r"^config/(model\.|json_)")


def unit_of(path):
    """The unit of a file, by its path relative to src/."""
    if "/" not in path:
        return "main" if path == "main.cpp" else None
    if path.startswith("config/"):
        return "config-records" if CONFIG_RECORDS.match(path) else "config-loading"
    return path.split("/", 1)[0]


def source_files(src):
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), src).replace(os.sep, "/")


def resolve(src, including, name):
    """The included file relative to src/, or None when there is none."""
    for base in ("", os.path.dirname(including)):
        candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if not candidate.startswith("../") and os.path.isfile(os.path.join(src, candidate)):
            return candidate
    return None


def read_includes(src):
    """{file: [included file, ...]} and the problems met on the way."""
    graph, problems = {}, []
    for path in sorted(source_files(src)):
        with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
            names = INCLUDE.findall(f.read())
        graph[path] = []
        for name in names:
            target = resolve(src, path, name)
            if target is None:
                problems.append('%s includes "%s", which names no file under src/' % (path, name))
            else:
                graph[path].append(target)
    return graph, problems


def unit_edges(graph):
    """{(from unit, to unit): [(file, included file), ...]} between different units."""
    edges = {}
    for path, targets in graph.items():
        for target in targets:
            ends = (unit_of(path), unit_of(target))
            if None not in ends and ends[0] != ends[1]:
                edges.setdefault(ends, []).append((path, target))
    return edges


def module_edges(graph):
    """{(from module, to module): [...]} between different modules of one unit."""
    edges = {}
    for path, targets in graph.items():
        for target in targets:
            ends = (os.path.splitext(path)[0], os.path.splitext(target)[0])
            if ends[0] != ends[1] and unit_of(path) == unit_of(target):
                edges.setdefault(ends, []).append((path, target))
    return edges


def cycles(edges):
    """The strongly connected groups of more than one node (Tarjan)."""
    following = {}
    for a, b in edges:
        following.setdefault(a, []).append(b)
        following.setdefault(b, [])
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for nxt in following[unit]:
            if nxt not in index:
                visit(nxt)
                low[unit] = min(low[unit], low[nxt])
            elif nxt in on_stack:
                low[unit] = min(low[unit], index[nxt])
        if low[unit] == index[unit]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == unit:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for unit in sorted(following):
        if unit not in index:
            visit(unit)
    return groups


def check(src):
    """The problems of the include graph under `src`, and a summary line."""
    graph, problems = read_includes(src)
    for path in graph:
        unit = unit_of(path)
        if unit not in LAYER_OF:
            problems.append("%s lies in %s, which no layer names" % (path, unit or "src/ itself"))
    edges = unit_edges(graph)
    for group in cycles(edges):
        problems.append("the units %s include each other in a cycle" % ", ".join(group))
    for group in cycles(module_edges(graph)):
        problems.append("the modules %s include each other in a cycle" % ", ".join(group))
    for (a, b), files in sorted(edges.items()):
        if a not in LAYER_OF or b not in LAYER_OF or LAYER_OF[b] < LAYER_OF[a]:
            continue
        way = "up" if LAYER_OF[b] > LAYER_OF[a] else "sideways"
        for path, target in files:
            problems.append("%s (%s, layer %d) includes %s (%s, layer %d): the road runs %s" %
                            (path, a, LAYER_OF[a], target, b, LAYER_OF[b], way))
    includes = sum(len(targets) for targets in graph.values())
    summary = "%d files, %d includes, %d edges between units" % (len(graph), includes, len(edges))
    return problems, summary


def main(argv):
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    src = os.path.abspath(argv[1] if len(argv) > 1 else default)
    problems, summary = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print("include graph of %s: %d problem(s); %s" % (src, len(problems), summary))
        return 1
    print("include graph of %s runs one way: %s" % (src, summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
