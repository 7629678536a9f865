"""The fake account service (tests/fakes/account.py) as the tests drive it."""
import json

from conftest import start_fake


class Service:
    """One fake account service and its directory."""

    def __init__(self, directory):
        self.dir = directory
        self.proc, self.base = start_fake("account.py", directory)

    def answer(self, answers):
        (self.dir / "answers.json").write_text(json.dumps(answers))

    def requests(self, path=None):
        log = self.dir / "requests.jsonl"
        if not log.exists():
            return []
        seen = [json.loads(line) for line in log.read_text().splitlines()]
        return [r for r in seen if path is None or r["path"] == path]

    def paths(self):
        return [r["path"] for r in self.requests()]

    def release(self, gate):
        """Lets the answers held on `gate` go."""
        (self.dir / gate).touch()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
