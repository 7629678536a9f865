#!/usr/bin/python3
"""A stand-in for an outside identity provider's two endpoints, for tests.

Serves plain HTTP on 127.0.0.1 and a port the system picks, printed as
"PORT <n>" on the first line of standard output.

GET /authorize sends the browser on to the query's redirect_uri with
"code" and the query's "state"; POST /token answers the code exchange.
Control through idp.json in the directory given with --dir, read afresh on
every request:
  "callback": {name: value} changes to the redirect's query, which is
              {"code": "the-code", "state": <the state asked for>}; a
              null value leaves that name out
  "token":    {"status", "json" | "body", "headers": {name: value}} the
              token answer (default 200 {"id_token": "the-id-token"})
Every request is appended to requests.jsonl as {"method", "path", "query":
{name: value}, "form": {name: value}} before it is answered.
"""
import argparse
import http.server
import json
import os
import threading
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    directory = parser.parse_args().dir
    lock = threading.Lock()

    def control():
        try:
            with open(os.path.join(directory, "idp.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def record(self, form):
            url = urllib.parse.urlsplit(self.path)
            entry = {"method": self.command, "path": url.path,
                     "query": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)), "form": form}
            with lock, open(os.path.join(directory, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            return entry

        def send(self, status, body, kind="application/json", headers=()):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            entry = self.record({})
            if entry["path"] != "/authorize":
                self.send(404, "{}")
                return
            query = entry["query"]
            params = {"code": "the-code", "state": query.get("state", "")}
            params.update(control().get("callback", {}))
            params = {k: v for k, v in params.items() if v is not None}
            target = query.get("redirect_uri", "") + "?" + urllib.parse.urlencode(params)
            self.send(302, "", "text/plain", [("Location", target)])

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True))
            entry = self.record(form)
            if entry["path"] != "/token":
                self.send(404, "{}")
                return
            answer = control().get("token", {"json": {"id_token": "the-id-token"}})
            headers = list(answer.get("headers", {}).items())
            if "json" in answer:
                self.send(answer.get("status", 200), json.dumps(answer["json"]), headers=headers)
            else:
                self.send(answer.get("status", 200), answer.get("body", ""), "text/plain", headers)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
