"""Independent replay of a relay 2.0 membership log, for the fake relay and tests.

Written from the documented rules with python3-cryptography only, never from
the C++ code, so that a fault shared by the C++ verifier and its tests cannot
hide. It gives the same refusal texts, word for word, as a member device.

    entries, problem = entries_from_json_strict(values)
    state, problem = verify_membership_log(entries)
    problem = check_log_entry(state, entry)      # changes state in place

Also here: the epoch-key commitment, and wrapping/unwrapping of an epoch key
to a member's X25519 key (HPKE base mode of RFC 9180 written out, because the
Debian python3-cryptography has no HPKE), which the fake relay needs to serve
a wrap that misses the commitment.
"""
import base64
import copy
import hashlib
import hmac
import json
import re

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
ROLES = ("viewer", "operator", "admin", "owner")
ADMIN = ROLES.index("admin")
OWNER = ROLES.index("owner")
U64_MAX = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
TIME_SLACK = 300           # an entry may be this much older than the one before it
TICKET_MAX_LIFE = 2592000  # 30 days
TICKET_MAX_USES = 10000
WIDE_INTEGER = "entry: body has an integer outside the 64-bit range"


# ---- primitives ----

def b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    """Bytes, or None where a member's decoder says "bad base64"."""
    if not isinstance(text, str):
        return None
    text = text.rstrip("=")
    if not re.fullmatch(r"[A-Za-z0-9_-]*", text) or len(text) % 4 == 1:
        return None
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def short_id(public_key):
    return sha256_hex(public_key)[:16]


def ed_public(signing_key):
    return signing_key.public_key().public_bytes(*RAW)


def x_public(x_secret):
    return X25519PrivateKey.from_private_bytes(x_secret).public_key().public_bytes(*RAW)


def sign_text(signing_key, text):
    return b64url_encode(signing_key.sign(text.encode()))


def verify_signature(public_key, sig_text, text):
    signature = b64url_decode(sig_text)
    if not isinstance(public_key, bytes) or len(public_key) != 32 or signature is None:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, text.encode())
    except (InvalidSignature, ValueError):
        return False
    return True


def fingerprint(ed, x):
    digest = hashlib.sha256(ed + x).digest()
    return " ".join("%05d" % int.from_bytes(digest[i:i + 2], "big") for i in range(0, 24, 2))


# ---- entries ----

def canonical_json(value):
    # Code-point order of keys is the byte order of their UTF-8 forms;
    # ensure_ascii=False escapes only the quote, the backslash and controls.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_u64(value):
    return is_int(value) and 0 <= value <= U64_MAX


def _has_wide_integer(value):
    stack = [value]
    while stack:
        v = stack.pop()
        if is_int(v) and not I64_MIN <= v <= U64_MAX:
            return True
        if isinstance(v, dict):
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)
    return False


def entry_from_json(value):
    """(entry, None) or (None, message); the entry is a plain dict in stored key order."""
    if not isinstance(value, dict) or not is_u64(value.get("seq")):
        return None, "entry: seq"
    if not isinstance(value.get("prev"), str):
        return None, "entry: missing prev"
    if not is_int(value.get("ts")) or not I64_MIN <= value["ts"] <= I64_MAX:
        return None, "entry: ts"
    if not isinstance(value.get("kind"), str):
        return None, "entry: missing kind"
    body = value.get("body")
    if _has_wide_integer(body):
        return None, WIDE_INTEGER
    for key in ("signer", "sig"):
        if not isinstance(value.get(key), str):
            return None, f"entry: missing {key}"
    entry = {k: value[k] for k in ("seq", "prev", "ts", "kind")}
    entry["body"] = copy.deepcopy(body)
    entry["signer"] = value["signer"]
    entry["sig"] = value["sig"]
    if isinstance(value.get("tsig"), str):
        entry["tsig"] = value["tsig"]
    return entry, None


def entries_from_json_strict(values):
    entries = []
    for value in values if isinstance(values, list) else []:
        entry, problem = entry_from_json(value)
        if problem:
            return None, problem
        entries.append(entry)
    return entries, None


def signing_text(entry, tenant):
    return "dunor-log/v2|{}|{}|{}|{}|{}|{}".format(
        tenant, entry["seq"], entry["prev"], entry["ts"], entry["kind"], canonical_json(entry.get("body")))


