"""The command-line entry: help, version and unknown commands."""
import pytest

from conftest import ROOT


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
