"""No result that can fail is dropped unseen. The test builds compile every
source with a std::expected that is itself [[nodiscard]] (GCC: build/asan;
clang: build/fuzz), so the compiler refuses a dropped result however it is
dropped, but for a cast to void; the test script's check
(scripts/check-results.py) refuses every cast to void but the named discard,
in the source text and, given a build, in the text the compiler reads (macros
expanded), run over a small tree of its own."""
import functools
import json
import pathlib
import re
import shlex
import subprocess

import pytest

from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-results.py"
HOME = "probes/src/result.hpp"


def check(tree, build=None):
    options = ["--build", str(build)] if build else []
    return subprocess.run(["/usr/bin/python3", str(CHECK), *options, str(tree)], capture_output=True, text=True,
                          timeout=600)


def plant(tree, files):
    for folder in ("probes", "relay", "api", "cli", "helper"):
        (tree / folder / "src").mkdir(parents=True, exist_ok=True)
    for path, text in files.items():
        (tree / path).write_text(text)


CAST = 'a result cast away: use ignore_result(value, "why")'
TASK = "[[nodiscard]] RelayTask<Json> fetch(SharedRelayLink link);\n"


def refused(path, line, what):
    return f"{path}:{line}: {what}"


@pytest.mark.parametrize("files,found", [
    # Anything cast to void, whichever way it is written.
    ({"cli/src/a.cpp": "void f() {\n  (void)save(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  (void)save2(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  (void)make<Json>(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  (void)(save(1));\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  (void)\n      save(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  (\n  void\n  )save(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f(bool ok) {\n  if (ok) (void)save(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  return (void)save(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  (const void)save(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f(int x) {\n  (void)x;\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  void(save(1));\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  void (save(1));\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f() {\n  log(), void(save(1));\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"helper/src/a.cpp": "void f() {\n  static_cast<void>(save(1));\n}\n"}, [refused("helper/src/a.cpp", 2, CAST)]),
    ({"helper/src/a.cpp": "void f() {\n  static_cast< void >(save(1));\n}\n"}, [refused("helper/src/a.cpp", 2, CAST)]),
    ({"relay/src/a.cpp": "void f() {\n  std::ignore = save(1);\n}\n"}, [refused("relay/src/a.cpp", 2, CAST)]),
    ({"relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  (void)co_await fetch(link);\n}\n"},
     [refused("relay/src/a.cpp", 2, CAST)]),
    # Split over two lines where it does not begin the statement.
    ({"cli/src/a.cpp": "void f(bool ok) {\n  if (ok) (void)\n      save(1);\n}\n"}, [refused("cli/src/a.cpp", 2, CAST)]),
    ({"cli/src/a.cpp": "void f(bool ok) {\n  if (ok) static_cast<void>\n      (save(1));\n}\n"},
     [refused("cli/src/a.cpp", 2, CAST)]),
], ids=["void-cast", "digit-name", "template-call", "parenthesised", "split-operand", "split-cast", "after-if",
        "returned", "const-void", "plain-variable", "functional-cast", "functional-cast-spaced", "comma-operator",
        "static-cast", "static-cast-spaced", "std-ignore", "void-await", "split-after-if", "split-static-cast-after-if"])
def test_a_result_cast_away_is_refused(tmp_path, files, found):
    plant(tmp_path, files)
    r = check(tmp_path)
    assert (r.returncode, r.stdout) == (1, "".join(line + "\n" for line in found))


@pytest.mark.parametrize("files", [
    # Marked in its header: the definition may rely on it.
    {"probes/src/a.hpp": "[[nodiscard]] std::expected<void, std::string> save(int x);\n",
     "probes/src/a.cpp": "std::expected<void, std::string> save(int x) {\n}\n"},
    # The mark on the line before.
    {"relay/src/a.hpp": "[[nodiscard]]\nRelayTask<Json> fetch(SharedRelayLink link);\n"},
    # Functions returning through an alias, marked; a definition relies on
    # the mark of its declaration earlier in its file or in a header.
    {"relay/src/a.cpp": "using Result = std::expected<void, std::string>;\nclass Check {\n  [[nodiscard]] Result genesis();\n};\n"
                        "Result Check::genesis() {\n}\n"},
    {"probes/src/files.hpp": "using FoundFile = std::expected<std::string, FileReadError>;\n",
     "api/src/config.hpp": "[[nodiscard]] FoundFile read_config_file(const std::string& path);\n",
     "api/src/config.cpp": "FoundFile read_config_file(const std::string& path) {\n}\n"},
    {"relay/src/a.hpp": "template <class T>\nusing Task = RelayTask<T>;\ntemplate <class T>\n[[nodiscard]] Task<T> fetch(int x);\n"},
    # Aliases of what cannot fail, and of callables that return a result
    # (a call through them is not a function the mark can go on).
    {"api/src/a.hpp": "using Names = std::vector<std::string>;\nNames names();\n"
                      "using Change = std::function<std::expected<void, std::string>(int x)>;\nChange change();\n"
                      "struct Result {\n  int taken;\n};\nResult run();\n"},
    # The one named discard; results used.
    {HOME: "(void)why;\n",
     "cli/src/a.cpp": 'void f() {\n  ignore_result(save(1), "nothing depends on it here");\n}\n'},
    {"relay/src/a.hpp": TASK,
     "relay/src/a.cpp": "[[nodiscard]] RelayTask<Json> f() {\n  auto answer =\n      co_await fetch(link);\n"
                        "  if (!answer) co_return co_await fetch(link);\n  co_return answer;\n}\n"},
    # Function types and parameter lists are no casts.
    {"probes/src/a.hpp": "using LineFn = std::function<void(std::string_view line)>;\n"
                         "using Hook = void (*)(int step);\nusing Member = void (Store::*)(int);\n"
                         "template <class R>\nstruct Signature {\n  using type = void(std::exception_ptr, R);\n};\n"
                         "asio::experimental::concurrent_channel<void(boost::system::error_code, Json)> channel;\n"
                         "using Done = asio::async_result<Token, void(boost::system::error_code)>;\n"
                         "void start(int limit, void (*body)(int), std::function<void()> hook);\n"
                         "int main(void);\nauto none = [](void) { return 0; };\nstd::function<int(void)> count;\n"
                         "void (*on_step)(int step) = nullptr;\nvoid (&on_end)(int) = end;\n"
                         "struct Shown {\n  operator void*() const;\n  static void* raw(void);\n};\n"},
    # Comments and texts are not code.
    {"api/src/a.cpp": "// (void)save(1) would drop the failure\n/* void(save(1)); */\n"
                      'const char* kText = "(void)save(1); co_await fetch(link);";\n'
                      'const char* kRaw = R"x((void)save(1);)x";\nconst char kQuote = \'"\';\n'
                      "const int kMany = 1'000'000;\n"},
    # A cast of the literal 0 drops nothing (assert expands to one).
    {"cli/src/a.cpp": "void f() {\n  (void)0;\n  void(0);\n  static_cast<void>( 0 );\n}\n"},
], ids=["header-mark", "mark-above", "alias-member-mark", "alias-header-mark", "alias-task-mark", "not-failing",
        "named-discard", "awaits-used", "function-types", "comment-and-text", "zero"])
def test_what_is_seen_passes(tmp_path, files):
    plant(tmp_path, files)
    r = check(tmp_path)
    assert (r.returncode, r.stdout) == (0, "")


def test_the_tree_itself_passes():
    r = check(ROOT)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def build_words(source, compiler="gcc"):
    """The build's command for `source`, made to check the syntax of another
    file: with GCC as the asan build runs it, or with clang (as the fuzz
    build compiles the libraries) in GCC's place."""
    commands = json.loads((BUILD / "compile_commands.json").read_text())
    entry = next(c for c in commands if c["file"].endswith("/" + source))
    words = shlex.split(entry["command"])
    words = [w for w in words if not w.endswith("ccache")]
    out = words.index("-o")
    del words[out:out + 2]
    words = [w for w in words if w not in ("-c", entry["file"])]
    if compiler == "clang":
        words = ["clang++-19", "-ferror-limit=0"] + [w for w in words[1:] if w != "-Wshadow=local"]
    return words + ["-iquote", str(pathlib.Path(entry["file"]).parent), "-fsyntax-only"], entry["directory"]


def compile_as_the_build_does(tmp_path, source, text, compiler="gcc"):
    """Compiles `text` in place of `source` with the flags the build gave it."""
    words, directory = build_words(source, compiler)
    copy = tmp_path / pathlib.Path(source).name
    copy.write_text(text)
    return subprocess.run(words + [str(copy)], cwd=directory, capture_output=True, text=True, timeout=600)


def with_dropped(source, code):
    """The source file as it stands, and a function in its own unnamed
    namespace that drops a result."""
    return (ROOT / source).read_text() + (
        "namespace lorquin {\nnamespace {\n[[maybe_unused]] void dropped() {\n  " + code + "\n}\n}  // namespace\n"
        "}  // namespace lorquin\n")


# What each function returns is spelled: std::expected, a header's alias
# (FoundFile), an alias of its own file (Result, Expected).
@pytest.mark.parametrize("source,code,name", [
    ("probes/src/files.cpp", 'make_dirs("/x");', "make_dirs"),
    ("api/src/config.cpp", 'read_config_file("/x");', "read_config_file"),
    ("relay/src/v2.cpp", "MembershipLog log;\n  LogEntry entry;\n  EntryCheck(log, entry).genesis();", "genesis"),
    ("relay/src/v2.cpp", 'fail("x");', "fail"),
    ("api/src/relay.cpp", "join_action(*static_cast<const RelayActionInput*>(nullptr));", "join_action"),
], ids=["expected", "header-alias", "member-alias", "file-alias", "relay-action"])
def test_the_build_refuses_a_discarded_result(tmp_path, source, code, name):
    dropped = compile_as_the_build_does(tmp_path, source, with_dropped(source, code))
    assert dropped.returncode != 0
    assert "ignoring return value" in dropped.stderr and f"{name}(" in dropped.stderr, dropped.stderr


def test_the_build_takes_the_named_discard(tmp_path):
    named = compile_as_the_build_does(
        tmp_path, "probes/src/files.cpp",
        with_dropped("probes/src/files.cpp", 'ignore_result(make_dirs("/x"), "a test of the named discard");'))
    assert (named.returncode, named.stderr) == (0, "")


# ---- Every form of a dropped result, as the compilers of the test builds judge it ----

# Each snippet stands in a namespace of its own after PRELUDE; "// refused"
# marks each line the compiler must refuse, and no other line of it may be.
PRELUDE = """#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "probes/src/result.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {
[[nodiscard]] std::expected<int, std::string> f(int x);
[[nodiscard]] std::expected<int, std::string> g(int x);
[[nodiscard]] RelayTask<Json> fetch(int x);
}  // namespace lorquin
"""
BOTH, CLANG = ("gcc", "clang"), ("clang",)
DROPPED = [
    # How the function is declared does not matter: the type is marked.
    ("deduced-return", BOTH, "auto h(int x) { return std::expected<int, std::string>(x); }\n"
                             "void use() {\n  h(1);  // refused\n}"),
    ("decltype-return", BOTH, "decltype(f(0)) d(int x) { return x; }\nvoid use() {\n  d(1);  // refused\n}"),
    ("after-public", BOTH, "class C { public: std::expected<int, std::string> m(int x) { return x; } };\n"
                           "void use() {\n  C{}.m(1);  // refused\n}"),
    ("after-namespace", BOTH, "namespace in { std::expected<int, std::string> n(int x) { return x; } }\n"
                              "void use() {\n  in::n(1);  // refused\n}"),
    ("unmarked", BOTH, "std::expected<void, std::string> save(int x);\nvoid use() {\n  save(1);  // refused\n}"),
    ("definition", BOTH, "struct Store {\n  std::expected<int, std::string> load(int x);\n};\n"
                         "std::expected<int, std::string> Store::load(int x) { return x; }\n"
                         "void use(Store& s) {\n  s.load(1);  // refused\n}"),
    ("template-head", BOTH, "template <class T>\nstd::expected<T, std::string> parse(std::string_view text);\n"
                            "void use() {\n  parse<int>(\"1\");  // refused\n}"),
    ("trailing-return", BOTH, "auto parse(std::string_view text) -> std::expected<int, std::string>;\n"
                              "void use() {\n  parse(\"1\");  // refused\n}"),
    ("alias", BOTH, "using Result = std::expected<void, std::string>;\nResult check(int x);\n"
                    "void use() {\n  check(1);  // refused\n}"),
    ("alias-template", BOTH, "template <class T>\nusing Expected = std::expected<T, std::string>;\n"
                             "Expected<int> count();\nvoid use() {\n  count();  // refused\n}"),
    ("typedef", BOTH, "typedef std::expected<int, std::string> Parsed;\nParsed parse(std::string_view text);\n"
                      "void use() {\n  parse(\"1\");  // refused\n}"),
    ("alias-of-alias", BOTH, "using Parsed = std::expected<int, std::string>;\nusing Counted = Parsed;\n"
                             "Counted count();\nvoid use() {\n  count();  // refused\n}"),
    ("class-alias", BOTH, "class Store {\n public:\n  using Result = std::expected<void, std::string>;\n"
                          "  Result save();\n};\nvoid use(Store& s) {\n  s.save();  // refused\n}"),
    # A type derived from std::expected would escape the mark: there is none.
    ("derived", BOTH, "struct Derived : std::expected<int, std::string> {  // refused\n};"),
    ("derived-through-alias", BOTH, "using Base = std::expected<void, std::string>;\n"
                                    "struct Derived : public Base {  // refused\n};"),
    # Calls that name no function the mark could be on.
    ("lambda", BOTH, "void use() {\n  [&] { return f(1); }();  // refused\n}"),
    ("invoke", BOTH, "void use() {\n  std::invoke(f, 2);  // refused\n}"),
    ("function-pointer", BOTH, "void use() {\n  std::expected<int, std::string> (*p)(int) = f;\n"
                               "  p(3);  // refused\n}"),
    ("std-function", BOTH, "void use() {\n  std::function<std::expected<int, std::string>(int)> fn = f;\n"
                           "  fn(4);  // refused\n}"),
    ("comma", BOTH, "void use() {\n  f(1), g(2);  // refused\n}"),
    # Taken and never read.
    ("never-read", BOTH, "void use() {\n  auto r = f(1);  // refused\n}"),
    # A relay task called and not awaited.
    ("task-not-awaited", BOTH, "RelayTask<Json> fetch2(int x);\nvoid use() {\n  fetch2(1);  // refused\n}"),
    ("awaitable-not-awaited", BOTH, "boost::asio::awaitable<std::expected<void, std::string>> open(int x);\n"
                                    "void use() {\n  open(1);  // refused\n}"),
    # GCC lets these pass; clang, which compiles every library in the fuzz
    # build, refuses them.
    ("conditional", CLANG, "void use(bool c) {\n  c ? f(7) : g(8);  // refused\n}"),
    ("bare-await", CLANG, "RelayTask<void> use() {\n  co_await fetch(1);  // refused\n"
                          "  co_return std::expected<void, std::string>{};\n}"),
    ("qualified-await", CLANG, "namespace links {\nRelayTask<Json> fetch(int x);\n}\nRelayTask<void> use() {\n"
                               "  co_await links::fetch(1);  // refused\n  co_return std::expected<void, std::string>{};\n}"),
    ("member-await", CLANG, "struct Client {\n  RelayTask<Json> fetch(int x);\n};\nRelayTask<void> use(Client& client) {\n"
                            "  co_await client.fetch(1);  // refused\n  co_return std::expected<void, std::string>{};\n}"),
    ("await-after-if", CLANG, "RelayTask<void> use(bool ok) {\n  if (ok) co_await fetch(1);  // refused\n"
                              "  co_return std::expected<void, std::string>{};\n}"),
    ("awaitable-await", CLANG, "boost::asio::awaitable<std::expected<Json, std::string>> read_answer(int x);\n"
                               "RelayTask<void> use() {\n  co_await read_answer(1);  // refused\n"
                               "  co_return std::expected<void, std::string>{};\n}"),
    ("alias-task-await", CLANG, "template <class T>\nusing Task = RelayTask<T>;\nTask<Json> get(int x);\n"
                                "RelayTask<void> use() {\n  co_await get(1);  // refused\n"
                                "  co_return std::expected<void, std::string>{};\n}"),
]
# Results used, and the named discard: no word from either compiler.
USED = """namespace lorquin::used {
struct Holder {
  std::expected<int, std::string> kept;
};
void use(bool c) {
  auto r = f(1);
  if (!r) return;
  auto t = c ? f(7) : g(8);
  auto l = [&] { return f(1); }();
  auto i = std::invoke(f, 2);
  std::function<std::expected<int, std::string>(int)> fn = f;
  if (!t || !l || !i || !fn(4)) return;
  std::expected<int, std::string> later;
  later = g(5);
  ignore_result(later, "a test of the named discard");
  ignore_result(f(6), "a test of the named discard");
}
RelayTask<Json> fetched() {
  auto answer = co_await fetch(1);
  if (!answer) co_return co_await fetch(2);
  co_return answer;
}
}  // namespace lorquin::used
"""


def snippet_unit():
    """The translation unit of every snippet, and for each the lines it spans
    and the lines marked refused."""
    lines, spans = PRELUDE.splitlines(), {}
    for name, _, code in DROPPED:
        first = len(lines) + 1
        lines += [f"namespace lorquin::dropped_{name.replace('-', '_')} {{"] + code.splitlines() + ["}"]
        marked = {first + 1 + k for k, line in enumerate(code.splitlines()) if line.endswith("// refused")}
        spans[name] = (range(first, len(lines) + 1), marked)
    return "\n".join(lines) + "\n", spans


@functools.cache
def errors_of(compiler, directory):
    """The lines of the snippets' unit at which `compiler`, with the build's
    flags, reports an error (compiled once per test process)."""
    text, _ = snippet_unit()
    r = compile_as_the_build_does(pathlib.Path(directory), "relay/src/lib.cpp", text, compiler)
    return {int(m.group(1)) for m in re.finditer(r"^[^:\n]*lib\.cpp:(\d+):\d+: error:", r.stderr, re.MULTILINE)}


@pytest.fixture(scope="module")
def unit_dir(tmp_path_factory):
    return str(tmp_path_factory.mktemp("dropped"))


@pytest.mark.parametrize("compiler,name", [(c, name) for name, judges, _ in DROPPED for c in judges])
def test_the_compiler_refuses_a_dropped_result(unit_dir, compiler, name):
    _, spans = snippet_unit()
    span, marked = spans[name]
    assert marked and {line for line in errors_of(compiler, unit_dir) if line in span} == marked


@pytest.mark.parametrize("compiler", ["gcc", "clang"])
def test_the_compiler_takes_a_result_used(tmp_path, compiler):
    used = compile_as_the_build_does(tmp_path, "relay/src/lib.cpp", PRELUDE + USED, compiler)
    assert (used.returncode, used.stderr) == (0, "")


# ---- Casts to void as the compiler reads them: macros expanded, tokens pasted ----

MACROS = """#pragma once
#include <cassert>
#include <tuple>
#define NOTHING void
#define CAT(a, b) a##b
#define AS(type, x) ((type)(x))
#define HOOK std::function<void(int)>
"""


def plant_build(tree, files):
    """The tree, and a build of it: a compile command for each .cpp file."""
    plant(tree, {"probes/src/macros.hpp": MACROS, **files})
    build = tree / "build"
    build.mkdir()
    units = [{"directory": str(build), "file": str(tree / path),
              "command": f"g++ -std=c++23 -I{tree} -o {path}.o -c {tree / path}"} for path in files if path.endswith(".cpp")]
    (build / "compile_commands.json").write_text(json.dumps(units))
    return build


USE_MACROS = '#include "probes/src/macros.hpp"\n'


@pytest.mark.parametrize("code", [
    "(NOTHING)save(1);",
    "CAT(static_, cast)<void>(save(1));",
    "CAT(vo, id)(save(1));",
    "AS(void, save(1));",
    "CAT(std::ign, ore) = save(1);",
    "if (ok) AS(void,\n      save(1));",
], ids=["macro-void", "pasted-static-cast", "pasted-functional", "macro-argument", "pasted-ignore", "split-after-if"])
def test_a_cast_through_a_macro_is_refused(tmp_path, code):
    build = plant_build(tmp_path, {"cli/src/a.cpp": USE_MACROS + "void f(bool ok) {\n  " + code + "\n}\n"})
    r = check(tmp_path, build)
    assert (r.returncode, r.stdout, r.stderr) == (1, refused("cli/src/a.cpp", 3, CAST) + "\n", "")
    # The source text alone does not show it.
    assert check(tmp_path).returncode == 0


def test_what_the_compiler_reads_passes_when_nothing_is_cast(tmp_path):
    build = plant_build(tmp_path, {
        HOME: "(void)why;\n",
        "cli/src/a.cpp": USE_MACROS + '#include "probes/src/result.hpp"\n'
                         "void f(bool ok) {\n  assert(ok);\n  HOOK hook;\n"
                         '  ignore_result(save(1), "nothing depends on it here");\n}\n'})
    r = check(tmp_path, build)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_a_cast_through_a_macro_is_refused_with_the_builds_own_command(tmp_path):
    """The real build's command for a source, pointed at a planted one."""
    commands = json.loads((BUILD / "compile_commands.json").read_text())
    entry = next(c for c in commands if c["file"].endswith("/cli/entry.cpp"))
    plant(tmp_path, {"cli/src/x.cpp": '#include "probes/src/result.hpp"\n#define NOTHING void\nnamespace lorquin {\n'
                                      "int save(int);\nvoid f() {\n  (NOTHING)save(1);\n}\n}  // namespace lorquin\n"})
    planted = str(tmp_path / "cli/src/x.cpp")
    build = tmp_path / "build"
    build.mkdir()
    (build / "compile_commands.json").write_text(json.dumps([
        {**entry, "file": planted, "command": entry["command"].replace(entry["file"], planted)}]))
    r = check(tmp_path, build)
    assert (r.returncode, r.stdout, r.stderr) == (1, refused("cli/src/x.cpp", 6, CAST) + "\n", "")


def plant_build_through(tree, files, configured):
    """The tree and a build of it whose compile commands name every source
    and include folder by the path `configured` (another way to the same
    tree, as CMake records the path it was configured through)."""
    plant(tree, {"probes/src/macros.hpp": MACROS, **files})
    build = tree / "build"
    build.mkdir()
    units = [{"directory": str(build), "file": str(configured / path),
              "command": f"g++ -std=c++23 -I{configured} -o {path}.o -c {configured / path}"}
             for path in files if path.endswith(".cpp")]
    (build / "compile_commands.json").write_text(json.dumps(units))
    return build


# The tree checked and the build's compile commands reach the same checkout
# by its real path or through a symbolic link, in every pairing: the cast
# the compiler reads is refused in each.
@pytest.mark.parametrize("checked,configured", [("link", "link"), ("real", "link"), ("link", "real"),
                                                ("real", "real")])
def test_a_cast_through_a_macro_is_refused_whichever_way_the_checkout_is_reached(tmp_path, checked, configured):
    real = tmp_path / "real"
    link = tmp_path / "link"
    real.mkdir()
    link.symlink_to(real, target_is_directory=True)
    ways = {"real": real, "link": link}
    build = plant_build_through(real, {"cli/src/a.cpp": USE_MACROS + "void f() {\n  (NOTHING)save(1);\n}\n"},
                                ways[configured])
    r = check(ways[checked], ways[checked] / "build")
    assert (r.returncode, r.stdout, r.stderr) == (1, refused("cli/src/a.cpp", 3, CAST) + "\n", "")
    assert build.exists()


# A build whose compile commands hold no unit of the tree would check
# nothing: it is refused, whatever the source text holds.
@pytest.mark.parametrize("units", [
    [],
    [{"directory": "/nonexistent", "file": "/nonexistent/cli/src/a.cpp", "command": "g++ -c a.cpp"}],
    [{"directory": "/tmp", "file": "/tmp/outside.cpp", "command": "g++ -c outside.cpp"}],
], ids=["empty", "another-tree", "outside-the-folders"])
def test_a_build_that_holds_no_unit_of_the_tree_is_refused(tmp_path, units):
    plant(tmp_path, {"cli/src/a.cpp": "void f() {\n  save(1);\n}\n"})
    build = tmp_path / "build"
    build.mkdir()
    (build / "compile_commands.json").write_text(json.dumps(units))
    r = check(tmp_path, build)
    assert r.returncode == 2 and r.stdout == "", r
    assert r.stderr == (f"{build}: the build holds no translation unit of {tmp_path}: nothing could be checked "
                        "as the compiler reads it\n")
