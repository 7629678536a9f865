#!/usr/bin/python3
"""Writes the seed corpus of fuzz/v2log.cpp into fuzz/corpus/v2log/.

The first byte of an input picks the mode: "s" lets the harness re-chain and
re-sign every entry with the fixed key named by its "key" field (and a ticket
proof with "tkey"), so the fuzzer reaches the rules behind the signature
checks; anything else is taken as a relay page as it stands. Key i has the
Ed25519 seed of 32 bytes i+1 and the X25519 secret of 32 bytes 0x11+i, the
same as in the harness.
"""
import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
TENANT = "00112233445566aa"
TS = 1700000000
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "v2log")


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def key(i):
    ed = Ed25519PrivateKey.from_private_bytes(bytes([i + 1]) * 32)
    x = X25519PrivateKey.from_private_bytes(bytes([0x11 + i]) * 32)
    edp = ed.public_key().public_bytes(*RAW)
    return {"sk": ed, "ed": b64(edp), "x": b64(x.public_key().public_bytes(*RAW)),
            "id": hashlib.sha256(edp).hexdigest()[:16]}


K = [key(i) for i in range(5)]  # owner, recovery, admin, newcomer, ticket key


def keys_of(k):
    return {"ed": k["ed"], "x": k["x"]}


def add(k, role, **extra):
    return dict({"device": k["id"], "ed": k["ed"], "x": k["x"], "role": role}, **extra)


PLAN = [  # (kind, body, signer index, ticket proof key index or None)
    ("genesis", {"tenant": TENANT, "owner": keys_of(K[0]), "recovery": keys_of(K[1]),
                 "commit": "c1", "name": "Home"}, 0, None),
    ("add_device", add(K[2], "admin", site="s", person="p"), 0, None),
    ("ticket", {"id": "t1", "role": "viewer", "expires": TS + 600, "tpub": K[4]["ed"], "uses": 2}, 2, None),
    ("add_device", add(K[3], "viewer", ticket="t1"), 3, 4),
    ("grant", {"device": K[3]["id"], "role": "operator", "group": "g"}, 2, None),
    ("rotate", {"epoch": 2, "commit": "c2"}, 2, None),
    ("settings", {"hash": "h"}, 0, None),
    ("rename_tenant", {"name": "Flat"}, 2, None),
    ("revoke_ticket", {"id": "t1"}, 2, None),
    ("remove_device", {"device": K[3]["id"], "epoch": 3, "commit": "c3"}, 0, None),
]


def canonical(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def signed_log():
    entries, head = [], ""
    for seq, (kind, body, signer, tkey) in enumerate(PLAN):
        ts = TS + seq
        text = f"dunor-log/v2|{TENANT}|{seq}|{head}|{ts}|{kind}|{canonical(body)}"
        e = {"seq": seq, "prev": head, "ts": ts, "kind": kind, "body": body,
             "signer": K[signer]["id"], "sig": b64(K[signer]["sk"].sign(text.encode()))}
        if tkey is not None:
            e["tsig"] = b64(K[tkey]["sk"].sign(text.encode()))
        head = hashlib.sha256(f"{text}|{e['sig']}".encode()).hexdigest()
        entries.append(e)
    return entries


def resign_plan():
    out = []
    for seq, (kind, body, signer, tkey) in enumerate(PLAN):
        e = {"seq": 0, "prev": "", "ts": TS + seq, "kind": kind, "body": body, "signer": "", "sig": "",
             "key": signer}
        if tkey is not None:
            e["tkey"] = tkey
        out.append(e)
    return out


def write(name, mode, value):
    text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    with open(os.path.join(OUT, name), "w") as f:
        f.write(mode + text)


os.makedirs(OUT, exist_ok=True)
write("signed-log", "r", signed_log())
write("resign-log", "s", resign_plan())
write("resign-genesis", "s", resign_plan()[:1])
write("empty", "r", [])
write("one-entry", "r", signed_log()[0])
write("negative-ts", "r", '[{"seq":0,"prev":"","ts":-5,"kind":"genesis","signer":"x","sig":"y","tsig":null}]')
write("odd-numbers", "r", '[{"seq":1.0,"prev":"","ts":1.5},{"seq":18446744073709551615,"prev":"","ts":-9223372036854775808,"kind":"k","body":{"b":[1e300,-0.0,"\\u0000\\u00e9"]},"signer":"s","sig":"g"}]')
