#!/usr/bin/python3
"""Refuses a result of a function that can fail from being dropped unseen.

The compiler refuses a discarded [[nodiscard]] result (-Werror=unused-result),
but std::expected is not [[nodiscard]] itself: the mark must be on each
function. This check makes sure it is there and cannot be cast away:

  1. every function returning std::expected, a relay task or an awaitable
     of std::expected is declared [[nodiscard]], whatever the spelling of its
     type: an alias (`using`, an alias template, `typedef`, an alias of an
     alias, declared in a header anywhere in the tree or in the file itself),
     qualified or not (a definition in a .cpp file may rely on the mark of its
     declaration in a header or earlier in the same file);
  2. nothing is cast to void, in any spelling ((void), void(...),
     static_cast<void>, std::ignore =): a deliberate discard goes through
     ignore_result(value, "why"), the one place that says why its failure
     changes nothing; a function type such as std::function<void(int)> is no
     cast;
  3. no relay task is awaited as a bare statement (the compiler cannot see
     a dropped co_await result).

Comments and the insides of string and character literals are not code.

Usage: scripts/check-results.py [source root]   (exit status 1 on a finding)
"""
import bisect
import pathlib
import re
import sys

FOLDERS = ("probes", "relay", "api", "cli", "helper")
# The one home of the deliberate discard.
DISCARD_HOME = "probes/src/result.hpp"

EXPECTED, TASK = "expected", "task"
# The project's task type, known even where its alias is not in the tree.
BUILTIN_ALIASES = {"RelayTask": TASK}

CV = r"(?:(?:const|volatile)\s+)*"
CV_AFTER = r"(?:\s+(?:const|volatile))*"
# A qualified name whose qualifiers may carry template arguments: "ns::Foo<T>::Bar".
QUALIFIERS = r"(?:\w+\s*(?:<[^;{}]*?>)?\s*::\s*)*"

# `using Name = type;` (optionally an alias template) and `typedef type Name;`.
USING_ALIAS = re.compile(r"\busing\s+(?P<name>\w+)\s*=\s*(?P<target>[^;]+);")
TYPEDEF = re.compile(r"\btypedef\s+(?P<target>[^;]*?[\s>*&])(?P<name>\w+)\s*;")
# `using std::expected;` lets the bare name stand for the type.
USING_EXPECTED = re.compile(r"\busing\s+::?\s*std\s*::\s*expected\s*;")

# A declaration or definition at the start of a line: an optional template
# head, attributes, specifiers, the return type and the function's name.
DECLARATION = re.compile(
    r"[ \t]*(?P<head>template\s*<[^;{}]*?>\s*)?"
    r"(?P<attributes>(?:\[\[[^\]]*\]\]\s*)*)"
    r"(?P<specifiers>(?:(?:static|virtual|inline|constexpr|consteval|friend|extern|explicit|const)\s+)*)"
    r"(?P<type>(?:typename\s+)?(?:::\s*)?" + QUALIFIERS + r"\w+\s*(?:<[^;{}]*?>)?)"
    r"\s*(?P<name>(?:\w+\s*::\s*)*(?:operator\s*(?:\(\s*\)|\[\s*\]|[^\w\s(]+|\s\w+)|~?\w+))"
    r"\s*(?:<[^;{}()]*>)?\s*\("
)
NODISCARD = re.compile(r"\[\[\s*nodiscard\b")
TRAILING_RETURN = re.compile(r"\s*(?:(?:const|volatile|noexcept|&&|&)\s*)*->\s*(?P<type>[^;{=]+)")

# A C-style cast to void or a parameter list "(void)"; which one is told by
# what stands around it.
PAREN_VOID = re.compile(r"\(\s*(?P<cv>" + CV + r")void(?P<cv_after>" + CV_AFTER + r")\s*\)")
DECLARATOR_END = re.compile(r"(?:\w|[)>\]])$")
EXPRESSION_WORDS = ("return", "co_return", "co_yield", "throw", "else", "do", "case", "and", "or", "not")
PARAMETERS_END = re.compile(
    r"\s*(?:[;{),>=]|:(?!:)|->|\[\[|&|$|(?:const|volatile|noexcept|override|final|throw|requires|try|mutable)\b)")
