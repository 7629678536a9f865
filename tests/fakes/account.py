#!/usr/bin/python3
"""A stand-in for the account service's JSON-over-HTTP interface, for tests.

Serves plain HTTP on 127.0.0.1 and a port the system picks, printed as
"PORT <n>" on the first line of standard output. It knows nothing of
accounts: every answer is the one the test wrote, so a test can make it
answer anything, late, or not at all.

Control, through files in the directory given with --dir:
  answers.json   {path: answer | [answer, ...]}, read afresh on every
                 request. The path is matched exactly, without the query. A
                 list gives its answers in order, one per request to that
                 path (counted since the file last changed); its last
                 answer then repeats. An answer is an object:
                   "status": the HTTP status (default 200),
                   "json": a value sent as the JSON body, or
                   "body": a text sent as it is (text/plain),
                   "headers": {name: value} sent besides (a redirect's
                     "Location"),
                   "delay": seconds to wait before answering,
                   "interim": [status, ...] interim (1xx) answers sent
                     before the answer,
                   "hold": a file name: the answer waits until that file
                     exists in the directory (at most HOLD_LIMIT seconds),
                     so a test can let it go at the moment it chooses,
                   "close": true to hang up without answering.
                 A path without an answer gets 404 {"error": "no such path"}.
Every request is appended to requests.jsonl as
  {"time": monotonic seconds, "method", "path", "headers": {name: value},
   "body": the body as text}
before it is answered.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time

# A held answer goes out after this long even when the test never lets it go.
HOLD_LIMIT = 120


class Service:
    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.seen = None
        self.uses = {}

    def record(self, entry):
        with self.lock, open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer_for(self, path):
        try:
            with open(os.path.join(self.dir, "answers.json")) as f:
                text = f.read()
            answers = json.loads(text)
        except (OSError, ValueError):
            text, answers = "", {}
        with self.lock:
            if text != self.seen:  # new instructions: counts start again
                self.seen = text
                self.uses = {}
            found = answers.get(path)
            if isinstance(found, list):
                if not found:
                    return None
                used = self.uses.get(path, 0)
                self.uses[path] = used + 1
                return found[min(used, len(found) - 1)]
            return found


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "fake-account/1"
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, data, content_type, headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True

        def handle_any(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            path = self.path.split("?", 1)[0]
            service.record({"time": time.monotonic(), "method": method, "path": self.path,
                            "headers": dict(self.headers.items()),
                            "body": raw.decode("utf-8", "replace")})
            answer = service.answer_for(path)
            if answer is None:
                self.send(404, json.dumps({"error": "no such path"}).encode(), "application/json")
                return
            if answer.get("delay"):
                time.sleep(answer["delay"])
            if answer.get("hold"):
                gate = os.path.join(service.dir, answer["hold"])
                until = time.monotonic() + HOLD_LIMIT
                while not os.path.exists(gate) and time.monotonic() < until:
                    time.sleep(0.02)
            if answer.get("close"):
                self.close_connection = True
                return
            for interim in answer.get("interim", []):
                self.wfile.write(f"HTTP/1.1 {interim} Interim\r\nLink: </a.css>; rel=preload\r\n\r\n".encode())
            status = answer.get("status", 200)
            headers = answer.get("headers")
            if "json" in answer:
                self.send(status, json.dumps(answer["json"]).encode(), "application/json", headers)
            else:
                self.send(status, answer.get("body", "").encode(), "text/plain", headers)

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(Service(args.dir)))
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