def entry_hash(entry, tenant):
    return sha256_hex(f"{signing_text(entry, tenant)}|{entry['sig']}".encode())


def new_log_entry(state, kind, body, signing_key, ts, tenant=None):
    """The next entry of `state`, signed; `tenant` names the account of a genesis."""
    entry = {"seq": state.count, "prev": state.head, "ts": ts, "kind": kind, "body": body,
             "signer": short_id(ed_public(signing_key)), "sig": ""}
    entry["sig"] = sign_text(signing_key, signing_text(entry, tenant or state.tenant))
    return entry


# ---- the verified state ----

class MembershipLog:
    def __init__(self):
        self.tenant = ""
        self.genesis_hash = ""
        self.head = ""
        self.settings_hash = None
        self.name = None
        self.count = 0
        self.last_ts = 0
        self.members = {}   # device id -> {"ed","x","site","group","person","since","recovery","role"}
        self.removed = {}   # device id -> seq of its removal
        self.tickets = {}   # id -> {"tpub","role","site","group","expires","uses","issuer"}
        self.epoch = 0
        self.commits = {}   # epoch -> commitment text

    def copy(self):
        return copy.deepcopy(self)

    def role(self, device):
        member = self.members.get(device)
        return None if member is None else member["role"]

    def owner_devices(self):
        return sum(1 for m in self.members.values() if m["role"] == OWNER and not m["recovery"])


def parse_role(value):
    return ROLES.index(value) if isinstance(value, str) and value in ROLES else None


def json_get_str(body, key):
    value = body.get(key) if isinstance(body, dict) else None
    return value if isinstance(value, str) else None


def json_key32(body, key):
    """(bytes, None) or (None, message)."""
    text = json_get_str(body, key) or ""
    raw = b64url_decode(text)
    if raw is None:
        return None, "bad base64"
    if len(raw) != 32:
        return None, f"{key}: bad key"
    return raw, None


def is_hex_text(text):
    return re.fullmatch(r"[0-9a-fA-F]*", text) is not None


def _signed_int(value):
    return value if is_int(value) and I64_MIN <= value <= I64_MAX else 0


def _next_epoch(value):
    return value if is_u64(value) else 0


def add_member_from_keys(members, keys, recovery):
    """(device id, None) or (None, message)."""
    keys = keys if isinstance(keys, dict) else {}
    ed = b64url_decode(json_get_str(keys, "ed") or "")
    x = b64url_decode(json_get_str(keys, "x") or "")
    if ed is None or x is None:
        return None, "bad base64"
    if len(ed) != 32 or len(x) != 32:
        return None, "bad member keys"
    device = short_id(ed)
    members[device] = {"ed": ed, "x": x, "site": None, "group": None, "person": json_get_str(keys, "person"),
                       "since": 0, "recovery": recovery, "role": OWNER}
    return device, None


def verify_entry_signature(state, entry):
    member = state.members.get(entry["signer"])
    if member is None:
        return "signer is not a member"
    if not verify_signature(member["ed"], entry["sig"], signing_text(entry, state.tenant)):
        return "bad signature"
    return None


def _advance(state, entry):
    state.head = entry_hash(entry, state.tenant)
    state.count += 1
    state.last_ts = entry["ts"]


def _genesis(state, entry, body):
    if state.count != 0 or state.head:
        return "genesis must come first"
    tenant = json_get_str(body, "tenant")
    if tenant is None or len(tenant.encode()) != 16 or not is_hex_text(tenant):
        return "bad tenant id"
    state.tenant = tenant
    owner, problem = add_member_from_keys(state.members, body.get("owner"), False)
    if problem:
        return problem
    _, problem = add_member_from_keys(state.members, body.get("recovery"), True)
    if problem:
        return problem
    if entry["signer"] != owner:
        return "genesis must be signed by the owner device"
    problem = verify_entry_signature(state, entry)
    if problem:
        return problem
    state.epoch = 1
    if not isinstance(body.get("commit"), str):
        return "genesis: commit"
    state.commits[1] = body["commit"]
    state.name = json_get_str(body, "name")
    state.genesis_hash = entry_hash(entry, state.tenant)
    return None


