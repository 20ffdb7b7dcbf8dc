#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Layers, lowest first: platform < common < sql < link < (server, manager, automation); the three
programs' trees never include one another. Inside server/: transport, sql < device < devkit <
control < exchange < service; a device family (server/registers|peripherals|external/<family>)
may include any server area but service, and nothing outside a family includes it. Inside
manager/: data < shell < reports < app < (pages, equipment, admin) < main. Areas of one rank are
independent of each other. Every file must sit in a known area, so a new folder has to be ranked
here before it can pass.

Usage: check_layers.py [ROOT]   (default: the repository holding this script)
"""
import os
import re
import sys

TREES = ("platform", "common", "sql", "link", "server", "manager", "automation")
TOP_RANK = {"platform": 0, "common": 1, "sql": 2, "link": 3,
            "server": 4, "manager": 4, "automation": 4}
SERVER_RANK = {"transport": 0, "sql": 0, "device": 1, "devkit": 2,
               "control": 3, "exchange": 4, "service": 5}
FAMILY_GROUPS = ("registers", "peripherals", "external")
MANAGER_RANK = {"data": 0, "shell": 1, "reports": 2, "app": 3,
                "pages": 4, "equipment": 4, "admin": 4, "main": 5}
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp")
# Extra include folders the build gives to some targets (relative to ROOT).
EXTRA_INCLUDE_DIRS = ("automation/include",)

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)


class Area:
    """Where a file sits: its tree, and inside server/ or manager/ its area and rank."""

    def __init__(self, tree, sub=None, rank=None, family=None):
        self.tree, self.sub, self.rank, self.family = tree, sub, rank, family

    def name(self):
        if self.family:
            return f"server/{self.family}"
        return f"{self.tree}/{self.sub}" if self.sub else self.tree


def classify(rel):
    """The Area of a path relative to ROOT, or a string saying why it has none."""
    parts = rel.split("/")
    tree = parts[0]
    if tree not in TREES:
        return None  # outside the checked trees (tests, bench, fuzz ...)
    if tree == "server":
        if len(parts) < 3:
            return f"{rel}: a server source outside any area"
        if parts[1] in FAMILY_GROUPS:
            if len(parts) < 4:
                return f"{rel}: a source outside any family folder"
            return Area("server", parts[1], None, family=f"{parts[1]}/{parts[2]}")
        if parts[1] not in SERVER_RANK:
            return f"{rel}: server area '{parts[1]}' has no layer"
        return Area("server", parts[1], SERVER_RANK[parts[1]])
    if tree == "manager":
        if len(parts) < 3:
            return f"{rel}: a manager source outside any area"
        if parts[1] not in MANAGER_RANK:
            return f"{rel}: manager area '{parts[1]}' has no layer"
        return Area("manager", parts[1], MANAGER_RANK[parts[1]])
    return Area(tree)


def allowed(src, dst):
    """None when SRC may include DST, otherwise the reason it may not."""
    if src.tree != dst.tree:
        if TOP_RANK[dst.tree] < TOP_RANK[src.tree]:
            return None
        if TOP_RANK[dst.tree] == TOP_RANK[src.tree]:
            return f"{src.tree}/ must not include from {dst.tree}/"
        return f"{dst.tree}/ is a higher layer than {src.tree}/"
    if src.tree == "server":
        if dst.family:
            if src.family == dst.family:
                return None
            return f"nothing outside {dst.name()} may include it"
        if src.family:
            if dst.sub == "service":
                return "a device family must not include the service"
            return None
        return _by_rank(src, dst)
    if src.tree == "manager":
        return _by_rank(src, dst)
    return None


def _by_rank(src, dst):
    if src.sub == dst.sub or dst.rank < src.rank:
        return None
    if dst.rank == src.rank:
        return f"{src.name()} and {dst.name()} are independent areas of one rank"
    return f"{dst.name()} is a higher layer than {src.name()}"


def resolve(root, file_dir, quote, target):
    """The include's path relative to ROOT when it names a file of the tree, else None."""
    bases = []
    if quote == '"':
        bases.append(file_dir)
    bases.append(root)
    bases.extend(os.path.join(root, d) for d in EXTRA_INCLUDE_DIRS)
    for base in bases:
        path = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(path):
            rel = os.path.relpath(path, root)
            if not rel.startswith(".."):
                return rel.replace(os.sep, "/")
    return None


def check(root):
    """(violations, number of files read, number of project includes checked)."""
    root = os.path.abspath(root)
    violations, files, edges = [], 0, 0
    for tree in TREES:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, tree)):
            dirnames.sort()
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, fn)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                files += 1
                src = classify(rel)
                if isinstance(src, str):
                    violations.append(src)
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE_RE.finditer(text):
                    quote, target = m.group(1), m.group(2)
                    line = text.count("\n", 0, m.start()) + 1
                    dst_rel = resolve(root, dirpath, quote, target)
                    if dst_rel is None:
                        # A project path that names no file would slip past the rules.
                        if target.split("/")[0] in TREES and "/" in target:
                            violations.append(f"{rel}:{line}: includes {target}, which does not exist")
                        continue
                    dst = classify(dst_rel)
                    if dst is None:
                        violations.append(f"{rel}:{line}: includes {dst_rel}, outside the source trees")
                        continue
                    if isinstance(dst, str):
                        violations.append(f"{rel}:{line}: includes {dst}")
                        continue
                    edges += 1
                    why = allowed(src, dst)
                    if why:
                        violations.append(f"{rel}:{line}: includes {dst_rel}: {why}")
    return violations, files, edges


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    violations, files, edges = check(root)
    for v in violations:
        print(v)
    if files == 0 or edges == 0:
        print(f"layering: nothing checked under {os.path.abspath(root)}")
        return 2
    print(f"layering: {files} files, {edges} project includes, {len(violations)} violations")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
