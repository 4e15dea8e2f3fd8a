"""Checks rendered configuration profiles: python3 check_profile.py <file> <email> [<file> <email>]...

Each profile must carry the keys a device requires, with their types and allowed values (from
apple-mail-profile-keys.json beside this script), and the shipped template's account settings for
its address. Across the files, one address must always get the same identifiers and UUIDs, and two
addresses must share none: a device replaces an installed profile that has the same identifier.
"""
import json
import os
import plistlib
import sys
import uuid

KEYS_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "apple-mail-profile-keys.json")
TYPES = {"string": str, "integer": int, "boolean": bool, "array": list, "dictionary": dict}
MAIL = "com.apple.mail.managed"


def load_keys():
    with open(KEYS_PATH) as f:
        return json.load(f)


def fact_problems(d, facts, where):
    """Required keys missing, values of the wrong type or outside the allowed ones."""
    out = []
    for key, fact in facts.items():
        if key not in d:
            if fact["presence"] == "required":
                out.append(f"{where}: {key} missing")
            continue
        value, want = d[key], TYPES[fact["type"]]
        # plistlib reads <true/> as a bool, which is also an int in Python.
        if not isinstance(value, want) or (want is int and isinstance(value, bool)):
            out.append(f"{where}: {key} must be {fact['type']}, got {value!r}")
        elif "allowed" in fact and value not in fact["allowed"]:
            out.append(f"{where}: {key} {value!r} not one of {fact['allowed']}")
    return out


def problems(profile, email, keys):
    """Every fault of one profile rendered for email."""
    out = fact_problems(profile, keys["top_level"], "profile")
    content = profile.get("PayloadContent")
    if not isinstance(content, list):
        return out
    for i, payload in enumerate(content):
        if not isinstance(payload, dict):
            out.append(f"PayloadContent[{i}] is not a dictionary")
            continue
        out += fact_problems(payload, keys["every_payload"], f"payload {i}")
        if payload.get("PayloadType") == MAIL:
            out += fact_problems(payload, keys[MAIL], f"payload {i}")
    for i, (_, value) in enumerate(identity(profile)):
        try:
            uuid.UUID(value)
        except (TypeError, ValueError, AttributeError):
            out.append(f"PayloadUUID {value!r} of {'profile' if i == 0 else 'a payload'} is no UUID")
    identifiers = [i for i, _ in identity(profile)]
    uuids = [u for _, u in identity(profile)]
    if len(set(identifiers)) != len(identifiers):
        out.append(f"PayloadIdentifier repeated within the profile: {identifiers}")
    if len(set(uuids)) != len(uuids):
        out.append(f"PayloadUUID repeated within the profile: {uuids}")

    mail = [p for p in content if isinstance(p, dict) and p.get("PayloadType") == MAIL]
    if len(mail) != 1:
        return out + [f"exactly one {MAIL} payload expected, got {len(mail)}"]
    m = mail[0]
    # What the shipped template promises for the address it was rendered with.
    expect = {"EmailAccountType": "EmailTypeIMAP", "EmailAddress": email,
              "IncomingMailServerPortNumber": 993, "OutgoingMailServerPortNumber": 465,
              "IncomingMailServerUseSSL": True, "OutgoingMailServerUseSSL": True,
              "IncomingMailServerAuthentication": "EmailAuthPassword",
              "OutgoingMailServerAuthentication": "EmailAuthPassword",
              "IncomingMailServerUsername": email, "OutgoingMailServerUsername": email}
    for key, want in expect.items():
        if m.get(key) != want or type(m.get(key)) is not type(want):
            out.append(f"{key} must be {want!r}, got {m.get(key)!r}")
    return out


def identity(profile):
    """(PayloadIdentifier, PayloadUUID) of the profile and of each payload, in order."""
    pairs = [(profile.get("PayloadIdentifier"), profile.get("PayloadUUID"))]
    for payload in profile.get("PayloadContent") or []:
        if isinstance(payload, dict):
            pairs.append((payload.get("PayloadIdentifier"), payload.get("PayloadUUID")))
    return pairs


def identity_problems(profiles):
    """profiles: (email, profile) pairs. The same address, the same identity; others share none."""
    out = []
    for i, (email_a, a) in enumerate(profiles):
        for email_b, b in profiles[i + 1:]:
            ids_a, ids_b = identity(a), identity(b)
            if email_a == email_b:
                if ids_a != ids_b:
                    out.append(f"{email_a!r} asked twice got different identities")
                continue
            shared = {v for pair in ids_a for v in pair} & {v for pair in ids_b for v in pair}
            if shared:
                out.append(f"{email_a!r} and {email_b!r} share {sorted(shared)}")
    return out


def main(args):
    if not args or len(args) % 2:
        sys.exit(__doc__.splitlines()[0])
    keys = load_keys()
    profiles, faults = [], []
    for path, email in zip(args[::2], args[1::2]):
        with open(path, "rb") as f:
            profile = plistlib.load(f)
        faults += [f"{path}: {p}" for p in problems(profile, email, keys)]
        profiles.append((email, profile))
    faults += identity_problems(profiles)
    if faults:
        sys.exit("\n".join(faults))


if __name__ == "__main__":
    main(sys.argv[1:])
