#!/usr/bin/env python3
"""Every C++ snippet of the library guide is taken from a program that the
project builds: each ```cpp block must stand, line for line (indentation
aside), in one of the given source files."""
import re
import sys


def lines_of(text):
    return [line.strip() for line in text.splitlines() if line.strip()]


def contains(haystack, needle):
    n = len(needle)
    return any(haystack[i:i + n] == needle for i in range(len(haystack) - n + 1))


def main():
    guide, sources = sys.argv[1], sys.argv[2:]
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    files = {}
    for source in sources:
        with open(source, encoding="utf-8") as f:
            files[source] = lines_of(f.read())
    blocks = re.findall(r"^```cpp\n(.*?)^```", text, flags=re.S | re.M)
    if not blocks:
        print(f"{guide}: no C++ snippets")
        return 1
    failed = 0
    for number, block in enumerate(blocks, 1):
        wanted = lines_of(block)
        if not any(contains(lines, wanted) for lines in files.values()):
            failed += 1
            print(f"{guide}: snippet {number} is in none of the sources:\n{block}")
    print(f"{guide}: {len(blocks) - failed} snippets found in the sources, {failed} missing")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
