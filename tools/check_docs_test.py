#!/usr/bin/env python3
"""The project's map stays true where a machine can tell: every top-level
folder is in its folder table, every repository path it names exists, and the
layering table it points to is still where it says."""

import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DOCS = ["docs/ARCHITECTURE.md", "CONTRIBUTING.md", "STYLE.md"]
# Made by the build or by tools, never part of the tree.
NOT_FOLDERS = {"build", "node_modules", "__pycache__"}
CODE_SPAN = re.compile(r"`([^`\s]+)`")


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def top_folders():
    return sorted(
        name for name in os.listdir(ROOT)
        if os.path.isdir(os.path.join(ROOT, name)) and not name.startswith(".")
        and name not in NOT_FOLDERS and not name.startswith("build-"))


def folder_table(text):
    """The first column of the table under "## Folders"."""
    section = text.split("## Folders", 1)[1].split("\n## ", 1)[0]
    return {m.group(1) for m in re.finditer(r"^\| `([\w.-]+)/` \|", section, re.M)}


def named_paths(text, tops):
    """Code spans that name a path inside one of the top-level folders."""
    for span in CODE_SPAN.findall(text):
        path = span.rstrip("/")
        if "*" in path or "/" not in path or path.split("/", 1)[0] not in tops:
            continue
        yield path


class ProjectMap(unittest.TestCase):
    def test_every_top_level_folder_is_in_the_folder_table(self):
        listed = folder_table(read("docs/ARCHITECTURE.md"))
        missing = [f for f in top_folders() if f not in listed]
        self.assertEqual(missing, [], "top-level folders missing from docs/ARCHITECTURE.md")
        gone = sorted(listed - set(top_folders()))
        self.assertEqual(gone, [], "docs/ARCHITECTURE.md lists folders the tree no longer has")

    def test_every_path_the_docs_name_exists(self):
        tops = set(top_folders())
        for doc in DOCS:
            missing = [p for p in named_paths(read(doc), tops) if not os.path.exists(os.path.join(ROOT, p))]
            self.assertEqual(missing, [], f"{doc} names paths that do not exist")

    def test_the_layering_table_is_where_the_map_says(self):
        self.assertIn("`LAYERS` in `tools/check-layering.py`", read("docs/ARCHITECTURE.md"))
        self.assertRegex(read("tools/check-layering.py"), r"(?m)^LAYERS = \{")

    def test_the_linked_documents_exist(self):
        for link in re.findall(r"\]\(([^)#:]+)\)", read("docs/ARCHITECTURE.md")):
            self.assertTrue(os.path.exists(os.path.join(ROOT, "docs", link)), link)


if __name__ == "__main__":
    unittest.main()
