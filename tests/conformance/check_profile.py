"""Checks a rendered configuration profile: python3 check_profile.py <file> <email> <domain>."""
import plistlib
import sys
import uuid

path, email, domain = sys.argv[1:4]
with open(path, "rb") as f:
    profile = plistlib.load(f)


def check(condition, what):
    if not condition:
        sys.exit(f"{path}: {what}")


def text(d, key):
    value = d.get(key)
    check(isinstance(value, str) and value, f"{key} must be a non-empty string, got {value!r}")
    return value


def version_one(d):
    value = d.get("PayloadVersion")
    check(type(value) is int and value == 1, f"PayloadVersion must be the integer 1, got {value!r}")


check(profile.get("PayloadType") == "Configuration", "top PayloadType must be Configuration")
version_one(profile)
for key in ("PayloadIdentifier", "PayloadDisplayName"):
    text(profile, key)
uuids = [uuid.UUID(text(profile, "PayloadUUID"))]

content = profile.get("PayloadContent")
check(isinstance(content, list), "PayloadContent must be an array")
mail = [p for p in content if p.get("PayloadType") == "com.apple.mail.managed"]
check(len(mail) == 1, "exactly one com.apple.mail.managed payload expected")
m = mail[0]
version_one(m)
text(m, "PayloadIdentifier")
check(m["PayloadIdentifier"] != profile["PayloadIdentifier"], "payload identifiers must differ")
uuids.append(uuid.UUID(text(m, "PayloadUUID")))
check(uuids[0] != uuids[1], "payload UUIDs must differ")
check(domain in profile["PayloadIdentifier"], "profile identifier should name the domain")

check(m.get("EmailAccountType") == "EmailTypeIMAP", "EmailAccountType must be EmailTypeIMAP")
check(m.get("EmailAddress") == email, f"EmailAddress {m.get('EmailAddress')!r} != {email!r}")
for side, port in (("Incoming", 993), ("Outgoing", 465)):
    text(m, f"{side}MailServerHostName")
    value = m.get(f"{side}MailServerPortNumber")
    check(type(value) is int and value == port, f"{side}MailServerPortNumber must be {port}")
    check(m.get(f"{side}MailServerUseSSL") is True, f"{side}MailServerUseSSL must be true")
    check(m.get(f"{side}MailServerAuthentication") == "EmailAuthPassword",
          f"{side}MailServerAuthentication must be EmailAuthPassword")
    check(m.get(f"{side}MailServerUsername") == email, f"{side}MailServerUsername must be {email!r}")
