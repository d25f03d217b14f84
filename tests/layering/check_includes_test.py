#!/usr/bin/python3
"""Tests of check_includes.py on small trees: which includes it lets through, which it names, and which
tables it refuses."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

TABLE = """# Layers

| Layer | Folder | Holds | May include |
|---|---|---|---|
| `tools` | `tools/` | hosts | `pub` |
| `api` | `src/api/` | exports | `pub`, `job`, `other`, `base` |
| `job` | `src/job/` | a job | `base` |
| `other` | `src/other/` | another job | `base` |
| `base` | `src/base/` | the bottom | nothing of ours |
| `pub` | `include/pub/` | the header | nothing of ours |

Text after the table.
"""

# Every file the includes below may name.
HEADERS = ["src/api/api.h", "src/job/job.h", "src/other/other.h", "src/base/base.h", "src/base/deep/x.h",
           "include/pub/pub.h", "tests/helper.h"]


class Tree:
    """A temporary source tree with the table above and one file under test."""

    def __init__(self, table=TABLE):
        self._folder = tempfile.TemporaryDirectory()
        self.top = self._folder.name
        self.write("docs/architecture.md", table)
        for header in HEADERS:
            self.write(header, "#pragma once\n")
        self.write("tools/host.c", '#include "pub/pub.h"\n')

    def write(self, relative, text):
        path = os.path.join(self.top, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)

    def check(self):
        with open(os.path.join(self.top, "docs/architecture.md"), encoding="utf-8") as handle:
            layers = check_includes.parse_table(handle.read())
        problems, _, _ = check_includes.check_tree(self.top, layers, ["src", "include"])
        return problems

    def close(self):
        self._folder.cleanup()


class IncludeTest(unittest.TestCase):
    def problems_of(self, relative, text):
        tree = Tree()
        try:
            tree.write(relative, text)
            return tree.check()
        finally:
            tree.close()

    def test_allowed_includes_pass(self):
        cases = [
            ("src/api/a.cpp", '#include "api/api.h"\n#include "job/job.h"\n#include "pub/pub.h"\n'),
            ("src/job/a.cpp", '#include "base/base.h"\n#include "job.h"\n#include <vector>\n'),
            ("src/job/a.cpp", '#include "../base/deep/x.h"\n'),  # relative, resolved beside the file
            ("src/base/deep/y.cpp", '#include "x.h"\n#include "base/base.h"\n'),
            ("src/base/a.cpp", '// #include "job/job.h"\n/* #include "api/api.h"\n */\n'),
            ("src/base/a.cpp", 'const char* s = "/* not a comment";\n#include "base/base.h"\n'),
        ]
        for relative, text in cases:
            with self.subTest(relative=relative, text=text):
                self.assertEqual(self.problems_of(relative, text), [])

    def test_forbidden_includes_are_named_with_file_and_line(self):
        cases = [
            # (file, text, expected start of the one problem)
            ("src/base/a.cpp", '#include <set>\n#include "job/job.h"\n', "src/base/a.cpp:2: #include \"job/job.h\" points up from base to job"),
            ("src/job/a.cpp", '#include "other/other.h"\n', "src/job/a.cpp:1: #include \"other/other.h\" points sideways from job to other"),
            ("src/job/a.cpp", '#include "api/api.h"\n', "src/job/a.cpp:1: #include \"api/api.h\" points up"),
            ("src/job/a.cpp", '#include "../other/other.h"\n', "src/job/a.cpp:1: #include \"../other/other.h\" points sideways"),
            ("src/job/a.cpp", "#include <pub/pub.h>\n", "src/job/a.cpp:1: #include <pub/pub.h> points sideways from job to pub"),
            ("src/job/a.cpp", '  #  include "api/api.h"  // spaced\n', "src/job/a.cpp:1: #include \"api/api.h\" points up"),
            ("src/job/a.cpp", '/* one\n two */\n#include "api/api.h"\n', "src/job/a.cpp:3: "),
            ("tools/b.c", '#include "api/api.h"\n', "tools/b.c:1: #include \"api/api.h\" points"),
            ("src/job/a.cpp", '#include "missing.h"\n', "src/job/a.cpp:1: #include \"missing.h\" names no file"),
            ("src/job/a.cpp", "#include HEADER_NAME\n", "src/job/a.cpp:1: #include HEADER_NAME names no file"),
            ("src/job/a.cpp", '#include "../../tests/helper.h"\n', "src/job/a.cpp:1: #include \"../../tests/helper.h\" names a file outside every layer"),
            ("src/new/a.cpp", '#include "base/base.h"\n', "src/new/: folder is in no row"),
            ("src/loose.cpp", '#include "api/api.h"\n', "src/loose.cpp: source file outside every layer folder"),
        ]
        for relative, text, expected in cases:
            with self.subTest(relative=relative, text=text):
                problems = self.problems_of(relative, text)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(expected), problems[0])

    def test_message_lists_what_the_layer_may_include(self):
        problems = self.problems_of("src/job/a.cpp", '#include "api/api.h"\n')
        self.assertTrue(problems[0].endswith("job may include base"), problems[0])


class TableTest(unittest.TestCase):
    def test_unsound_tables_are_refused(self):
        cases = [
            ("no table", "# Layers\n\nNone here.\n", "no table"),
            ("unknown layer", TABLE.replace("`base` |\n| `other`", "`bsae` |\n| `other`"), "which is no layer"),
            ("circle", TABLE.replace("| `base` | `src/base/` | the bottom | nothing of ours |",
                                     "| `base` | `src/base/` | the bottom | `job` |"), "circle: "),
            ("loose text", TABLE.replace("`other`, `base`", "other, `base`"), "May include must list"),
            ("two folders", TABLE.replace("`src/other/`", "`src/job/`"), "already belongs to job"),
        ]
        for title, table, expected in cases:
            with self.subTest(title):
                with self.assertRaises(check_includes.TableError) as caught:
                    check_includes.parse_table(table)
                self.assertIn(expected, str(caught.exception))

    def test_table_rows_are_read_top_to_bottom(self):
        layers = check_includes.parse_table(TABLE)
        self.assertEqual([layer.name for layer in layers], ["tools", "api", "job", "other", "base", "pub"])
        self.assertEqual(layers[1].folder, "src/api")
        self.assertEqual(layers[1].allowed, ["pub", "job", "other", "base"])
        self.assertEqual(layers[4].allowed, [])

    def test_missing_layer_folder_is_reported(self):
        tree = Tree(TABLE.replace("| `pub` | `include", "| `gone` | `src/gone/` | x | nothing of ours |\n| `pub` | `include"))
        try:
            self.assertEqual(tree.check(), ["src/gone/: folder of layer gone does not exist"])
        finally:
            tree.close()


class ProjectTableTest(unittest.TestCase):
    """The project's own table keeps the two jobs apart and api on top."""

    def test_project_table(self):
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        with open(os.path.join(top, "docs", "architecture.md"), encoding="utf-8") as handle:
            layers = {layer.name: layer for layer in check_includes.parse_table(handle.read())}
        for job in ("download", "upload"):
            others = {"download", "upload", "api"} - {job}
            self.assertFalse(others & set(layers[job].allowed), job)
        self.assertEqual(layers["platform"].allowed, [])
        self.assertEqual(layers["tools"].allowed, ["vesk"])


if __name__ == "__main__":
    unittest.main()