def _add_device(state, entry, body, signer_role):
    ed, problem = json_key32(body, "ed")
    if problem:
        return problem
    x, problem = json_key32(body, "x")
    if problem:
        return problem
    device = short_id(ed)
    if json_get_str(body, "device") != device:
        return "device id does not match its key"
    if device in state.members or device in state.removed:
        return "device already enrolled or removed"
    role = parse_role(body.get("role"))
    if role is None:
        return "bad role"
    site, group, ticket_id = (json_get_str(body, k) for k in ("site", "group", "ticket"))
    if ticket_id is None:
        if signer_role is None:
            return "signer is not a member"
        if signer_role < ADMIN or role > signer_role:
            return "signer may not add this role"
        problem = verify_entry_signature(state, entry)
        if problem:
            return problem
    else:
        ticket = state.tickets.get(ticket_id)
        if ticket is None:
            return "unknown ticket"
        if entry["signer"] != device:
            return "ticket enrolment must be signed by the new device"
        if ticket["expires"] < entry["ts"]:
            return "ticket expired"
        if ticket["uses"] <= 0:
            return "ticket already used"
        if role != ticket["role"] or site != ticket["site"] or group != ticket["group"]:
            return "role or place differs from the ticket"
        text = signing_text(entry, state.tenant)
        if not verify_signature(ed, entry["sig"], text):
            return "bad signature"
        if not isinstance(entry.get("tsig"), str) or not verify_signature(ticket["tpub"], entry["tsig"], text):
            return "ticket proof missing or wrong"
        ticket["uses"] -= 1
    state.members[device] = {"ed": ed, "x": x, "site": site, "group": group,
                             "person": json_get_str(body, "person"), "since": entry["seq"],
                             "recovery": False, "role": role}
    return None


def _remove_device(state, entry, body, signer_role):
    target = json_get_str(body, "device") or ""
    member = state.members.get(target)
    if member is None:
        return "not a member"
    if signer_role is None:
        return "signer is not a member"
    if entry["signer"] != target and (signer_role < ADMIN or (member["role"] == OWNER and signer_role != OWNER)):
        return "signer may not remove this device"
    if member["role"] == OWNER and not member["recovery"] and state.owner_devices() < 2:
        return "the last owner device cannot be removed"
    problem = verify_entry_signature(state, entry)
    if problem:
        return problem
    epoch = _next_epoch(body.get("epoch"))
    if epoch != state.epoch + 1:
        return "removal must start the next key epoch"
    if not isinstance(body.get("commit"), str):
        return "removal: commit"
    del state.members[target]
    state.removed[target] = entry["seq"]
    state.epoch = epoch
    state.commits[epoch] = body["commit"]
    return None


def _grant(state, entry, body, signer_role):
    target = json_get_str(body, "device") or ""
    role = parse_role(body.get("role"))
    if role is None:
        return "bad role"
    if signer_role is None:
        return "signer is not a member"
    member = state.members.get(target)
    if member is None:
        return "not a member"
    if signer_role < ADMIN or signer_role < member["role"] or signer_role < role:
        return "signer may not change this role"
    if member["role"] == OWNER and role != OWNER and state.owner_devices() < 2:
        return "the last owner cannot be demoted"
    problem = verify_entry_signature(state, entry)
    if problem:
        return problem
    member["role"] = role
    for key in ("site", "group"):
        if key in body:
            member[key] = json_get_str(body, key)
    return None


def _ticket(state, entry, body, signer_role):
    if signer_role is None:
        return "signer is not a member"
    role = parse_role(body.get("role"))
    if role is None:
        return "bad role"
    if role == OWNER or signer_role < ADMIN or signer_role < role:
        return "signer may not issue this ticket"
    expires = _signed_int(body.get("expires"))
    if not entry["ts"] < expires <= entry["ts"] + TICKET_MAX_LIFE:
        return "bad ticket expiry"
    ticket_id = json_get_str(body, "id")
    if not ticket_id or ticket_id in state.tickets:
        return "bad ticket id"
    problem = verify_entry_signature(state, entry)
    if problem:
        return problem
    tpub, problem = json_key32(body, "tpub")
    if problem:
        return problem
    uses = body.get("uses")
    uses = min(uses, TICKET_MAX_USES) if is_u64(uses) and uses > 0 else 1
    state.tickets[ticket_id] = {"tpub": tpub, "role": role, "site": json_get_str(body, "site"),
                                "group": json_get_str(body, "group"), "expires": expires, "uses": uses,
                                "issuer": entry["signer"]}
    return None


