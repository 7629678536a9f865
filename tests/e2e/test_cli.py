"""The command-line entry: help, version and unknown commands."""
import subprocess

import pytest

from conftest import BUILD, ROOT


def help_text():
    # The exact help text, kept as a fixture file next to the tests.
    return (ROOT / "tests" / "e2e" / "data" / "help.txt").read_text(encoding="utf-8")


@pytest.mark.parametrize("args", [[], ["help"], ["-h"], ["--help"], ["help", "status", "--json"]])
def test_help_prints_fixed_text(machine, args):
    r = machine.run(*args)
    assert r.returncode == 0
    assert r.stdout == help_text()
    assert len(r.stdout.encode()) == 2335
    assert r.stderr == ""


@pytest.mark.parametrize("args", [["version"], ["--version"], ["version", "extra"]])
def test_version(machine, args):
    r = machine.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "lorquin 4.1.0\n", "")


@pytest.mark.parametrize("word", ["HELP", "Help", "-help", "--json", "stat", ""])
def test_unknown_command(machine, word):
    r = machine.run(word, "status")
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == f"Unknown command '{word}'.\n\n" + help_text()


def test_nothing_is_created_before_dispatch(machine):
    machine.run("version")
    machine.run("nonsense")
    assert not machine.config.exists()
    assert not machine.data.exists()


def test_no_cxx_streams_set_up_at_start():
    # Linking the C++ standard streams makes every run build their locales
    # before main, a short command's largest cost after the loader's own.
    symbols = subprocess.run(["nm", "-C", str(BUILD / "cli" / "lorquin")],
                             capture_output=True, text=True, check=True).stdout
    assert "std::ios_base::Init::Init()" not in symbols