VOID_CAST_BEFORE = re.compile(PAREN_VOID.pattern + r"\s*$")
FUNCTIONAL_VOID = re.compile(r"\bvoid\s*\(")
DECLARATOR_START = re.compile(r"\s*(?:[*&^)]|" + QUALIFIERS + r"\*)")
OTHER_CASTS = re.compile(
    r"\bstatic_cast\s*<\s*" + CV + r"void" + CV_AFTER + r"\s*>|\bstd\s*::\s*ignore\s*=(?!=)")

# `co_await` and the name of what it calls: "co_await fetch(x)",
# "co_await ns::fetch(x)", "co_await this->link.fetch(x)".
AWAIT = re.compile(
    r"\bco_await\s+(?:\(\s*)?"
    r"(?:\w+\s*(?:<[^;{}()]*>)?\s*(?:\([^;{}()]*\))?\s*(?:::|\.|->)\s*)*"
    r"(?P<name>\w+)\s*(?:<[^;{}()]*>)?\s*\(")
# What may stand before a statement ("" at the start of the file; ")" after
# the condition of an if, for or while).
STATEMENT_BEFORE = ("", ";", "{", "}", ")", "else", "do")


RAW_PREFIXES = ("R", "LR", "uR", "UR", "u8R")
NOT_CODE_START = re.compile(r"//|/\*|[\"']")
WORD_BEFORE = re.compile(r"\w*$")
NUMBER_BEFORE = re.compile(r"(?<![\w.'])\d[\w.']*$")


def sources(root):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                yield path


