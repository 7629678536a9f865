#!/usr/bin/python3
"""Refuses what the compiler cannot see of a dropped result: a cast to void.

The test builds compile every source with a std::expected that is itself
[[nodiscard]] and final (cmake/nodiscard_expected.cmake), unused-result an
error: GCC (build/asan: every source, and the unit tests) refuses a dropped
std::expected or relay task however its function is declared (no mark, a
deduced or decltype return, a lambda, std::invoke, a function pointer,
std::function), a variable of it never read, and any type derived from it;
clang (build/fuzz: every library) also refuses one dropped through the
conditional operator or a bare co_await, which GCC lets pass.

A cast to void is the language's own way to silence the mark, so no compiler
refuses it. This check does, in any spelling ((void), void(...),
static_cast<void>, std::ignore =; a function type such as
std::function<void(int)> is no cast), in two texts:

  1. the source text of every file under the library folders, which holds
     also what a configuration leaves out;
  2. given a configured build, the text the compiler reads: each of the
     build's translation units under those folders, preprocessed by its own
     command, of which the lines of the tree's own files are read, so that a
     cast spelt through a macro ((NOTHING)f(1)) or made by token pasting
     (CAT(static_, cast)<void>(f(1))) is seen as the compiler sees it. The
     build's paths and the tree's are compared as real paths (a checkout
     reached through a symbolic link is the same tree), and a build that
     holds no translation unit of the tree is refused: it would check
     nothing.

A deliberate discard goes through ignore_result(value, "why"), the one place
that says why its failure changes nothing. A cast of the literal 0 drops
nothing (assert expands to one). Comments and the insides of string and
character literals are not code.

Neither the compilers nor this check see: a cast to a type that is void only
through an alias, decltype or a template argument ("using V = void; (V)f(1)");
a variable marked [[maybe_unused]] that takes a result; a result handed to a
function of the tree's own that ignores it; a result inside another type (a
pair, an optional); the conditional operator and a bare co_await in the unit
tests, which only GCC compiles.

Usage: scripts/check-results.py [--build DIR] [source root]   (exit status 1 on a finding, 2 when nothing can be checked)
"""
import bisect
import concurrent.futures
import functools
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

FOLDERS = ("probes", "relay", "api", "cli", "helper")
# The one home of the deliberate discard.
DISCARD_HOME = "probes/src/result.hpp"

CV = r"(?:(?:const|volatile)\s+)*"
CV_AFTER = r"(?:\s+(?:const|volatile))*"
# A qualified name whose qualifiers may carry template arguments: "ns::Foo<T>::Bar".
QUALIFIERS = r"(?:\w+\s*(?:<[^;{}]*?>)?\s*::\s*)*"

# A C-style cast to void or a parameter list "(void)"; which one is told by
# what stands around it.
PAREN_VOID = re.compile(r"\(\s*(?P<cv>" + CV + r")void(?P<cv_after>" + CV_AFTER + r")\s*\)")
DECLARATOR_END = re.compile(r"(?:\w|[)>\]])$")
EXPRESSION_WORDS = ("return", "co_return", "co_yield", "throw", "else", "do", "case", "and", "or", "not")
PARAMETERS_END = re.compile(
    r"\s*(?:[;{),>=]|:(?!:)|->|\[\[|&|$|(?:const|volatile|noexcept|override|final|throw|requires|try|mutable)\b)")
FUNCTIONAL_VOID = re.compile(r"\bvoid\s*\(")
DECLARATOR_START = re.compile(r"\s*(?:[*&^)]|" + QUALIFIERS + r"\*)")
OTHER_CASTS = re.compile(
    r"\bstatic_cast\s*<\s*" + CV + r"void" + CV_AFTER + r"\s*>|\bstd\s*::\s*ignore\s*=(?!=)")
# The operand of a cast that drops nothing: "(void)0", "void(0)", "static_cast<void>(0)".
ZERO_AFTER_PAREN_CAST = re.compile(r"\s*0(?![\w.'])")
ZERO_IN_PARENS = re.compile(r"\s*\(\s*0\s*\)")

# A line marker of the preprocessor: # 12 "probes/src/files.hpp" 2
LINE_MARKER = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"[^\n]*\n', re.MULTILINE)
# Words of a compile command that write files beside the object or name it.
OUTPUT_WORDS = ("-o", "-MF", "-MT", "-MQ")
DEPENDENCY_FLAGS = ("-c", "-MD", "-MMD")


