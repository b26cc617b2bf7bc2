#!/usr/bin/env python3
"""Lists production functions longer than a limit (50 lines by default).

Reads clang-formatted C++: a definition starts at the left margin and its body ends at the
matching closing brace on the left margin. Members defined inside a class body are indented,
so they are found by their own brace at their indentation. Exits 1 when any is too long.
"""
import pathlib
import re
import sys

LIMIT = int(__import__("os").environ.get("LIMIT", 50))
FOLDERS = ["base", "http", "boot", "files", "cmd", "tracking"]
# A line that opens a function body: a parameter list's close, qualifiers, then "{".
OPENS = re.compile(r"\)\s*(const)?\s*(noexcept)?\s*(override)?\s*(->\s*[\w:<>,\s*&]+)?\s*\{\s*$")
NOT_FUNCTIONS = re.compile(r"^\s*(if|for|while|switch|catch|else|do)\b|=\s*\[|\[[^\]]*\]\s*\(")


def starts_of(lines, i):
    """The first line of the signature that ends at line i."""
    start = i
    while start > 0:
        prev = lines[start - 1].rstrip()
        if not prev or prev.endswith((";", "}", "{", ":")) or prev.lstrip().startswith(("//", "#")):
            break
        start -= 1
    return start


def long_functions(path, limit):
    lines = path.read_text().splitlines()
    found = []
    for i, line in enumerate(lines):
        if not OPENS.search(line) or NOT_FUNCTIONS.search(line):
            continue
        indent = len(line) - len(line.lstrip())
        start = starts_of(lines, i)
        if NOT_FUNCTIONS.search(lines[start]):
            continue
        for j in range(i + 1, len(lines)):
            if lines[j].startswith(" " * indent + "}") and (
                len(lines[j]) - len(lines[j].lstrip()) == indent
            ):
                length = j - start + 1
                if length > limit:
                    found.append((path, start + 1, length, lines[start].strip()))
                break
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    found = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                found += long_functions(path, LIMIT)
    for path, line, length, text in found:
        print(f"{path}:{line}: {length} lines: {text}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