def code_only(text):
    """The text with comments and the insides of literals blanked, each line
    where it was: "f(\"a // b\"); // c" becomes "f(\"        \");     "."""
    out = list(text)
    n = len(text)

    def blank(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    i = 0
    while True:
        found = NOT_CODE_START.search(text, i)
        if not found:
            break
        i = found.start()
        token = found.group(0)
        if token == "//":
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif token == "/*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif token == '"' and WORD_BEFORE.search(text, max(0, i - 8), i).group(0) in RAW_PREFIXES:
            # A raw string: R"delim( ... )delim"
            open_paren = text.find("(", i)
            delimiter = text[i + 1:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 1
            blank(i + 1, end)
            i = end + 1
        elif token == "'" and NUMBER_BEFORE.search(text, max(0, i - 64), i):
            i += 1  # a digit separator: 1'000
        else:
            start = i
            i += 1
            while i < n and text[i] != token and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            blank(start + 1, min(i, n))
            i += 1
    return "".join(out)


def kind_of(type_text, aliases):
    """EXPECTED, TASK or None for a type as written: "std::expected<int, E>",
    "asio::awaitable<Result>", "ns::Result<T>"."""
    t = re.sub(r"^(?:\s*(?:const|volatile|typename)\s+)*\s*(?:::\s*)?", "", type_text)
    if re.match(r"std\s*::\s*expected\s*<", t):
        return EXPECTED
    awaitable = re.match(r"(?:\w+\s*::\s*)*awaitable\s*<\s*(?P<inner>.*)", t, re.DOTALL)
    if awaitable:
        return TASK if kind_of(awaitable.group("inner"), aliases) == EXPECTED else None
    named = re.match(QUALIFIERS + r"(?P<name>\w+)\b(?!\s*(?:<[^;{}]*?>)?\s*::)", t)
    if named:
        return aliases.get(named.group("name"))
    return None


def alias_definitions(code):
    for match in USING_ALIAS.finditer(code):
        yield match.group("name"), match.group("target")
    for match in TYPEDEF.finditer(code):
        yield match.group("name"), match.group("target")
    if USING_EXPECTED.search(code):
        yield "expected", "std::expected<>"


def resolve_aliases(codes):
    """The failing aliases each file sees: those of every header, and its own.
    An alias of an alias resolves whichever order they come in."""
    definitions = {path: list(alias_definitions(code)) for path, code in codes.items()}
    shared = dict(BUILTIN_ALIASES)
    own = {path: {} for path in codes}
    changed = True
    while changed:
        changed = False
        for path, found in definitions.items():
            seen = {**shared, **own[path]}
            target = shared if path.suffix == ".hpp" else own[path]
            for name, text in found:
                kind = kind_of(text, seen)
                if kind and name not in target:
                    target[name] = kind
                    changed = True
    return {path: {**shared, **own[path]} for path in codes}


def line_of(starts, offset):
    return bisect.bisect_right(starts, offset)


def matching_paren(code, open_at):
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def declarations(code, starts, aliases):
    """(line, name, kind, marked) for each function that returns a failing type."""
    types_seen = set()
    for start in starts:
        match = DECLARATION.match(code, start)
        # A declaration whose attributes or template head stand on lines of
        # their own is met again at its type's line: the first match holds all.
        if not match or match.start("type") in types_seen:
            continue
        types_seen.add(match.start("type"))
        kind = kind_of(match.group("type"), aliases)
        if match.group("type").strip() == "auto":
            close = matching_paren(code, match.end() - 1)
            trailing = TRAILING_RETURN.match(code, close + 1) if close > 0 else None
            kind = kind_of(trailing.group("type"), aliases) if trailing else None
        if not kind or "extern" in match.group("specifiers"):
            continue
        marked = bool(NODISCARD.search(match.group("attributes")))
        name = re.sub(r"\s+", "", match.group("name")).split("::")[-1]
        yield line_of(starts, match.start("type")), name, kind, marked


def previous_token(code, at):
    before = code[max(0, at - 200):at].rstrip()
    word = re.search(r"\w+$", before)
    return (word.group(0) if word else before[-1:]), before


def is_void_cast(code, match):
    if match.group("cv").strip() or match.group("cv_after").strip():
        return True
    token, before = previous_token(code, match.start())
    if token in EXPRESSION_WORDS or not DECLARATOR_END.search(before):
        return True
    return not PARAMETERS_END.match(code, match.end())


def opener_before(code, at):
    """The unmatched bracket that encloses `at` ("(", "<", "[" or "{"), or
    "" at the top of a statement."""
    depth = 0
    closers = {")": "(", ">": "<", "]": "[", "}": "{"}
    for k in range(at - 1, -1, -1):
        c = code[k]
        if c in closers and not (c == ">" and code[k - 1:k] == "-"):
            depth += 1
        elif c in "(<[{":
            if depth == 0:
                return c
            depth -= 1
        elif c == ";" and depth == 0:
            return ""
    return ""


def is_functional_void_cast(code, match):
    """void(f(x)) discards; void(int), void (*)(int), void() are types."""
    if DECLARATOR_START.match(code, match.end()):
        return False
    token, _ = previous_token(code, match.start())
    if token in ("<", "=", "operator", "typedef"):
        return False
    if token == ",":
        return opener_before(code, match.start()) not in ("(", "<")
    return True


def casts(code):
    for match in PAREN_VOID.finditer(code):
        if is_void_cast(code, match):
            yield match.start()
    for match in FUNCTIONAL_VOID.finditer(code):
        if is_functional_void_cast(code, match):
            yield match.start()
    for match in OTHER_CASTS.finditer(code):
        yield match.start()


def bare_awaits(code, tasks):
    for match in AWAIT.finditer(code):
        if match.group("name") not in tasks or previous_token(code, match.start())[0] not in STATEMENT_BEFORE:
            continue
        if VOID_CAST_BEFORE.search(code, max(0, match.start() - 200), match.start()):
            continue  # refused as a cast already
        yield match.start(), match.group("name")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    paths = list(sources(root))
    codes = {path: code_only(path.read_text(encoding="utf-8")) for path in paths}
    seen_aliases = resolve_aliases(codes)
    line_starts = {path: [0] + [m.end() for m in re.finditer("\n", code)] for path, code in codes.items()}

    found = {path: list(declarations(code, line_starts[path], seen_aliases[path])) for path, code in codes.items()}
    marked_in_headers = {name for path in paths if path.suffix == ".hpp" for _, name, _, marked in found[path] if marked}
    tasks = {name for path in paths for _, name, kind, _ in found[path] if kind == TASK}

    problems = []
    for path in paths:
        relative = path.relative_to(root).as_posix()
        code, starts = codes[path], line_starts[path]
        marked_here = {name for _, name, _, marked in found[path] if marked}
        mine = []
        for number, name, _, marked in found[path]:
            if marked or (path.suffix == ".cpp" and name in marked_in_headers | marked_here):
                continue
            mine.append((number, f"{relative}:{number}: {name}() can fail: declare it [[nodiscard]]"))
        if relative != DISCARD_HOME:
            for offset in casts(code):
                number = line_of(starts, offset)
                mine.append((number, f"{relative}:{number}: a result cast away: use ignore_result(value, \"why\")"))
        for offset, name in bare_awaits(code, tasks):
            number = line_of(starts, offset)
            mine.append((number, f"{relative}:{number}: the result of {name}() is dropped"))
        problems += [text for _, text in sorted(mine, key=lambda item: item[0])]

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
