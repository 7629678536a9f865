"""The layer check of the test script (scripts/check-layers.sh), run over a
small tree of its own: it refuses an #include that runs up a layer and a
write to the standard streams that passes by the command line's one door."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layers.sh"
DOOR = "cli/src/terminal_safe.cpp"


def check(tree):
    return subprocess.run(["bash", str(CHECK), str(tree)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("path,line,refused", [
    ("relay/src/crypto.cpp", 'std::fprintf(stderr, "failure: %s\\n", what);', True),
    ("relay/src/lib.cpp", "std::fflush(stderr);", True),
    # Flushing before an early _exit writes nothing of its own.
    ("relay/src/lib.cpp", "std::fflush(nullptr);", False),
    ("relay/src/conn.hpp", 'std::cerr << "x";', True),
    ("relay/src/http.cpp", "::write(2, text, n);", True),
    ("api/src/relay.cpp", 'std::puts("x");', True),
    ("cli/src/relay.cpp", 'fmt::print("{}", x);', True),
    (DOOR, "std::fwrite(safe.data(), 1, safe.size(), stream);", False),
    ("helper/src/main.cpp", 'std::fprintf(stderr, "helper: %s\\n", what);', False),
    ("probes/src/files.cpp", "int kept = 0;", False),
])
def test_stream_writes_outside_the_door(tmp_path, path, line, refused):
    for folder in ("probes", "relay", "api", "cli", "helper"):
        (tmp_path / folder / "src").mkdir(parents=True)
    (tmp_path / path).write_text(f"void f() {{\n  {line}\n}}\n")
    r = check(tmp_path)
    if refused:
        assert (r.returncode, r.stdout) == (1, f"{path}:2:  {line}: writes to a standard stream outside {DOOR}\n")
    else:
        assert (r.returncode, r.stdout) == (0, "")


def test_the_tree_itself_passes():
    r = check(ROOT)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
