#!/usr/bin/env python3
"""Prints the include graph between the modules of src/ and reports every cycle in it.

A module is a folder of src/ (a file directly in src/ is a module of its own, named by its stem). An
edge A -> B means some file of A has `#include "B/..."`. The exit status is 1 when the graph has a
cycle, so the unit tests can keep it one-way.

    python3 scripts/module-graph.py [SOURCE_ROOT]
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".mm"}


def module_of(src: Path, file: Path) -> str:
    relative = file.relative_to(src)
    return relative.parts[0] if len(relative.parts) > 1 else relative.stem


def read_edges(src: Path) -> dict[str, dict[str, list[str]]]:
    """module -> included module -> the files that include it."""
    modules = {path.name for path in src.iterdir() if path.is_dir()}
    graph: dict[str, dict[str, list[str]]] = {}
    for file in sorted(src.rglob("*")):
        if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
            continue
        source = module_of(src, file)
        targets = graph.setdefault(source, {})
        for line in file.read_text(encoding="utf-8", errors="replace").splitlines():
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue
            target = match.group(1).split("/", 1)[0]
            if target in modules and target != source:
                files = targets.setdefault(target, [])
                name = str(file.relative_to(src))
                if name not in files:
                    files.append(name)
    return graph


def strongly_connected(graph: dict[str, dict[str, list[str]]]) -> list[list[str]]:
    """The groups of modules that reach one another (Tarjan), each of more than one module."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph.get(node, {})):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def shortest_path(graph: dict[str, dict[str, list[str]]], start: str, goal: str) -> list[str]:
    """The modules from start to goal along the fewest edges (breadth first); empty when none."""
    came_from = {start: start}
    frontier = [start]
    while frontier and goal not in came_from:
        following = []
        for node in frontier:
            for target in sorted(graph.get(node, {})):
                if target not in came_from:
                    came_from[target] = node
                    following.append(target)
        frontier = following
    if goal not in came_from:
        return []
    path = [goal]
    while path[-1] != start:
        path.append(came_from[path[-1]])
    return path[::-1]


def cycles_through_edges(graph: dict[str, dict[str, list[str]]], group: list[str]) -> list[list[str]]:
    """For every edge inside a group, the shortest cycle that uses it; each cycle once."""
    seen: set[tuple[str, ...]] = set()
    cycles = []
    for module in group:
        for target in sorted(graph[module]):
            if target not in group:
                continue
            cycle = [module] + shortest_path(graph, target, module)
            turn = cycle.index(min(cycle[:-1]))
            key = tuple(cycle[turn:-1] + cycle[:turn])
            if key not in seen:
                seen.add(key)
                cycles.append(cycle)
    return sorted(cycles, key=lambda cycle: (len(cycle), cycle))


def layers(graph: dict[str, dict[str, list[str]]]) -> list[list[str]]:
    """The modules of an acyclic graph by height: each includes only modules of lower layers."""
    height: dict[str, int] = {}

    def measure(node: str) -> int:
        if node not in height:
            height[node] = 1 + max((measure(target) for target in graph.get(node, {})), default=-1)
        return height[node]

    for node in graph:
        measure(node)
    return [sorted(node for node in height if height[node] == level) for level in range(max(height.values()) + 1)]


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    graph = read_edges(src)
    print("include graph of", src)
    for module in sorted(graph):
        targets = sorted(graph[module])
        print(f"  {module} -> {', '.join(targets) if targets else '(nothing of ours)'}")
    cycles = strongly_connected(graph)
    if not cycles:
        print("no cycles; layers from the foundation up:")
        for level, members in enumerate(layers(graph)):
            print(f"  {level}: {', '.join(members)}")
        return 0
    for group in cycles:
        print("modules that include one another:", ", ".join(group))
        for cycle in cycles_through_edges(graph, group):
            print("  cycle:", " -> ".join(cycle))
            for module, target in zip(cycle, cycle[1:]):
                print(f"    {module} -> {target}: {', '.join(graph[module][target])}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
