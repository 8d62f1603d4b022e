#!/usr/bin/env python3
"""Checks a shared libtarnik against its public headers: it exports the API
the headers offer and nothing else.

Usage: exported_symbols.py LIBRARY INCLUDE_DIR

From the headers under INCLUDE_DIR/tarnik it takes the classes with the
members of each access section, and the free functions and data marked
TARNIK_API. Every symbol that `nm -D --defined-only -C` lists must then be a
public member of one of those classes, the type information of one, or a
marked free function or datum; nothing of the platform layer, no private or
protected member, no other helper. And every marked free function and every
public member declared without a body must be there.

The C++ library's own instances that a unit may emit with default
visibility (std::min at -O0), and the type information of function and
other non-class types that a sanitizer build emits, are no one's API and
pass unremarked.
"""
import pathlib
import re
import subprocess
import sys

IDENTIFIER = re.compile(r"~?[A-Za-z_][A-Za-z_0-9]*")
# Words before a parenthesis that do not name a function.
NOT_FUNCTIONS = {"alignas", "alignof", "decltype", "sizeof", "static_assert", "__attribute__"}


def strip_source(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))


def matching(text, start, opening, closing):
    """The index just past the bracket that closes the one at start."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == opening:
            depth += 1
        elif text[index] == closing:
            depth -= 1
            if depth == 0:
                return index + 1
    raise ValueError("unbalanced " + opening)


def function_name(declaration):
    """The name of a declared function, or None for anything else."""
    head = declaration.split("(", 1)[0]
    names = IDENTIFIER.findall(head)
    if "(" not in declaration or not names or names[0] in ("using", "friend", "typedef"):
        return None
    if "operator" in names:
        return "operator"
    if names[-1] in NOT_FUNCTIONS:
        return None
    return names[-1]


def parse_class(body, name, default_access, classes):
    """Fills classes[name] with the members of each access section: name ->
    (access, declared without a body)."""
    members = {}
    access = default_access
    index = 0
    pending = ""
    while index < len(body):
        char = body[index]
        if char == "{":
            end = matching(body, index, "{", "}")
            words = IDENTIFIER.findall(pending)
            if words and words[0] in ("enum", "struct", "class", "union"):
                # A nested type: its name stands alone, after its body.
                pending = ""
                index = end
                while index < len(body) and body[index] != ";":
                    index += 1
                index += 1
                continue
            member = function_name(pending)
            if member is not None:
                members.setdefault(member, []).append((access, False))
            pending = ""
            index = end
            continue
        if char == ";":
            member = function_name(pending)
            if member is not None:
                defined_here = re.search(r"=\s*(default|delete|0)\s*$", pending) is not None
                members.setdefault(member, []).append((access, not defined_here))
            pending = ""
            index += 1
            continue
        pending += char
        section = re.search(r"\b(public|protected|private)\s*:\s*$", pending)
        if section and not pending.rstrip().endswith("::"):
            access = section.group(1)
            pending = ""
        index += 1
    classes[name] = members


def parse_headers(include_dir):
    """The classes (by qualified name) and the marked free functions and data
    (qualified name -> header)."""
    classes = {}
    free = {}
    for header in sorted(pathlib.Path(include_dir, "tarnik").rglob("*.h")):
        text = strip_source(header.read_text())
        index = 0
        pending = ""
        namespaces = []
        while index < len(text):
            char = text[index]
            if char == "{":
                end = matching(text, index, "{", "}")
                found = re.search(r"\b(class|struct)\s+(?:TARNIK_API\s+)?([A-Za-z_]\w*)[^;]*$",
                                  pending)
                space = re.search(r"\bnamespace\s+(\w+)\s*$", pending)
                if found and "(" not in pending:
                    parse_class(text[index + 1:end - 1], "::".join(namespaces + [found.group(2)]),
                                "private" if found.group(1) == "class" else "public", classes)
                    index = end
                elif space:
                    # A namespace's body is read as the top level; its end
                    # is the next closing brace there.
                    namespaces.append(space.group(1))
                    index += 1
                else:
                    index = end
                pending = ""
                continue
            if char in ";}":
                if "TARNIK_API" in pending:
                    name = function_name(pending)
                    if name is None:
                        name = IDENTIFIER.findall(pending)[-1]
                    free["::".join(namespaces + [name])] = header.name
                if char == "}" and namespaces:
                    namespaces.pop()
                pending = ""
                index += 1
                continue
            pending += char
            index += 1
    return classes, free


def exported_symbols(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                             capture_output=True, text=True).stdout
    symbols = []
    for line in listing.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            symbols.append(parts[2])
    return symbols


def qualified_name(symbol):
    """'A::b' of 'R A::b<T>(args) const', or the datum's name."""
    head = symbol.split("(", 1)[0]
    while re.search(r"<[^<>]*>", head):
        head = re.sub(r"<[^<>]*>", "", head)
    return head.split()[-1]


def main():
    library, include_dir = sys.argv[1], sys.argv[2]
    classes, free = parse_headers(include_dir)
    if not classes or not free:
        print("exported symbols: found no classes or functions in " + include_dir)
        return 1
    faults = []
    seen = set()
    for symbol in exported_symbols(library):
        if "platform::" in symbol:
            faults.append("exports the platform layer: " + symbol)
            continue
        described = re.match(r"(?:typeinfo|typeinfo name|vtable) for (.*)$", symbol)
        if described and not re.fullmatch(r"[A-Za-z_][\w:]*", described.group(1)):
            continue
        if re.match(r"([^(]*[\s*&])?(std|__gnu_cxx)::", symbol) or (
                described and described.group(1).startswith("std::")):
            continue
        typeinfo = re.match(r"(typeinfo|typeinfo name|vtable) for ([\w:]+)$", symbol)
        if typeinfo:
            if typeinfo.group(2) not in classes:
                faults.append("exports the type information of no public class: " + symbol)
            continue
        name = qualified_name(symbol)
        if name in free:
            seen.add(name)
            continue
        owner, _, member = name.rpartition("::")
        declared = classes.get(owner, {}).get(member)
        if not owner:
            faults.append("exports what no public header marks: " + symbol)
        elif declared is None:
            faults.append("exports a member no public header declares: " + symbol)
        elif all(access != "public" for access, _ in declared):
            faults.append("exports a %s member: %s" % (declared[0][0], symbol))
        else:
            seen.add(name)
    for name, header in sorted(free.items()):
        if name not in seen:
            faults.append("does not export %s, marked in %s" % (name, header))
    for owner, members in sorted(classes.items()):
        for member, declarations in sorted(members.items()):
            wanted = any(access == "public" and out_of_line for access, out_of_line in declarations)
            if wanted and owner + "::" + member not in seen:
                faults.append("does not export the public %s::%s" % (owner, member))
    for fault in faults:
        print("exported symbols: " + fault)
    if faults:
        return 1
    print("exported symbols: %d exported, all of them the API" % len(seen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
