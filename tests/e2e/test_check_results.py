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


@pytest.mark.parametrize("files,found", [
    # Unmarked functions that can fail, in each form they are written.
    ({"probes/src/a.hpp": "std::expected<void, std::string> save(int x);\n"},
     "probes/src/a.hpp:1: save() can fail: declare it [[nodiscard]]"),
    ({"relay/src/a.hpp": "static RelayTask<Json> fetch(SharedRelayLink link);\n"},
     "relay/src/a.hpp:1: fetch() can fail: declare it [[nodiscard]]"),
    ({"api/src/a.cpp": "std::expected<int, Error> Store::load(const Path& p) {\n}\n"},
     "api/src/a.cpp:1: load() can fail: declare it [[nodiscard]]"),
    # A result cast away, whichever way.
    ({"cli/src/a.cpp": "void f() {\n  (void)save(1);\n}\n"},
     'cli/src/a.cpp:2: a result cast away: use ignore_result(value, "why")'),
    ({"helper/src/a.cpp": "void f() {\n  static_cast<void>(save(1));\n}\n"},
     'helper/src/a.cpp:2: a result cast away: use ignore_result(value, "why")'),
    ({"relay/src/a.cpp": "void f() {\n  std::ignore = save(1);\n}\n"},
     'relay/src/a.cpp:2: a result cast away: use ignore_result(value, "why")'),
    ({"relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  (void)co_await fetch(link);\n}\n"},
     'relay/src/a.cpp:2: a result cast away: use ignore_result(value, "why")'),
    # A relay task awaited as a bare statement: the compiler cannot see it.
    ({"relay/src/a.hpp": "[[nodiscard]] RelayTask<Json> fetch(SharedRelayLink link);\n",
      "relay/src/a.cpp": "[[nodiscard]] RelayTask<void> f() {\n  co_await fetch(link);\n}\n"},
     "relay/src/a.cpp:2: the result of fetch() is dropped"),
], ids=["expected", "task", "definition", "void-cast", "static-cast", "std-ignore", "void-await", "bare-await"])
def test_a_dropped_result_is_refused(tmp_path, files, found):
    plant(tmp_path, files)
    r = check(tmp_path)
    assert (r.returncode, r.stdout) == (1, found + "\n")


@pytest.mark.parametrize("files", [
    # Marked in its header: the definition may rely on it.
    {"probes/src/a.hpp": "[[nodiscard]] std::expected<void, std::string> save(int x);\n",
     "probes/src/a.cpp": "std::expected<void, std::string> save(int x) {\n}\n"},
    # The mark on the line before.
    {"relay/src/a.hpp": "[[nodiscard]]\nRelayTask<Json> fetch(SharedRelayLink link);\n"},
    # The one named discard, and a cast of a plain name (an unused parameter).
    {HOME: "(void)why;\n",
     "cli/src/a.cpp": 'void f(int x) {\n  (void)x;\n  ignore_result(save(1), "nothing depends on it here");\n}\n'},
    # A comment is not code.
    {"api/src/a.cpp": "// (void)save(1) would drop the failure\n"},
], ids=["header-mark", "mark-above", "named-discard", "comment"])
def test_what_is_seen_passes(tmp_path, files):
    plant(tmp_path, files)
    r = check(tmp_path)
    assert (r.returncode, r.stdout) == (0, "")


def test_the_tree_itself_passes():
    r = check(ROOT)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def compile_as_the_build_does(tmp_path, body):
    """Compiles `body` with the flags the build gave probes/src/files.cpp."""
    commands = json.loads((BUILD / "compile_commands.json").read_text())
    entry = next(c for c in commands if c["file"].endswith("/probes/src/files.cpp"))
    words = shlex.split(entry["command"])
    words = [w for w in words if not w.endswith("ccache")]
    out = words.index("-o")
    del words[out:out + 2]
    words = [w for w in words if w not in ("-c", entry["file"])]
    source = tmp_path / "discard.cpp"
    source.write_text('#include "probes/src/files.hpp"\n#include "probes/src/result.hpp"\n' + body)
    return subprocess.run(words + ["-fsyntax-only", str(source)], cwd=entry["directory"], capture_output=True,
                          text=True, timeout=300)


def test_the_build_refuses_a_discarded_result(tmp_path):
    dropped = compile_as_the_build_does(tmp_path, 'void f() { lorquin::make_dirs("/x"); }\n')
    assert dropped.returncode != 0
    assert "ignoring return value" in dropped.stderr and "make_dirs" in dropped.stderr
    named = compile_as_the_build_does(
        tmp_path, 'void f() { lorquin::ignore_result(lorquin::make_dirs("/x"), "a test of the named discard"); }\n')
    assert (named.returncode, named.stderr) == (0, "")
