#!/usr/bin/env python3
"""The build's layering, checked over every C++ source of the tree.

Each folder below is one layer and names the layers its files may include. Dependencies point one
way (base -> platform/routing/adblock -> profile -> engine -> agent service -> shell); a layer's
tests may also use the shared test doubles in testing/. Toolkit (Qt) headers belong to shell/qt
alone, and no product source includes a test-only file (tests, fuzzers, benchmarks and the
testing/ folders). Prints one line per fault and exits 1 when there is any.

    check-layering.py [SOURCE_ROOT]
"""

import pathlib
import re
import sys

LIB = ["lib/base", "lib/platform", "lib/routing", "lib/adblock", "lib/profile", "lib/engine"]
MCP = ["mcp/service", "mcp/tools"]

# layer -> the layers below it that its files may include (a layer may always include itself)
ALLOWED = {
    "lib/base": [],
    "lib/platform": ["lib/base"],
    "lib/routing": ["lib/base"],
    "lib/adblock": ["lib/base"],
    "lib/profile": ["lib/base", "lib/platform", "lib/routing", "lib/adblock"],
    "lib/engine": ["lib/base", "lib/platform", "lib/routing", "lib/adblock", "lib/profile"],
    "mcp/service": LIB,
    "mcp/tools": LIB + ["mcp/service"],
    "shell/core": LIB + MCP,
    # The Qt program reaches the agent service only through shell/core.
    "shell/qt": LIB + ["shell/core"],
    # The helper executable is self-contained; its tests drive it the way the engine does.
    "tun-helper": [],
    "testing": LIB,
    "bench": LIB + MCP + ["testing"],
}
# What only tests may add to their own layer's list.
TEST_EXTRA = {layer: ["testing"] for layer in ALLOWED}
TEST_EXTRA["tun-helper"] = LIB + ["testing"]
TOOLKIT_LAYER = "shell/qt"

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
SKIPPED_DIRS = {"build", "build-fuzz", "node_modules", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
TOOLKIT_HEADER = re.compile(r"^Q[A-Za-z]*(/|$)|^Qt")
TEST_FILE = re.compile(r"(_test|_fuzz|_benchmark)\.cpp$")


def layer_of(relative):
    """The layer a path belongs to: the longest layer folder it lies in."""
    best = None
    for layer in ALLOWED:
        if relative == layer or relative.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def is_test_only(relative):
    """Tests, fuzzers, benchmarks and whatever sits in a testing/ or testdata/ folder."""
    folders = relative.split("/")[:-1]
    return bool(TEST_FILE.search(relative)) or "testing" in folders or "testdata" in folders


def resolve(root, including, target):
    """The repository path a quoted include names: beside the file, then under lib/, then the root."""
    for base in (including.parent, root / "lib", root):
        candidate = (base / target).resolve()
        if candidate.is_file():
            return candidate.relative_to(root).as_posix()
    return None


def faults_in(root, path):
    relative = path.relative_to(root).as_posix()
    layer = layer_of(relative)
    if layer is None:
        return []
    allowed = set(ALLOWED[layer]) | {layer}
    test_only = is_test_only(relative)
    if test_only:
        allowed |= set(TEST_EXTRA[layer])
    faults = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        bracket, target = match.groups()
        where = f"{relative}:{number}"
        if bracket == "<":
            if TOOLKIT_HEADER.match(target) and layer != TOOLKIT_LAYER:
                faults.append(f"{where}: toolkit header <{target}> outside {TOOLKIT_LAYER}")
            continue
        included = resolve(root, path, target)
        if included is None:
            faults.append(f'{where}: "{target}" names no file of the tree')
            continue
        included_layer = layer_of(included)
        if included_layer is not None and included_layer not in allowed:
            faults.append(f'{where}: {layer} includes "{target}" from {included_layer}')
        elif not test_only and is_test_only(included):
            faults.append(f'{where}: the product includes the test-only "{target}"')
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        if SKIPPED_DIRS & set(path.relative_to(root).parts):
            continue
        faults += faults_in(root, path)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
