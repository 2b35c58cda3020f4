"""Reading C++ sources for the layout tests: includes, functions and the
members of a class, by a scan of the text (comments and literals blanked,
braces matched). Good enough for this project's own style; not a C++ parser."""

import re
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(path: Path):
    """The quoted includes of a file, with their line numbers."""
    text = path.read_text()
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)]


def blank(text: str) -> str:
    """`text` with comments, string and character literals and preprocessor
    lines replaced by spaces (line breaks kept, so lines still count)."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 5'000'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


TYPE_HEAD = re.compile(r"\b(class|struct|union|enum)\b")


def functions(path: Path):
    """(name, first line, lines) of every function body at namespace or class
    scope; lambdas and local classes count as part of the function around them."""
    text = blank(path.read_text())
    found = []
    stack = []  # kinds of the open braces: "scope", "function", "block"
    seg_start = 0
    fn_start = None
    for i, c in enumerate(text):
        if c in ";":
            seg_start = i + 1
        elif c == "{":
            seg = text[seg_start:i]
            inside_function = "function" in stack
            if inside_function:
                kind = "block"
            elif re.search(r"\bnamespace\b", seg) or (TYPE_HEAD.search(seg) and "(" not in seg.split("{")[0][: TYPE_HEAD.search(seg).start() + 1]):
                kind = "scope"
            elif "(" in seg and not re.match(r"[^(]*=", seg) and not re.search(r"\)\s*$", seg.split("(")[0]):
                kind = "function"
                name = re.findall(r"([~\w:]+)\s*\(", seg)
                fn_start = (name[0] if name else "?", text.count("\n", 0, i) + 1, i)
            else:
                kind = "block"  # an initializer
            stack.append(kind)
            seg_start = i + 1
        elif c == "}":
            kind = stack.pop() if stack else "scope"
            if kind == "function" and "function" not in stack:
                name, line, _ = fn_start
                found.append((name, line, text.count("\n", 0, i) + 1 - line + 1))
            seg_start = i + 1
    return found


def class_members(path: Path, name: str):
    """The member declarations of class `name` (functions, data, nested types,
    each one), by access: {"public": [...], "protected": [...], "private": [...]}."""
    text = blank(path.read_text())
    m = re.search(r"\bclass\s+" + re.escape(name) + r"\b[^;{]*\{", text)
    assert m, f"class {name} not found in {path}"
    i = m.end()
    depth = 0
    access = "private"
    members = {"public": [], "protected": [], "private": []}
    decl = ""
    while True:
        c = text[i]
        if depth == 0:
            if c == "}":
                break
            label = re.match(r"\s*(public|protected|private)\s*:(?!:)", text[i:])
            if label and not decl.strip():
                access = label.group(1)
                i += label.end()
                continue
            if c == "{":
                depth = 1
                decl += c
            elif c == ";":
                if decl.strip() and not decl.split()[0] == "friend":
                    members[access].append(" ".join(decl.split()))
                decl = ""
            else:
                decl += c
        else:
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
                if depth == 0:
                    # a function defined in the class ends its declaration; a
                    # nested type or an initializer goes on to its ';'
                    head = decl.split("{")[0]
                    if "(" in head and not TYPE_HEAD.match(head.strip()) and "=" not in head.split("(")[0]:
                        members[access].append(" ".join(head.split()))
                        decl = ""
                        i += 1
                        continue
            decl += c
        i += 1
    return members