RAW_PREFIXES = ("R", "LR", "uR", "UR", "u8R")
NOT_CODE_START = re.compile(r"//|/\*|[\"']")
WORD_BEFORE = re.compile(r"\w*$")
NUMBER_BEFORE = re.compile(r"(?<![\w.'])\d[\w.']*$")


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
    """The offset of each cast to void that may drop a result."""
    for match in PAREN_VOID.finditer(code):
        if is_void_cast(code, match) and not ZERO_AFTER_PAREN_CAST.match(code, match.end()):
            yield match.start()
    for match in FUNCTIONAL_VOID.finditer(code):
        if is_functional_void_cast(code, match) and not ZERO_IN_PARENS.match(code, match.end() - 1):
            yield match.start()
    for match in OTHER_CASTS.finditer(code):
        if not (match.group(0).startswith("static_cast") and ZERO_IN_PARENS.match(code, match.end())):
            yield match.start()


def sources(root):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                yield path


@functools.lru_cache(maxsize=None)
def real_path(path):
    """The path with every symbolic link and "." or ".." resolved: a build
    records its sources by the path it was configured through, which may
    lead to the tree through a link."""
    return pathlib.Path(os.path.realpath(path))


def in_tree(root, path):
    """The path relative to the root (both compared as real paths), for a
    file of the library folders, else None."""
    try:
        relative = real_path(path).relative_to(real_path(root)).as_posix()
    except ValueError:
        return None
    return relative if relative.split("/", 1)[0] in FOLDERS else None


def preprocess_command(entry):
    """The build's command for a translation unit, made to print what the
    preprocessor gives the compiler (with line markers) and write nothing."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    while words and pathlib.Path(words[0]).name in ("ccache", "sccache"):
        words = words[1:]
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in OUTPUT_WORDS:
            skip = True
        elif word not in DEPENDENCY_FLAGS and not word.startswith(("-o", "-MF")):
            kept.append(word)
    return kept + ["-E"]


def tree_text(root, entry, output):
    """The lines of the tree's own files in the preprocessed output, joined,
    with (offset in the text, relative path, first line) for each stretch."""
    directory = pathlib.Path(entry["directory"])
    parts, stretches, length = [], [], 0
    markers = list(LINE_MARKER.finditer(output))
    for k, marker in enumerate(markers):
        end = markers[k + 1].start() if k + 1 < len(markers) else len(output)
        if marker.end() >= end:
            continue
        name = re.sub(r"\\(.)", r"\1", marker.group(2))
        relative = in_tree(root, directory / name)
        if not relative or relative == DISCARD_HOME:
            continue
        stretches.append((length, relative, int(marker.group(1))))
        parts.append(output[marker.end():end])
        length += end - marker.end()
    return "".join(parts), stretches


def preprocessed_casts(root, entry):
    """(relative path, line) of each cast to void in the tree's lines of one
    translation unit as the compiler reads it, or a problem's text."""
    run = subprocess.run(preprocess_command(entry), cwd=entry["directory"], capture_output=True, text=True,
                         errors="replace")
    if run.returncode != 0:
        first = (run.stderr.strip().splitlines() or ["no message"])[0]
        return None, f"{entry['file']}: could not be preprocessed: {first}"
    text, stretches = tree_text(root, entry, run.stdout)
    code = code_only(text)
    starts = [offset for offset, _, _ in stretches]
    found = []
    for offset in casts(code):
        k = bisect.bisect_right(starts, offset) - 1
        at, relative, first_line = stretches[k]
        found.append((relative, first_line + code.count("\n", at, offset)))
    return found, None


def translation_units(root, build):
    commands = json.loads((build / "compile_commands.json").read_text())
    return [entry for entry in commands if in_tree(root, pathlib.Path(entry["directory"]) / entry["file"])]


def line_of(starts, offset):
    return bisect.bisect_right(starts, offset)


def main():
    args = sys.argv[1:]
    build = None
    if args[:1] == ["--build"]:
        if len(args) < 2:
            print(__doc__.strip().splitlines()[-1], file=sys.stderr)
            return 2
        build, args = pathlib.Path(args[1]).resolve(), args[2:]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent).resolve()

    found = set()
    for path in sources(root):
        relative = path.relative_to(root).as_posix()
        if relative == DISCARD_HOME:
            continue
        code = code_only(path.read_text(encoding="utf-8"))
        starts = [0] + [m.end() for m in re.finditer("\n", code)]
        found |= {(relative, line_of(starts, offset)) for offset in casts(code)}

    problems = []
    if build is not None:
        if not (build / "compile_commands.json").is_file():
            print(f"{build}: no compile_commands.json (configure the build first)", file=sys.stderr)
            return 2
        units = translation_units(root, build)
        if not units:
            # A pass that reads nothing would find nothing, and pass.
            print(f"{build}: the build holds no translation unit of {root}: nothing could be checked as the "
                  "compiler reads it", file=sys.stderr)
            return 2
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            for casts_found, problem in pool.map(lambda entry: preprocessed_casts(root, entry), units):
                if problem:
                    problems.append(problem)
                else:
                    found |= set(casts_found)

    for relative, line in sorted(found):
        problems.append(f"{relative}:{line}: a result cast away: use ignore_result(value, \"why\")")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
