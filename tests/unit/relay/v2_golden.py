#!/usr/bin/python3
"""Independent computation of the relay 2.0 golden values pinned in v2_test.cpp.

Written from the documented formats with python3-cryptography only, so that a
fault shared by the C++ code and its tests cannot hide. Run it by hand:
    /usr/bin/python3 tests/unit/relay/v2_golden.py
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def canonical(v):
    # Keys sorted by code point equals UTF-8 byte order for these ASCII keys;
    # ensure_ascii=False leaves non-ASCII characters as their UTF-8 bytes.
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def ed_key(seed_byte):
    return Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)


def x_pub(seed_byte):
    return X25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32).public_key().public_bytes(*RAW)


def short_id(b):
    return hashlib.sha256(b).hexdigest()[:16]


def fingerprint(ed, x):
    d = hashlib.sha256(ed + x).digest()
    return " ".join("%05d" % int.from_bytes(d[i:i + 2], "big") for i in range(0, 24, 2))


TENANT = "0123456789abcdef"
TS = 1700000000
KEY1 = bytes([0x33]) * 32

owner = ed_key(0x11)
owner_ed = owner.public_key().public_bytes(*RAW)
owner_x = x_pub(0x12)
rec_ed = ed_key(0x21).public_key().public_bytes(*RAW)
rec_x = x_pub(0x22)

commit = hashlib.sha256(f"dunor/epoch-commit/v2|{TENANT}|1|".encode() + KEY1).hexdigest()
body = {
    "tenant": TENANT,
    "owner": {"ed": b64(owner_ed), "x": b64(owner_x)},
    "recovery": {"ed": b64(rec_ed), "x": b64(rec_x)},
    "commit": commit,
}
text = f"dunor-log/v2|{TENANT}|0||{TS}|genesis|{canonical(body)}"
sig = b64(owner.sign(text.encode()))
head = hashlib.sha256(f"{text}|{sig}".encode()).hexdigest()

data_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=TENANT.encode(),
                info=b"dunor/data/v2|1").derive(KEY1)
data_key2 = HKDF(algorithm=hashes.SHA256(), length=32, salt=TENANT.encode(),
                 info=b"dunor/data/v2|2").derive(KEY1)

print("owner id        ", short_id(owner_ed))
print("owner ed        ", b64(owner_ed))
print("owner x         ", b64(owner_x))
print("recovery ed     ", b64(rec_ed))
print("recovery x      ", b64(rec_x))
print("commit e1       ", commit)
print("canonical body  ", canonical(body))
print("signing text    ", text)
print("sig             ", sig)
print("entry hash      ", head)
print("data key e1     ", data_key.hex())
print("data key e2     ", data_key2.hex())
print("owner fp        ", fingerprint(owner_ed, owner_x))
print("recovery code   ", "lqr2-%s-%s" % (TENANT, b64(bytes([0x21]) * 32 + bytes([0x22]) * 32)))
print("nested canonical", canonical({"b": {"z": 1, "a": [3, {"y": None, "x": True}]}, "a": -5}))
print("string canonical", canonical({"s": "l\n\"q\\/\u00e9\u0001\u001f\x7f"}))
print("wide canonical  ", canonical({"n": 18446744073709551616, "hash": "h"}))
