#!/usr/bin/python3
"""Refuses a result of a function that can fail from being dropped unseen.

The compiler refuses a discarded [[nodiscard]] result (-Werror=unused-result);
this check makes sure the mark is there and cannot be cast away:

  1. every function returning std::expected, a relay task or an awaitable
     of std::expected is declared [[nodiscard]] (a definition in a .cpp file
     may rely on the mark of its declaration in a header);
  2. no result is cast to void, passed to std::ignore or static_cast<void>:
     a deliberate discard goes through ignore_result(value, "why"), the one
     place that says why its failure changes nothing;
  3. no relay task is awaited as a bare statement (the compiler cannot see
     a dropped co_await result).

Usage: scripts/check-results.py [source root]   (exit status 1 on a finding)
"""
import pathlib
import re
import sys

FOLDERS = ("probes", "relay", "api", "cli", "helper")
# The one home of the deliberate discard.
DISCARD_HOME = "probes/src/result.hpp"

FAILING_TYPE = r"(?:std::expected<|RelayTask<|(?:boost::)?asio::awaitable<std::expected<)"
# A declaration or definition that begins a line with such a return type and
# names a function: "static std::expected<A, B> name(" or "... Class::name(".
DECLARATION = re.compile(
    r"^\s*(?P<mark>\[\[nodiscard\]\]\s*)?(?:(?:static|virtual|inline|constexpr|friend)\s+)*"
    + FAILING_TYPE
    + r".*?>\s*(?P<name>(?:[A-Za-z_]\w*::)*~?[A-Za-z_]\w*)\s*(?:<[^()]*>)?\s*\("
)
VOID_CAST = re.compile(r"\(void\)\s*(?:[A-Za-z_:.>\-\[\]]+\s*\(|co_await\b|::)|static_cast<void>\s*\(|std::ignore\s*=")
BARE_AWAIT = re.compile(r"^\s*co_await\s+(?P<name>[A-Za-z_]\w*)\s*\(")


def sources(root):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                yield path


def strip_comment(line):
    return line.split("//", 1)[0]


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    files = {path: path.read_text(encoding="utf-8").splitlines() for path in sources(root)}

    marked = set()  # names declared [[nodiscard]] in a header
    tasks = set()  # names of functions that return a relay task or an awaitable of std::expected
    found = []  # (path, line number, name, marked)
    for path, lines in files.items():
        for number, line in enumerate(lines, 1):
            match = DECLARATION.match(strip_comment(line))
            if not match or " = " in line.split("(", 1)[0] or "extern template" in line:
                continue
            name = match.group("name").split("::")[-1]
            previous = lines[number - 2] if number > 1 else ""
            is_marked = bool(match.group("mark")) or previous.strip().endswith("[[nodiscard]]")
            if "RelayTask<" in line or "awaitable<std::expected<" in line:
                tasks.add(name)
            if is_marked and path.suffix == ".hpp":
                marked.add(name)
            found.append((path, number, name, is_marked))

    problems = []
    for path, number, name, is_marked in found:
        if is_marked or (path.suffix == ".cpp" and name in marked):
            continue
        problems.append(f"{path.relative_to(root)}:{number}: {name}() can fail: declare it [[nodiscard]]")

    for path, lines in files.items():
        relative = path.relative_to(root).as_posix()
        for number, line in enumerate(lines, 1):
            code = strip_comment(line)
            if relative != DISCARD_HOME and VOID_CAST.search(code):
                problems.append(f"{relative}:{number}: a result cast away: use ignore_result(value, \"why\")")
            bare = BARE_AWAIT.match(code)
            if bare and bare.group("name") in tasks:
                problems.append(f"{relative}:{number}: the result of {bare.group('name')}() is dropped")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
