"""A stand-in for the relay 2.0 service, for tests.

The relay keeps, per tenant, the membership log (every entry checked with the
independent verifier in membership.py before it is stored), the wrapped epoch
keys per epoch and device, the sealed ticket blobs filed by lookup and the
sealed device names. It trusts nothing a device sends: logins, log reads and
entries are verified as a member device would.

HTTP (`handle_http`):
  POST /v2/tenants               {"invite","genesis"} -> {"tenant","device"}
  GET  /v2/tickets/{lookup}      -> {"blob","log"}
  POST /v2/tenants/{id}/join     {"entry"}: an "add_device" entry -> {"len","head"}
  POST /v2/tenants/{id}/log      {"device","ts","sig"} signed read -> {"entries","wraps"}
  GET  /v2/health                -> {"ok":true,"version":2}

Link (/v2/ws), for the WebSocket server of relay_v1.py to call:
  greeting()                     -> {"type":"hello","nonce"}
  login(frame, nonce, push)      -> (Link or None, answer frame); `push(frame)`
                                    sends a frame on that connection later
  handle(link, frame)            -> list of frames to send back on that link
  logout(link)
relay_v1.py's server hands these over: HTTP requests go to `handle_http`
first (None: a relay 1.1 path); a /v2/ws login that names a tenant held here
is answered by `login`, every later text frame by `handle`, and `logout`
runs when the connection ends. Other /v2/ws logins stay with relay_v1.py.
Requests answered by "rid": "epoch_put", "log_get", "epoch_get",
"log_append", "ticket_put", "rename", "devices", "ping"; an entry stored by
"log_append" or a join pushes {"type":"log_changed","len","head"} to every
other logged-in link of the tenant.

Control: v2.json in the directory, read afresh at every call:
  "invite": text that POST /v2/tenants must carry (any when absent)
  "verified": true|false   put into the welcome (absent: no "verified")
  "errors": {name: text | [status, text]}   answer that error instead
  "silent": [name, ...]                     never answer (HTTP: hold the
                                            connection "silent_sec", 60 s)
  "delays": {name: seconds}                 wait that long, then go on
                                            ("login": before the verdict)
  "holds": {name: file name}                HTTP: wait until that file exists
                                            in the directory (at most
                                            HOLD_LIMIT seconds), then go on
  "no_push": true                           send no "log_changed"
  "tamper": {
    "entry": seq            serve that entry with its "ts" one higher (in
                            log pages from that seq on, ticket answers and
                            log reads)
    "head": true | [place]  answers carry a wrong head with the right "len":
                            in the places named ("page", "welcome", "join",
                            "append"), or in all of them
    "foreign_log": true     ticket answers carry another tenant's (valid) log
    "wrap": true            epoch keys served (epoch_get, log reads) are a
                            fresh key wrapped to the asker: it opens but
                            misses the commitment in the log
    "tsig": n               served entries carry an unsigned "tsig" of n
                            bytes ("x" repeated; a genuine ticket proof gets
                            n "=" added, which a lenient decoder ignores)
    "seed": true            a log page asked for from the start is the
                            relay's own account under the real account id:
                            its own owner, recovery key and epoch key in a
                            genesis, the asking device added as an owner
    "forge_ticket": role    ticket answers carry the relay's own account
                            under the real account id with the real epoch
                            commitments, and the filed ticket re-signed by
                            the relay's owner with that role
    "devices": [object, ...] the device list answered instead of the real one
  }
  "branch": {"device", "at", "signer"}   the device is kept behind and shown
                            a branch: the first "at" entries of the real
                            log, then an "add_device" of a device X of the
                            relay's own (role admin) signed by the member
                            whose Ed25519 seed (base64url) is "signer" (a
                            removed member that sides with the relay). While
                            the switch names it, that device's welcome, log
                            pages, appends, epoch keys, names and device list
                            are the branch's; its appends go onto the branch.
                            The branch is made once per device and kept.
Names of requests for "errors", "silent" and "delays": the link request types, and
"register", "ticket", "join", "read_log", "health" for the HTTP calls.

The state is written to v2-state.json after every change (and read back at
start, so a test may seed tenants); every call is appended to v2.jsonl
(HTTP calls with their headers, link frames with the device that sent them).
File names differ from relay_v1.py's, so both can share one directory.
"""
import json
import os
import re
import secrets
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import membership as m  # noqa: E402

