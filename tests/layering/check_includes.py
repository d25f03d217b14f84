#!/usr/bin/python3
"""Checks that every include of the library's layers points down.

The rules are the layer table of docs/architecture.md (columns "Layer", "Folder" and "May include"); they are
read from that file on every run, so the documentation and the check cannot drift apart. Every source file in
a layer's folder is read, and each `#include` that names a file of the tree is resolved the way the compiler
resolves it (quoted names first beside the including file, then on the include path) and judged by the layer
that holds the named file. A file may include its own layer and the layers its row names.

    check_includes.py [--doc docs/architecture.md] [--include-root src --include-root include] TOP

Prints one line per problem, "path:line: ...", and exits with 1: a forbidden include, a quoted include that
names no file, an include of a macro, a layer folder that is missing, or a folder or source file of an
include root that no row covers. Exits with 2 when the table cannot be read or is not sound (unknown layers, a cycle).
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inc", ".c", ".cc", ".cpp", ".cxx")
NOTHING = "nothing of ours"
INCLUDE_LINE = re.compile(r"^\s*#\s*include\b\s*(.*)$")
BACKTICKED = re.compile(r"`([^`]*)`")


class TableError(Exception):
    """The layer table is missing, malformed or not sound."""


class Layer:
    def __init__(self, name, folder, allowed, line):
        self.name = name
        self.folder = folder  # relative to the top, '/'-separated, without a trailing '/'
        self.allowed = allowed
        self.line = line


def _cells(row):
    row = row.strip()
    if not row.startswith("|"):
        return None
    return [cell.strip() for cell in row.strip("|").split("|")]


def _single_name(cell, what, line):
    names = BACKTICKED.findall(cell)
    if len(names) != 1 or BACKTICKED.sub("", cell).strip():
        raise TableError(f"line {line}: the {what} cell must be one `name`, not {cell!r}")
    return names[0]


def parse_table(text, doc_name="the layer table"):
    """Returns the layers of the first table whose header has Layer, Folder and May include, top to bottom."""
    lines = text.splitlines()
    for index, row in enumerate(lines):
        header = _cells(row)
        if not header or not {"Layer", "Folder", "May include"} <= set(header):
            continue
        column = {title: header.index(title) for title in ("Layer", "Folder", "May include")}
        layers = []
        for number in range(index + 2, len(lines)):  # past the header and its |---| row
            cells = _cells(lines[number])
            if cells is None:
                break
            line = number + 1
            if len(cells) != len(header):
                raise TableError(f"{doc_name}:{line}: {len(cells)} cells where the header has {len(header)}")
            name = _single_name(cells[column["Layer"]], "Layer", line)
            folder = _single_name(cells[column["Folder"]], "Folder", line).strip("/")
            allowed_cell = cells[column["May include"]]
            allowed = BACKTICKED.findall(allowed_cell)
            rest = BACKTICKED.sub("", allowed_cell).replace(",", "").strip()
            if (allowed and rest) or (not allowed and rest != NOTHING):
                raise TableError(f"{doc_name}:{line}: May include must list `layers` or say {NOTHING!r},"
                                 f" not {allowed_cell!r}")
            layers.append(Layer(name, folder, allowed, line))
        _check_sound(layers, doc_name)
        return layers
    raise TableError(f"{doc_name}: no table with the columns Layer, Folder and May include")


def _check_sound(layers, doc_name):
    if not layers:
        raise TableError(f"{doc_name}: the layer table has no rows")
    by_name = {}
    for layer in layers:
        if layer.name in by_name:
            raise TableError(f"{doc_name}:{layer.line}: layer {layer.name} appears twice")
        by_name[layer.name] = layer
    folders = {}
    for layer in layers:
        if layer.folder in folders:
            raise TableError(f"{doc_name}:{layer.line}: folder {layer.folder}/ already belongs to "
                             f"{folders[layer.folder]}")
        folders[layer.folder] = layer.name
        for other in layer.allowed:
            if other not in by_name:
                raise TableError(f"{doc_name}:{layer.line}: {layer.name} may include {other}, which is no layer")
            if other == layer.name:
                raise TableError(f"{doc_name}:{layer.line}: {layer.name} names itself (its own layer is always allowed)")
    # Layers must form a hierarchy: an allowed include may never lead back to the layer it starts from.
    state = {}

    def visit(name, path):
        if state.get(name) == "done":
            return
        if state.get(name) == "open":
            cycle = path[path.index(name):] + [name]
            raise TableError(f"{doc_name}: the layers include each other in a circle: {' -> '.join(cycle)}")
        state[name] = "open"
        for other in by_name[name].allowed:
            visit(other, path + [name])
        state[name] = "done"

    for layer in layers:
        visit(layer.name, [])


def _strip_comments(text):
    """Blanks out comments (keeping every newline, so line numbers stay) and leaves string literals alone."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end) or " ")
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def find_includes(text):
    """Yields (line number, form, name) per include; form is '"', '<' or '?' for an include of a macro."""
    for number, line in enumerate(_strip_comments(text).splitlines(), 1):
        match = INCLUDE_LINE.match(line)
        if not match:
            continue
        rest = match.group(1).strip()
        quoted = re.match(r'"([^"]+)"', rest)
        angled = re.match(r"<([^>]+)>", rest)
        if quoted:
            yield number, '"', quoted.group(1)
        elif angled:
            yield number, "<", angled.group(1)
        else:
            yield number, "?", rest


