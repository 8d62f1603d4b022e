#!/usr/bin/env python3
"""The server and the query client are users of the library's public surface
alone, as its examples are: every file of app/ includes the standard
library's headers, the library's public headers (include/tarnik/, and the
generated version.h and export.h) and app/'s own, and names nothing of the
platform layer.

Arguments: the source tree."""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])
public = source / "include"
generated = {"tarnik/version.h", "tarnik/export.h"}
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
failures = []
files = sorted(p for p in (source / "app").rglob("*") if p.suffix in (".h", ".cpp"))
for path in files:
    where = path.relative_to(source)
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if "platform::" in line.split("//")[0]:
            failures.append(f"{where}:{number}: names the platform layer: {line.strip()}")
        found = include.match(line)
        if not found:
            continue
        bracket, name = found.groups()
        if name.startswith("tarnik/"):
            if name not in generated and not (public / name).is_file():
                failures.append(f"{where}:{number}: {name} is not a public header of the library")
        elif name.startswith("app/"):
            if not (source / name).is_file():
                failures.append(f"{where}:{number}: {name} is not a file of app/")
        elif bracket == '"':
            failures.append(f"{where}:{number}: includes {name}, which is neither app/'s nor public")
        elif "/" in name or name.endswith(".h"):
            failures.append(f"{where}:{number}: includes the system's <{name}>")
for failure in failures:
    print(failure)
print(f"{len(files)} files of app/ read, {len(failures)} reaching past the public surface")
sys.exit(1 if failures else 0)
