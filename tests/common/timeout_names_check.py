#!/usr/bin/env python3
"""The list of time-out names the server knows (common/timeout_names.cpp) holds every name the
programs ask for through Timeout() or Limit(), and nothing else: a name missing there would be
reported as misspelt at the server's start, a stale one would hide a misspelling.

Usage: timeout_names_check.py [ROOT]   (prints the names found with --print)
"""
import os
import re
import sys

PROGRAM_DIRS = ["platform", "common", "sql", "link", "server", "manager", "automation"]
LIST_FILE = "common/timeout_names.cpp"
# Where the name reaches Timeout() through a member or parameter: the literals given there.
FORWARDERS = {
    "m_settleKey": re.compile(r'CAnswerGate\s+\w+\s*[{(]\s*"([^"]+)"'),
}
CALL = re.compile(r'(?<![\w.>:])(?:Timeout|Limit)\s*\(')
LITERAL = re.compile(r'^"([^"\\]*)"$')
IDENT = re.compile(r'^[A-Za-z_]\w*$')
# A declaration of a function of that name (a dialect's Limit(long n)), no call.
DECLARATION = re.compile(r'^(?:const\s+)?(?:long|int|unsigned|size_t|std::[\w:]+)\b')


def sources(root):
    for top in PROGRAM_DIRS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if name.endswith((".cpp", ".h", ".hpp")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root), open(path, encoding="utf-8", errors="replace").read()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def first_argument(text, start):
    depth, i = 0, start
    while i < len(text):
        ch = text[i]
        if ch == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                return text[start:i].strip()
            depth -= 1
        elif ch == "," and depth == 0:
            return text[start:i].strip()
        i += 1
    return text[start:].strip()


def definitions(files, ident):
    pattern = re.compile(r"\b" + re.escape(ident) + r'\b(?:\[\])?\s*(?:=|\{|\()\s*(?:std::string(?:_view)?\s*[({]\s*)?"([^"]+)"')
    return {m.group(1) for _, text in files for m in pattern.finditer(text)}


def asked_names(root):
    files = [(path, strip_comments(text)) for path, text in sources(root)]
    names, problems = set(), []
    for path, text in files:
        if path.startswith("common/timeouts.") or path == LIST_FILE:
            continue
        for call in CALL.finditer(text):
            arg = first_argument(text, call.end())
            line = text.count("\n", 0, call.start()) + 1
            if DECLARATION.match(arg):
                continue
            literal = LITERAL.match(arg)
            if literal:
                names.add(literal.group(1))
                continue
            if arg in FORWARDERS:
                found = {m.group(1) for _, t in files for m in FORWARDERS[arg].finditer(t)}
            elif IDENT.match(arg):
                # Its definition in the same file first, else anywhere.
                found = definitions([(path, text)], arg) or definitions(files, arg)
            else:
                found = set()
            if not found:
                problems.append(f"{path}:{line}: cannot tell the time-out name of {arg!r}; "
                                "name it by a literal or a constant, or teach this check (FORWARDERS)")
            names |= found
    return names, problems


def listed_names(root):
    text = strip_comments(open(os.path.join(root, LIST_FILE), encoding="utf-8").read())
    table = re.search(r"kNames\[\]\s*=\s*\{(.*?)\};", text, flags=re.S)
    return re.findall(r'"([^"]+)"', table.group(1)) if table else []


def main(argv):
    root = argv[1] if len(argv) > 1 and not argv[1].startswith("--") else os.path.join(os.path.dirname(__file__), "..", "..")
    asked, problems = asked_names(root)
    if "--print" in argv:
        print("\n".join(sorted(asked)))
        return 0
    listed = listed_names(root)
    for name in sorted(asked - set(listed)):
        problems.append(f"{LIST_FILE}: \"{name}\" is asked for by the code but not listed")
    for name in sorted(set(listed) - asked):
        problems.append(f"{LIST_FILE}: \"{name}\" is listed but no code asks for it")
    if listed != sorted(listed) or len(listed) != len(set(listed)):
        problems.append(f"{LIST_FILE}: the names must be sorted and each listed once")
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(asked)} time-out names, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