def _layer_of(relative, layers):
    best = None
    for layer in layers:
        if relative == layer.folder or relative.startswith(layer.folder + "/"):
            if best is None or len(layer.folder) > len(best.folder):
                best = layer
    return best


def _inside(top, path):
    return os.path.commonpath([top, path]) == top


def check_tree(top, layers, include_roots):
    """Returns (problems, files checked, includes checked); a problem is a "path:line: text" string."""
    top = os.path.realpath(top)
    problems = []
    by_name = {layer.name: layer for layer in layers}
    for layer in layers:
        if not os.path.isdir(os.path.join(top, layer.folder)):
            problems.append(f"{layer.folder}/: folder of layer {layer.name} does not exist")
    # A folder of an include root that no row covers would escape the check.
    for root in include_roots:
        root_path = os.path.join(top, root)
        if not os.path.isdir(root_path):
            continue
        for entry in sorted(os.listdir(root_path)):
            relative = f"{root}/{entry}"
            if _layer_of(relative, layers) is not None:
                continue
            if os.path.isdir(os.path.join(root_path, entry)):
                problems.append(f"{relative}/: folder is in no row of the layer table")
            elif entry.endswith(SOURCE_SUFFIXES):
                problems.append(f"{relative}: source file outside every layer folder")
    files = includes = 0
    for layer in layers:
        for folder, subfolders, names in os.walk(os.path.join(top, layer.folder)):
            subfolders.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, top).replace(os.sep, "/")
                owner = _layer_of(relative, layers)
                if owner is not layer:
                    continue  # a deeper folder of another layer; checked under that layer
                files += 1
                with open(path, encoding="utf-8") as source:
                    text = source.read()
                for number, form, included in find_includes(text):
                    includes += 1
                    where = f"{relative}:{number}"
                    if form == "?":
                        problems.append(f"{where}: #include {included} names no file; it cannot be checked")
                        continue
                    candidates = [os.path.join(folder, included)] if form == '"' else []
                    candidates += [os.path.join(top, root, included) for root in include_roots]
                    target = next((os.path.realpath(c) for c in candidates if os.path.isfile(c)), None)
                    shown = f'"{included}"' if form == '"' else f"<{included}>"
                    if target is None:
                        if form == '"':
                            problems.append(f"{where}: #include {shown} names no file of the tree")
                        continue  # a system header
                    if not _inside(top, target):
                        problems.append(f"{where}: #include {shown} leads out of the tree")
                        continue
                    target_layer = _layer_of(os.path.relpath(target, top).replace(os.sep, "/"), layers)
                    if target_layer is None:
                        problems.append(f"{where}: #include {shown} names a file outside every layer")
                    elif target_layer is not owner and target_layer.name not in owner.allowed:
                        allowed = ", ".join(owner.allowed) or NOTHING
                        direction = "up" if owner.name in _reachable(target_layer, by_name) else "sideways"
                        problems.append(f"{where}: #include {shown} points {direction} from {owner.name} to "
                                        f"{target_layer.name}; {owner.name} may include {allowed}")
    return problems, files, includes


def _reachable(layer, by_name):
    seen, todo = set(), list(layer.allowed)
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(by_name[name].allowed)
    return seen


def main(argv):
    parser = argparse.ArgumentParser(description="Checks that every include of the library's layers points down.")
    parser.add_argument("top", help="top folder of the source tree")
    parser.add_argument("--doc", default="docs/architecture.md", help="file with the layer table, from the top")
    parser.add_argument("--include-root", action="append", dest="roots",
                        help="folder on the include path, from the top (default: src and include)")
    options = parser.parse_args(argv)
    roots = options.roots or ["src", "include"]
    doc = os.path.join(options.top, options.doc)
    try:
        with open(doc, encoding="utf-8") as handle:
            layers = parse_table(handle.read(), options.doc)
    except (OSError, TableError) as error:
        print(f"layer table: {error}", file=sys.stderr)
        return 2
    problems, files, includes = check_tree(options.top, layers, roots)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layer table of {options.doc}", file=sys.stderr)
        return 1
    print(f"{includes} includes in {files} files follow the layer table of {options.doc}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
