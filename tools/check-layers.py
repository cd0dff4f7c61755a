#!/usr/bin/env python3
"""The layering of the source folders, checked from their #include lines.

Reads every #include "..." of src/, include/, tools/ and bench/, resolves it
as the compiler does (the including file's folder, then src/, then
include/) and fails, naming the file and line, when

  - a folder includes a header of a folder above it in LAYERS,
  - a file outside src/core includes core/dvrcore.h (the composition root:
    a subsystem is given what it uses, never the whole core),
  - folders include each other in a circle (possible among the folders of
    one layer, which may include each other),
  - a folder holds sources but has no layer (add it to LAYERS),
  - an entry of the allowance file no longer happens (delete it: the list
    only shrinks).

The allowance file (tools/layer-allowances.txt) lists known violations as
"including-file -> included-file", one a line; they are reported but do not
fail. Prints the arrows between folders (with how many includes make each
one), marks those that run up, and ends with the verdict.

  tools/check-layers.py [-v] [root]     -v: the includes behind each arrow
"""
import collections
import os
import re
import sys

# Bottom first; a folder may include its own layer and the layers below.
LAYERS = [
    ["include"],          # the public ABI headers
    ["src/xml"],          # the XML leaf
    ["src/log"],          # every log-level concept, the filter, the sink
    ["src/process"],      # process facts used by many subsystems
    ["src/ipc"],          # packets in, callbacks out
    ["src/faults"],
    ["src/plugins"],      # the plugin list, the one door into plugin code
    ["src/events"],       # dispatch, the queue, the main loop
    ["src/documents"],
    ["src/core"],         # the composition root
    ["src/sdk", "src/testkit", "tools", "bench"],  # the users
]
SCANNED = ["src", "include", "tools", "bench"]
ROOT_HEADER = "src/core/dvrcore.h"
ROOT_FOLDER = "src/core"
ALLOWANCES = "tools/layer-allowances.txt"
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The layered folder of a path relative to the root."""
    parts = path.split("/")
    return "/".join(parts[:2]) if parts[0] == "src" else parts[0]


def sources(root):
    for top in SCANNED:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def resolve(root, including, target):
    for base in (os.path.dirname(including), "src", "include"):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None  # generated or outside the scanned tree: not layered here


def includes(root):
    """(file, line number, included file) for each resolvable include."""
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE_LINE.match(line)
                if match:
                    target = resolve(root, path, match.group(1))
                    if target:
                        yield path, number, target


def read_allowances(root):
    allowed = set()
    path = os.path.join(root, ALLOWANCES)
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    source, _, target = (part.strip() for part in line.partition("->"))
                    allowed.add((source, target))
    return allowed


def cycles(arrows):
    """Each strongly connected set of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(arrows.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                found.append(sorted(members))

    for node in sorted(arrows):
        if node not in index:
            visit(node)
    return found


def main(argv):
    verbose = "-v" in argv
    rest = [a for a in argv if a != "-v"]
    root = rest[0] if rest else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    rank = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}
    allowed = read_allowances(root)
    seen_allowed = set()
    failures, notes = [], []
    behind = collections.defaultdict(list)  # (from, to) -> includes
    strict_arrows = collections.defaultdict(set)  # arrows not made by allowances alone

    for path, number, target in includes(root):
        source, dest = folder_of(path), folder_of(target)
        for file, folder in ((path, source), (target, dest)):
            if folder not in rank:
                failures.append(f"{file}: folder {folder} has no layer in tools/check-layers.py")
        problems = []
        if target == ROOT_HEADER and source != ROOT_FOLDER:
            problems.append(f"includes {ROOT_HEADER}, the composition root")
        elif source in rank and dest in rank and rank[dest] > rank[source]:
            problems.append(f"includes {target}, a layer above {source}")
        if source != dest:
            behind[(source, dest)].append(f"{path}:{number} -> {target}")
        key = (path, target)
        for problem in problems:
            message = f"{path}:{number}: {problem}"
            if key in allowed:
                seen_allowed.add(key)
                notes.append(message + " (allowed)")
            else:
                failures.append(message)
        if source != dest and not (problems and key in allowed):
            strict_arrows[source].add(dest)

    failures = list(dict.fromkeys(failures))  # a folder without a layer once
    for source, target in sorted(allowed - seen_allowed):
        failures.append(f"{ALLOWANCES}: '{source} -> {target}' no longer happens: delete it")
    for members in cycles(strict_arrows):
        failures.append("folders include each other in a circle: " + ", ".join(members))

    print(f"folder arrows ({len(behind)}; ^ runs up the layers):")
    for (source, dest), lines in sorted(behind.items()):
        up = "^" if rank.get(dest, -1) > rank.get(source, len(LAYERS)) else " "
        print(f" {up} {source} -> {dest} ({len(lines)})")
        if verbose:
            for line in lines:
                print(f"       {line}")
    for note in notes:
        print("allowed: " + note)
    for failure in failures:
        print("error: " + failure)
    if failures:
        print(f"check-layers: {len(failures)} violation(s)")
        return 1
    print(f"check-layers: layering holds ({len(notes)} allowed violation(s) left)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