READ_SLACK = 300  # a signed log read older or newer than this is refused
HOLD_LIMIT = 120  # seconds: the longest a held request waits for its gate
LOOKUP = re.compile(r"^[0-9A-HJKMNP-TV-Z]{4}$")
TENANT_PATH = re.compile(r"^/v2/tenants/([^/]+)/(join|log)$")


class Link:
    """One logged-in connection of a device."""

    def __init__(self, tenant, device, kind, push):
        self.tenant, self.device, self.kind, self.push = tenant, device, kind, push


class Tenant:
    def __init__(self, entries, state):
        self.entries = entries  # as JSON, in order
        self.state = state      # membership.MembershipLog of entries
        self.wraps = {}         # epoch (str) -> {device: wrapped key}
        self.names = {}         # device -> {"name","epoch","os"}
        self.created = {}       # device -> Unix seconds
        self.seen = {}          # device -> Unix seconds

    def to_json(self):
        return {"entries": self.entries, "wraps": self.wraps, "names": self.names,
                "created": self.created, "seen": self.seen}


class RelayV2:
    def __init__(self, directory, clock=time.time):
        self.dir = directory
        self.clock = clock
        self.lock = threading.RLock()
        self.tenants = {}   # id -> Tenant
        self.tickets = {}   # lookup -> {"tenant","ticket","blob"}
        self.links = []
        self.forgers = {}   # tenant id -> the relay's own keys of a forged account
        self.branches = {}  # (tenant id, device) -> Tenant: the log shown to a device kept behind
        self.load()

    # ---- control, records, state ----

    def control(self):
        try:
            with open(os.path.join(self.dir, "v2.json")) as f:
                value = json.load(f)
            return value if isinstance(value, dict) else {}
        except (OSError, ValueError):
            return {}

    def tamper(self, name):
        return self.control().get("tamper", {}).get(name)

    def record(self, **event):
        with self.lock, open(os.path.join(self.dir, "v2.jsonl"), "a") as f:
            f.write(json.dumps(event) + "\n")

    def load(self):
        try:
            with open(os.path.join(self.dir, "v2-state.json")) as f:
                saved = json.load(f)
        except (OSError, ValueError):
            return
        for tenant_id, t in saved.get("tenants", {}).items():
            state, _, problem = m.verify_json_log(t.get("entries", []))
            if problem:
                raise SystemExit(f"seeded tenant {tenant_id}: {problem}")
            tenant = self.tenants[tenant_id] = Tenant(t["entries"], state)
            for key in ("wraps", "names", "created", "seen"):
                setattr(tenant, key, t.get(key, {}))
        self.tickets = saved.get("tickets", {})

    def save(self):
        tmp = os.path.join(self.dir, "v2-state.json.part")
        with open(tmp, "w") as f:
            json.dump({"tenants": {k: t.to_json() for k, t in self.tenants.items()},
                       "tickets": self.tickets}, f)
        os.replace(tmp, os.path.join(self.dir, "v2-state.json"))

    def refusal(self, name):
        """The configured error of a request as (status, text), or None."""
        error = self.control().get("errors", {}).get(name)
        if error is None:
            return None
        return (error[0], error[1]) if isinstance(error, list) else (409, error)

    def silent(self, name):
        return name in self.control().get("silent", [])

    def delay(self, name):
        seconds = self.control().get("delays", {}).get(name)
        if isinstance(seconds, (int, float)) and seconds > 0:
            time.sleep(seconds)

    def hold(self, name):
        gate = self.control().get("holds", {}).get(name)
        if not isinstance(gate, str):
            return
        until = time.monotonic() + HOLD_LIMIT
        while not os.path.exists(os.path.join(self.dir, gate)) and time.monotonic() < until:
            time.sleep(0.02)

    # ---- what the relay serves, with the tamper switches ----

    def served_entries(self, tenant, since=0):
        entries = tenant.entries
        bent = self.tamper("entry")
        if m.is_int(bent) and 0 <= bent < len(entries):
            since = min(since, bent)
            entries = [dict(e, ts=e["ts"] + 1) if e["seq"] == bent else e for e in entries]
        bulk = self.tamper("tsig")
        if m.is_int(bulk) and bulk > 0:
            entries = [dict(e, tsig=e["tsig"] + "=" * bulk) if isinstance(e.get("tsig"), str)
                       else dict(e, tsig="x" * bulk) for e in entries]
        return entries[since:]

    def forger(self, tenant_id):
        """The relay's own keys for a forged account under `tenant_id`, the same on every call."""
        forged = self.forgers.get(tenant_id)
        if forged is None:
            forged = self.forgers[tenant_id] = {
                "owner": m.new_signing_key(), "owner_x": secrets.token_bytes(32),
                "recovery": m.new_signing_key(), "recovery_x": secrets.token_bytes(32),
                "key": secrets.token_bytes(32), "ts": int(self.clock())}
        return forged

    def forged_account(self, tenant_id, commits):
        """(state, entries): a genesis of the relay's own under the real account id, then a rotation for
        each further commitment given (epoch -> commitment; epoch 1 is the genesis's)."""
        f = self.forger(tenant_id)
        body = {"tenant": tenant_id, "owner": m.member_keys_json(f["owner"], f["owner_x"]),
                "recovery": m.member_keys_json(f["recovery"], f["recovery_x"]), "commit": commits[1]}
        state = m.MembershipLog()
        entries = [m.new_log_entry(state, "genesis", body, f["owner"], f["ts"], tenant=tenant_id)]
        m.check_log_entry(state, entries[0])
        for epoch in sorted(e for e in commits if e > 1):
            self.forge(state, entries, "rotate", {"epoch": epoch, "commit": commits[epoch]}, tenant_id)
        return state, entries

    def forge(self, state, entries, kind, body, tenant_id):
        entry = m.new_log_entry(state, kind, body, self.forger(tenant_id)["owner"], self.forger(tenant_id)["ts"])
        problem = m.check_log_entry(state, entry)
        assert problem is None, problem
        entries.append(entry)

    def seeded_log(self, tenant_id, device):
        """The relay's own account under the real id with `device` (a real member) added as an owner."""
        f = self.forger(tenant_id)
        state, entries = self.forged_account(tenant_id, {1: m.epoch_commit_hash(tenant_id, 1, f["key"])})
        member = self.tenants[tenant_id].state.members[device]
        self.forge(state, entries, "add_device", {"ed": m.b64url_encode(member["ed"]),
                                                  "x": m.b64url_encode(member["x"]),
                                                  "device": device, "role": "owner"}, tenant_id)
        return state, entries

    def forged_ticket_log(self, tenant_id, ticket_id, role):
        """The relay's own account under the real id, with the real commitments and the real ticket
        (id, key, expiry, uses) re-signed by the relay's owner with `role`."""
        real = self.tenants[tenant_id].state
        state, entries = self.forged_account(tenant_id, real.commits)
        ticket = real.tickets[ticket_id]
        self.forge(state, entries, "ticket", {"id": ticket_id, "tpub": m.b64url_encode(ticket["tpub"]),
                                              "role": role, "expires": ticket["expires"],
                                              "uses": ticket["uses"]}, tenant_id)
        return entries

    def foreign_log(self, own):
        """A valid log of another tenant (made here when there is none), for a ticket answer that lies."""
        other = next((t for k, t in self.tenants.items() if k != own), None)
        if other is not None:
            return other.entries
        key = m.new_signing_key()
        genesis = m.make_genesis(secrets.token_hex(8), key, secrets.token_bytes(32), m.new_signing_key(),
                                 secrets.token_bytes(32), secrets.token_bytes(32), int(self.clock()))
        return [genesis]

    def wrap_for(self, tenant_id, tenant, epoch, device):
        if self.tamper("wrap"):
            member = tenant.state.members.get(device)
            if member is not None:
                wrapped, _ = m.wrap_tenant_key(tenant_id, epoch, device, member["x"], secrets.token_bytes(32),
                                               secrets.token_bytes(32))
                return wrapped
        return tenant.wraps.get(str(epoch), {}).get(device)

    def branch_of(self, tenant_id, device):
        """The Tenant a device is shown: a branch while "branch" names it, else the real one."""
        spec = self.control().get("branch")
        real = self.tenants[tenant_id]
        if not isinstance(spec, dict) or spec.get("device") != device:
            return real
        branch = self.branches.get((tenant_id, device))
        if branch is None:
            entries = real.entries[:spec["at"]]
            state, _, problem = m.verify_json_log(entries)
            assert problem is None, problem
            signer = m.new_signing_key(m.b64url_decode(spec["signer"]))
            x_key = m.new_signing_key()
            body = {"ed": m.b64url_encode(m.ed_public(x_key)), "x": m.b64url_encode(m.x_public(secrets.token_bytes(32))),
                    "device": m.short_id(m.ed_public(x_key)), "role": "admin"}
            entry = m.new_log_entry(state, "add_device", body, signer, int(self.clock()))
            problem = m.check_log_entry(state, entry)
            assert problem is None, problem
            branch = self.branches[(tenant_id, device)] = Tenant(entries + [entry], state)
            branch.wraps = {e: dict(w) for e, w in real.wraps.items() if int(e) <= state.epoch}
            branch.names, branch.created, branch.seen = dict(real.names), dict(real.created), real.seen
            self.record(event="branch", tenant=tenant_id, device=device, x=body["device"])
        return branch

    def head(self, tenant, place):
        bent = self.tamper("head")
        if bent is True or (isinstance(bent, list) and place in bent):
            return "0" * 63 + ("1" if tenant.state.head[-1:] != "1" else "2")
        return tenant.state.head

    # ---- changes ----

    def append(self, tenant_id, values, origin=None):
        """Checks entries (JSON) against the tenant's log (the branch the appending link is shown) and
        stores them: None or the refusal."""
        with self.lock:
            tenant = self.tenants.get(tenant_id)
            if tenant is None:
                return "unknown tenant"
            if origin is not None and self.branch_of(tenant_id, origin.device) is not tenant:
                return self.extend(self.branch_of(tenant_id, origin.device), values)
            problem = self.extend(tenant, values)
            if problem:
                return problem
            state = tenant.state
            now = int(self.clock())
            for device in state.members:
                tenant.created.setdefault(device, now)
            # A blob whose ticket has no use left can no longer let anyone in.
            for lookup, filed in list(self.tickets.items()):
                ticket = state.tickets.get(filed["ticket"]) if filed["tenant"] == tenant_id else None
                if ticket is not None and ticket["uses"] <= 0:
                    del self.tickets[lookup]
            self.save()
            push = {"type": "log_changed", "len": state.count, "head": state.head}
            targets = [link for link in self.links if link.tenant == tenant_id and link is not origin]
        self.record(event="stored", tenant=tenant_id, entries=values)
        if not self.control().get("no_push"):
            for link in targets:
                link.push(push)
        return None

    @staticmethod
    def extend(log, values):
        """Appends the entries to a tenant's log or a branch when every one
        follows; else the problem, and the log stays as it was."""
        entries, problem = m.entries_from_json_strict(values)
        if problem:
            return problem
        state = log.state.copy()
        for entry in entries:
            problem = m.check_log_entry(state, entry)
            if problem:
                return problem
        log.entries = log.entries + entries
        log.state = state
        return None

    # ---- HTTP ----

    def http(self, method, path, headers, raw):
        """(status, JSON answer) of a request on a relay 2.0 path; None for other paths."""
        path = urllib.parse.urlsplit(path).path
        route, tenant_id = None, None
        if method == "GET" and path == "/v2/health":
            route = "health"
        elif method == "POST" and path == "/v2/tenants":
            route = "register"
        elif method == "GET" and path.startswith("/v2/tickets/"):
            route = "ticket"
        elif method == "POST" and TENANT_PATH.match(path):
            tenant_id, what = TENANT_PATH.match(path).groups()
            route = "join" if what == "join" else "read_log"
        if route is None:
            return None
        headers = list(headers)
        self.record(http=route, path=path, headers=dict(headers), body=raw.decode("utf-8", "replace"))
        self.delay(route)
        self.hold(route)
        if self.silent(route):
            time.sleep(self.control().get("silent_sec", 60))
            return 504, {"error": "silent"}
        refused = self.refusal(route)
        if refused:
            return refused[0], {"error": refused[1]}
        if route == "health":
            return 200, {"ok": True, "version": 2}
        if route == "ticket":
            return self.ticket_answer(path[len("/v2/tickets/"):])
        content_type = next((v for k, v in headers if k.lower() == "content-type"), None)
        if content_type != "application/json":
            return 415, {"error": "expected JSON"}
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return 400, {"error": "bad JSON"}
        if route == "register":
            return self.register(body)
        if route == "join":
            return self.join(tenant_id, body)
        return self.read_log(tenant_id, body)

    def register(self, body):
        invite = self.control().get("invite")
        if invite is not None and body.get("invite") != invite:
            return 403, {"error": "That invite is not valid."}
        genesis = body.get("genesis")
        state, _, problem = m.verify_json_log([genesis])
        if problem:
            return 400, {"error": problem}
        with self.lock:
            if state.tenant in self.tenants:
                return 409, {"error": "tenant exists"}
            tenant = self.tenants[state.tenant] = Tenant([genesis], state)
            now = int(self.clock())
            tenant.created = {d: now for d in state.members}
            self.save()
        return 200, {"tenant": state.tenant, "device": genesis["signer"]}

    def ticket_answer(self, lookup):
        with self.lock:
            filed = self.tickets.get(lookup)
            tenant = self.tenants.get(filed["tenant"]) if filed else None
            if tenant is None:
                return 404, {"error": "unknown ticket"}
            log = self.served_entries(tenant)
            if self.tamper("foreign_log"):
                log = self.foreign_log(filed["tenant"])
            role = self.tamper("forge_ticket")
            if role in m.ROLES:
                log = self.forged_ticket_log(filed["tenant"], filed["ticket"], role)
        return 200, {"blob": filed["blob"], "log": log}

    def join(self, tenant_id, body):
        entry = body.get("entry")
        if not isinstance(entry, dict) or entry.get("kind") != "add_device":
            return 400, {"error": "expected an add_device entry"}
        problem = self.append(tenant_id, [entry])
        if problem:
            return (404 if problem == "unknown tenant" else 409), {"error": problem}
        tenant = self.tenants[tenant_id]
        return 200, {"len": tenant.state.count, "head": self.head(tenant, "join")}

    def read_log(self, tenant_id, body):
        with self.lock:
            tenant = self.tenants.get(tenant_id)
            if tenant is None:
                return 404, {"error": "unknown tenant"}
            device, ts, sig = body.get("device"), body.get("ts"), body.get("sig")
            member = tenant.state.members.get(device) if isinstance(device, str) else None
            if member is None or not m.is_int(ts) or not isinstance(sig, str):
                return 403, {"error": "not a member"}
            if abs(ts - int(self.clock())) > READ_SLACK:
                return 403, {"error": "stale request"}
            if not m.verify_signature(member["ed"], sig, f"dunor-log-read/v2|{tenant_id}|{device}|{ts}"):
                return 403, {"error": "bad signature"}
            wraps = {}
            for epoch in range(1, tenant.state.epoch + 1):
                wrapped = self.wrap_for(tenant_id, tenant, epoch, device)
                if wrapped is not None:
                    wraps[str(epoch)] = wrapped
            return 200, {"entries": self.served_entries(tenant), "wraps": wraps}

    # ---- the link ----

    def greeting(self):
        return {"type": "hello", "nonce": secrets.token_urlsafe(16)}

    def login_key(self, tenant_id, device):
        """The Ed25519 public key a device of a tenant logs in with, or None."""
        with self.lock:
            tenant = self.tenants.get(tenant_id)
            member = tenant.state.members.get(device) if tenant else None
            return None if member is None else member["ed"]

    def login(self, frame, nonce, push):
        self.delay("login")
        fields = ("tenant", "device", "kind", "sig")
        if not isinstance(frame, dict) or frame.get("type") != "auth" or \
                not all(isinstance(frame.get(k), str) for k in fields):
            return None, {"type": "error", "error": "bad login"}
        tenant_id, device, kind, sig = (frame[k] for k in fields)
        key = self.login_key(tenant_id, device)
        if key is None:
            return None, {"type": "error", "error": "unknown device"}
        if not m.verify_signature(key, sig, f"dunor-auth/v2|{tenant_id}|{device}|{kind}|{nonce}"):
            return None, {"type": "error", "error": "bad signature"}
        link = Link(tenant_id, device, kind, push)
        with self.lock:
            self.links.append(link)
            self.tenants[tenant_id].seen[device] = int(self.clock())
            tenant = self.branch_of(tenant_id, device)
            welcome = {"type": "welcome", "tenant": tenant_id, "device": device,
                       "len": tenant.state.count, "head": self.head(tenant, "welcome")}
        verified = self.control().get("verified")
        if isinstance(verified, bool):
            welcome["verified"] = verified
        self.record(login=device, tenant=tenant_id, kind=kind)
        return link, welcome

    def logout(self, link):
        with self.lock:
            if link in self.links:
                self.links.remove(link)

    def handle(self, link, frame):
        """The frames answering one request of a logged-in link."""
        if not isinstance(frame, dict):
            return []
        kind, rid = frame.get("type"), frame.get("rid")
        self.record(link=link.device, tenant=link.tenant, frame=frame)
        if not isinstance(rid, str) or self.silent(kind):
            return []
        if isinstance(kind, str):
            self.delay(kind)
        refused = self.refusal(kind)
        handler = getattr(self, f"on_{kind}", None) if isinstance(kind, str) else None
        if refused:
            answer = {"type": "error", "error": refused[1]}
        elif handler is None:
            answer = {"type": "error", "error": "unknown request"}
        else:
            with self.lock:
                self.tenants[link.tenant].seen[link.device] = int(self.clock())
            answer = handler(link, frame)
        answer["rid"] = rid
        return [answer]

    def on_ping(self, link, frame):
        return {"type": "pong"}

    def on_log_get(self, link, frame):
        since = frame.get("since")
        since = since if m.is_u64(since) else 0
        with self.lock:
            if since == 0 and self.tamper("seed"):
                state, entries = self.seeded_log(link.tenant, link.device)
                return {"type": "log", "entries": entries, "len": state.count, "head": state.head}
            tenant = self.branch_of(link.tenant, link.device)
            return {"type": "log", "entries": self.served_entries(tenant, since),
                    "len": tenant.state.count, "head": self.head(tenant, "page")}

    def on_epoch_get(self, link, frame):
        epoch = frame.get("epoch")
        with self.lock:
            tenant = self.branch_of(link.tenant, link.device)
            wrapped = self.wrap_for(link.tenant, tenant, epoch, link.device) if m.is_u64(epoch) else None
        if wrapped is None:
            return {"type": "error", "error": "no key for this device"}
        return {"type": "epoch", "epoch": epoch, "blob": wrapped}

    def on_epoch_put(self, link, frame):
        epoch, wraps = frame.get("epoch"), frame.get("wraps")
        with self.lock:
            tenant = self.branch_of(link.tenant, link.device)
            if not m.is_u64(epoch) or not 1 <= epoch <= tenant.state.epoch:
                return {"type": "error", "error": "bad epoch"}
            if not isinstance(wraps, dict) or not wraps or \
                    not all(d in tenant.state.members and isinstance(w, str) for d, w in wraps.items()):
                return {"type": "error", "error": "wraps must name members"}
            tenant.wraps.setdefault(str(epoch), {}).update(wraps)
            self.save()
        return {"type": "ok"}

    def on_log_append(self, link, frame):
        values = frame.get("entries")
        if not isinstance(values, list) or not values:
            return {"type": "error", "error": "no entries"}
        problem = self.append(link.tenant, values, origin=link)
        if problem:
            return {"type": "error", "error": problem}
        tenant = self.branch_of(link.tenant, link.device)
        return {"type": "ok", "len": tenant.state.count, "head": self.head(tenant, "append")}

    def on_ticket_put(self, link, frame):
        lookup, ticket, blob = frame.get("lookup"), frame.get("ticket"), frame.get("blob")
        if not isinstance(lookup, str) or not LOOKUP.match(lookup) or not isinstance(blob, str):
            return {"type": "error", "error": "bad ticket"}
        with self.lock:
            if ticket not in self.tenants[link.tenant].state.tickets:
                return {"type": "error", "error": "ticket not in the log"}
            self.tickets[lookup] = {"tenant": link.tenant, "ticket": ticket, "blob": blob}
            self.save()
        return {"type": "ok"}

    def on_rename(self, link, frame):
        if not isinstance(frame.get("name"), str):
            return {"type": "error", "error": "bad name"}
        with self.lock:
            self.branch_of(link.tenant, link.device).names[link.device] = {
                "name": frame["name"], "epoch": frame.get("epoch"), "os": frame.get("os")}
            self.save()
        return {"type": "ok"}

    def on_devices(self, link, frame):
        listed = self.tamper("devices")
        if isinstance(listed, list):
            return {"type": "devices", "devices": listed}
        with self.lock:
            tenant = self.branch_of(link.tenant, link.device)
            online = {lk.device for lk in self.links if lk.tenant == link.tenant}
            devices = []
            for device, member in sorted(tenant.state.members.items()):
                if member["recovery"]:
                    continue
                named = tenant.names.get(device, {})
                devices.append({"id": device, "kind": named.get("os"), "name": named.get("name"),
                                "online": device in online, "last_seen": tenant.seen.get(device),
                                "created": tenant.created.get(device), "me": device == link.device,
                                "role": m.ROLES[member["role"]], "site": member["site"],
                                "group": member["group"]})
        return {"type": "devices", "devices": devices}


def handle_http(relay, method, path, headers, raw):
    """(status, JSON answer) for a relay 2.0 HTTP path, or None: for relay_v1.py's handler."""
    return relay.http(method, path, headers, raw)
