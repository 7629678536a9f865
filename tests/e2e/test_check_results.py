"""No result that can fail is dropped unseen: the build refuses a discarded
result of a marked function, and the test script's check
(scripts/check-results.py) refuses an unmarked one and every discard but the
named one, run over a small tree of its own."""
import json
import pathlib
import shlex
import subprocess

import pytest

from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-results.py"
HOME = "probes/src/result.hpp"


def check(tree):
    return subprocess.run(["/usr/bin/python3", str(CHECK), str(tree)], capture_output=True, text=True, timeout=60)


def plant(tree, files):
    for folder in ("probes", "relay", "api", "cli", "helper"):
        (tree / folder / "src").mkdir(parents=True, exist_ok=True)
    for path, text in files.items():
        (tree / path).write_text(text)


CAST = 'a result cast away: use ignore_result(value, "why")'
TASK = "[[nodiscard]] RelayTask<Json> fetch(SharedRelayLink link);\n"


def refused(path, line, what):
    return f"{path}:{line}: {what}"


def unmarked(path, line, name):
    return refused(path, line, f"{name}() can fail: declare it [[nodiscard]]")


@pytest.mark.parametrize("files,found", [
    # Unmarked functions that can fail, in each form they are written.
    ({"probes/src/a.hpp": "std::expected<void, std::string> save(int x);\n"},
     [unmarked("probes/src/a.hpp", 1, "save")]),
    ({"relay/src/a.hpp": "static RelayTask<Json> fetch(SharedRelayLink link);\n"},
     [unmarked("relay/src/a.hpp", 1, "fetch")]),
    ({"api/src/a.cpp": "std::expected<int, Error> Store::load(const Path& p) {\n}\n"},
     [unmarked("api/src/a.cpp", 1, "load")]),
    ({"relay/src/a.cpp": "asio::awaitable<std::expected<Json, std::string>> read_answer(Conn& conn) {\n}\n"},
     [unmarked("relay/src/a.cpp", 1, "read_answer")]),
    ({"relay/src/a.hpp": "boost::asio::awaitable<std::expected<void, std::string>> open(const Url& url);\n"},
     [unmarked("relay/src/a.hpp", 1, "open")]),
    ({"api/src/a.hpp": "template <class T> std::expected<T, Error> parse(std::string_view text);\n"},
     [unmarked("api/src/a.hpp", 1, "parse")]),
    ({"api/src/a.hpp": "std::expected<std::vector<std::string>, Error>\nparse(std::string_view text);\n"},
     [unmarked("api/src/a.hpp", 1, "parse")]),
    ({"api/src/a.hpp": "auto parse(std::string_view text) -> std::expected<int, Error>;\n"},
     [unmarked("api/src/a.hpp", 1, "parse")]),
    # Through an alias, whatever its spelling and wherever it is declared.
    ({"relay/src/a.cpp": "using Result = std::expected<void, std::string>;\nResult check(int x) {\n}\n"},
     [unmarked("relay/src/a.cpp", 2, "check")]),
    ({"api/src/a.hpp": "template <class T>\nusing Expected = std::expected<T, Error>;\nExpected<int> count();\n"},
     [unmarked("api/src/a.hpp", 3, "count")]),
    ({"api/src/a.hpp": "typedef std::expected<int, std::string> Parsed;\nParsed parse(std::string_view text);\n"},
     [unmarked("api/src/a.hpp", 2, "parse")]),
    ({"api/src/a.hpp": "using Parsed = std::expected<int, std::string>;\nusing Counted = Parsed;\nCounted count();\n"},
     [unmarked("api/src/a.hpp", 3, "count")]),
    ({"relay/src/a.hpp": "template <class T>\nusing Task = RelayTask<T>;\nTask<Json> fetch(SharedRelayLink link);\n"},
     [unmarked("relay/src/a.hpp", 3, "fetch")]),
    ({"relay/src/a.hpp": "using Answer = std::expected<Json, std::string>;\n"
                         "using Asked = asio::awaitable<Answer>;\nAsked ask(Conn& conn);\n"},
     [unmarked("relay/src/a.hpp", 3, "ask")]),
    ({"probes/src/files.hpp": "using FoundFile = std::expected<std::string, FileReadError>;\n",
      "api/src/config.cpp": "FoundFile read_config_file(const std::string& path) {\n}\n"},
     [unmarked("api/src/config.cpp", 1, "read_config_file")]),
    ({"api/src/a.hpp": "namespace store {\ntemplate <class T>\nusing Result = std::expected<T, Error>;\n}\n",
      "api/src/a.cpp": "store::Result<int> count() {\n}\n"},
     [unmarked("api/src/a.cpp", 1, "count")]),
    ({"api/src/a.hpp": "class Store {\n public:\n  using Result = std::expected<void, Error>;\n};\n",
      "api/src/a.cpp": "Store::Result Store::save() {\n}\n"},
     [unmarked("api/src/a.cpp", 1, "save")]),
    ({"relay/src/a.cpp": "using Result = std::expected<void, std::string>;\nclass Check {\n  Result genesis();\n};\n"
                         "Result Check::genesis() {\n}\n"},
     [unmarked("relay/src/a.cpp", 3, "genesis"), unmarked("relay/src/a.cpp", 5, "genesis")]),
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
    # A relay task awaited as a bare statement: the compiler cannot see it.
    ({"relay/src/a.hpp": TASK, "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  co_await fetch(link);\n}\n"},
     [refused("relay/src/a.cpp", 2, "the result of fetch() is dropped")]),
    ({"relay/src/a.hpp": TASK,
      "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  co_await links::fetch(link);\n}\n"},
     [refused("relay/src/a.cpp", 2, "the result of fetch() is dropped")]),
    ({"relay/src/a.hpp": TASK,
      "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  co_await client.fetch(link);\n}\n"},
     [refused("relay/src/a.cpp", 2, "the result of fetch() is dropped")]),
    ({"relay/src/a.hpp": TASK,
      "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  co_await this->fetch(link);\n}\n"},
     [refused("relay/src/a.cpp", 2, "the result of fetch() is dropped")]),
    ({"relay/src/a.hpp": TASK,
      "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f(bool ok) {\n  if (ok) co_await fetch(link);\n}\n"},
     [refused("relay/src/a.cpp", 2, "the result of fetch() is dropped")]),
    ({"relay/src/a.hpp": "[[nodiscard]] asio::awaitable<std::expected<Json, std::string>> read_answer(Conn& c);\n",
      "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  co_await read_answer(conn);\n}\n"},
     [refused("relay/src/a.cpp", 2, "the result of read_answer() is dropped")]),
    ({"relay/src/a.hpp": "template <class T>\nusing Task = RelayTask<T>;\n[[nodiscard]] Task<Json> fetch(int x);\n",
      "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  co_await fetch(1);\n}\n"},
     [refused("relay/src/a.cpp", 2, "the result of fetch() is dropped")]),
], ids=["expected", "task", "definition", "awaitable", "boost-awaitable", "template-head", "type-line-above",
        "trailing-return", "alias", "alias-template", "typedef", "alias-of-alias", "alias-of-task",
        "alias-of-awaitable", "alias-in-another-file", "namespace-alias", "class-alias", "member-and-definition",
        "void-cast", "digit-name", "template-call", "parenthesised", "split-operand", "split-cast", "after-if",
        "returned", "const-void", "plain-variable", "functional-cast", "functional-cast-spaced", "comma-operator",
        "static-cast", "static-cast-spaced", "std-ignore", "void-await", "bare-await", "qualified-await",
        "member-await", "this-await", "await-after-if", "awaitable-await", "alias-task-await"])