def _signed_by_admin(state, entry, signer_role, refusal):
    if signer_role is None:
        return "signer is not a member"
    if signer_role < ADMIN:
        return refusal
    return verify_entry_signature(state, entry)


def _revoke_ticket(state, entry, body, signer_role):
    problem = _signed_by_admin(state, entry, signer_role, "signer may not revoke tickets")
    if problem:
        return problem
    ticket = state.tickets.get(json_get_str(body, "id") or "")
    if ticket is not None:
        ticket["uses"] = 0
    return None


def _rotate(state, entry, body, signer_role):
    if signer_role is None:
        return "signer is not a member"
    if signer_role < ADMIN:
        return "signer may not rotate keys"
    epoch = _next_epoch(body.get("epoch"))
    if epoch != state.epoch + 1:
        return "rotation must start the next key epoch"
    problem = verify_entry_signature(state, entry)
    if problem:
        return problem
    state.epoch = epoch
    if not isinstance(body.get("commit"), str):
        return "rotate: commit"
    state.commits[epoch] = body["commit"]
    return None


def _settings(state, entry, body, signer_role):
    problem = _signed_by_admin(state, entry, signer_role, "signer may not change settings")
    if problem:
        return problem
    if entry["kind"] == "settings":
        state.settings_hash = json_get_str(body, "hash")
    else:
        state.name = json_get_str(body, "name")
    return None


RULES = {"add_device": _add_device, "remove_device": _remove_device, "grant": _grant, "ticket": _ticket,
         "revoke_ticket": _revoke_ticket, "rotate": _rotate, "settings": _settings, "rename_tenant": _settings}


def check_log_entry(state, entry, fresh=False, now=0):
    """None when accepted (state advanced), else the refusal; a refused state is spoilt."""
    if entry["seq"] != state.count:
        return f"entry {entry['seq']} out of order (expected {state.count})"
    if entry["prev"] != state.head:
        return "entry does not follow the log head"
    if fresh and abs(entry["ts"] - now) > TIME_SLACK:
        return "entry time is off (check the clock)"
    if state.count != 0 and entry["ts"] < state.last_ts - TIME_SLACK:
        return "entry time goes backwards"
    body = entry.get("body")
    if entry["kind"] == "genesis":
        problem = _genesis(state, entry, body if isinstance(body, dict) else {})
    elif state.count == 0:
        return "the log must start with genesis"
    elif entry["kind"] not in RULES:
        return f"unknown entry kind {entry['kind']}"
    else:
        problem = RULES[entry["kind"]](state, entry, body if isinstance(body, dict) else {},
                                       state.role(entry["signer"]))
    if problem:
        return problem
    _advance(state, entry)
    return None


def verify_membership_log(entries):
    """(MembershipLog, None) or (None, the first refusal)."""
    state = MembershipLog()
    for entry in entries:
        problem = check_log_entry(state, entry)
        if problem:
            return None, problem
    return state, None


def verify_json_log(values):
    """Strict reading and replay of a log as JSON values: (state, entries, None) or (None, None, message)."""
    entries, problem = entries_from_json_strict(values)
    if problem:
        return None, None, problem
    state, problem = verify_membership_log(entries)
    return (state, entries, None) if state else (None, None, problem)


def members_json(state):
    return [{"device": d, "role": ROLES[m["role"]], "site": m["site"], "group": m["group"],
             "recovery": m["recovery"], "fingerprint": fingerprint(m["ed"], m["x"])}
            for d, m in sorted(state.members.items())]


# ---- epoch keys ----

def epoch_commit_hash(tenant, epoch, key):
    return sha256_hex(f"dunor/epoch-commit/v2|{tenant}|{epoch}|".encode() + key)


def _hkdf_extract(salt, ikm):
    return hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()


def _hkdf_expand(prk, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


KEM_X25519 = b"KEM\x00\x20"


def _suite(aead_id):
    return b"HPKE\x00\x20\x00\x01" + aead_id.to_bytes(2, "big")


def _labeled_extract(suite, salt, label, ikm):
    return _hkdf_extract(salt, b"HPKE-v1" + suite + label + ikm)


def _labeled_expand(suite, prk, label, info, length):
    return _hkdf_expand(prk, length.to_bytes(2, "big") + b"HPKE-v1" + suite + label + info, length)


def hpke_derive_secret(ikm):
    """X25519 secret of RFC 9180 DeriveKeyPair."""
    prk = _labeled_extract(KEM_X25519, b"", b"dkp_prk", ikm)
    return _labeled_expand(KEM_X25519, prk, b"sk", b"", 32)


def _shared_secret(dh, enc, recipient_public):
    prk = _labeled_extract(KEM_X25519, b"", b"eae_prk", dh)
    return _labeled_expand(KEM_X25519, prk, b"shared_secret", enc + recipient_public, 32)


def _key_schedule(shared, info, aead_id, key_len):
    suite = _suite(aead_id)
    context = (b"\x00" + _labeled_extract(suite, b"", b"psk_id_hash", b"")
               + _labeled_extract(suite, b"", b"info_hash", info))
    secret = _labeled_extract(suite, shared, b"secret", b"")
    return (_labeled_expand(suite, secret, b"key", context, key_len),
            _labeled_expand(suite, secret, b"base_nonce", context, 12))


def hpke_seal(recipient_public, info, plaintext, ephemeral_ikm, aead_id=2, key_len=32):
    """Single-shot base-mode seal: enc + ciphertext + tag. Raises ValueError on a bad key."""
    secret = X25519PrivateKey.from_private_bytes(hpke_derive_secret(ephemeral_ikm))
    enc = secret.public_key().public_bytes(*RAW)
    dh = secret.exchange(X25519PublicKey.from_public_bytes(recipient_public))
    key, nonce = _key_schedule(_shared_secret(dh, enc, recipient_public), info, aead_id, key_len)
    return enc + AESGCM(key).encrypt(nonce, plaintext, b"")


def hpke_open(x_secret, info, sealed):
    enc, rest = sealed[:32], sealed[32:]
    secret = X25519PrivateKey.from_private_bytes(x_secret)
    dh = secret.exchange(X25519PublicKey.from_public_bytes(enc))
    key, nonce = _key_schedule(_shared_secret(dh, enc, secret.public_key().public_bytes(*RAW)), info, 2, 32)
    return AESGCM(key).decrypt(nonce, rest, b"")


def wrap_info(tenant, epoch, device):
    return f"dunor/epoch/v2|{tenant}|{epoch}|{device}".encode()


def wrap_tenant_key(tenant, epoch, device, x_pub, key, ephemeral_ikm):
    if not isinstance(x_pub, bytes) or len(x_pub) != 32:
        return None, "bad x key"
    try:
        return b64url_encode(hpke_seal(x_pub, wrap_info(tenant, epoch, device), key, ephemeral_ikm)), None
    except ValueError:
        return None, "wrap failed"


def unwrap_tenant_key(state, epoch, x_secret, ed_pub, text):
    raw = b64url_decode(text)
    if raw is None:
        return None, "bad base64"
    if len(raw) < 48:
        return None, "bad wrapped key"
    try:
        key = hpke_open(x_secret, wrap_info(state.tenant, epoch, short_id(ed_pub)), raw)
    except (ValueError, InvalidTag):
        return None, "could not open the tenant key"
    if state.commits.get(epoch) != epoch_commit_hash(state.tenant, epoch, key):
        return None, "tenant key does not match the log (refused)"
    return key, None


def member_keys_json(signing_key, x_secret):
    return {"ed": b64url_encode(ed_public(signing_key)), "x": b64url_encode(x_public(x_secret))}


def make_genesis(tenant, owner_key, owner_x, recovery_key, recovery_x, epoch_key, ts, name=None):
    body = {"tenant": tenant, "owner": member_keys_json(owner_key, owner_x),
            "recovery": member_keys_json(recovery_key, recovery_x),
            "commit": epoch_commit_hash(tenant, 1, epoch_key)}
    if name is not None:
        body["name"] = name
    return new_log_entry(MembershipLog(), "genesis", body, owner_key, ts, tenant=tenant)


def new_signing_key(seed=None):
    return Ed25519PrivateKey.from_private_bytes(seed) if seed else Ed25519PrivateKey.generate()