def test_a_dropped_result_is_refused(tmp_path, files, found):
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
], ids=["header-mark", "mark-above", "alias-member-mark", "alias-header-mark", "alias-task-mark", "not-failing",
        "named-discard", "awaits-used", "function-types", "comment-and-text"])
def test_what_is_seen_passes(tmp_path, files):
    plant(tmp_path, files)
    r = check(tmp_path)
    assert (r.returncode, r.stdout) == (0, "")


def test_the_tree_itself_passes():
    r = check(ROOT)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def compile_as_the_build_does(tmp_path, source, text):
    """Compiles `text` in place of `source` with the flags the build gave it."""
    commands = json.loads((BUILD / "compile_commands.json").read_text())
    entry = next(c for c in commands if c["file"].endswith("/" + source))
    words = shlex.split(entry["command"])
    words = [w for w in words if not w.endswith("ccache")]
    out = words.index("-o")
    del words[out:out + 2]
    words = [w for w in words if w not in ("-c", entry["file"])]
    copy = tmp_path / pathlib.Path(source).name
    copy.write_text(text)
    return subprocess.run(words + ["-iquote", str(pathlib.Path(entry["file"]).parent), "-fsyntax-only", str(copy)],
                          cwd=entry["directory"], capture_output=True, text=True, timeout=600)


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
