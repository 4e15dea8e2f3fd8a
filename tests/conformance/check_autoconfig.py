"""Checks what the schema cannot: python3 check_autoconfig.py <file> <email> <domain>."""
import re
import sys
import xml.etree.ElementTree as ET

path, email, domain = sys.argv[1:4]
root = ET.parse(path).getroot()


def check(condition, what):
    if not condition:
        sys.exit(f"{path}: {what}")


with open(path, "rb") as f:
    check(f.read().startswith(b'<?xml version="1.0" encoding="UTF-8"?>'), "must open with the XML declaration")
provider = root.find("emailProvider")
check(provider is not None, "emailProvider missing")
check(provider.get("id") == domain, f"emailProvider id {provider.get('id')!r} != {domain!r}")
check(re.fullmatch(r"(?=.{1,253}$)([A-Za-z0-9-]{1,63}\.)+[A-Za-z0-9-]{1,63}", domain), "id must be a host name")
servers = provider.findall("incomingServer") + provider.findall("outgoingServer")
check(servers, "no servers")
kinds = set()
for s in servers:
    socket = s.findtext("socketType")
    check(socket in ("SSL", "STARTTLS"), f"socketType {socket!r} is neither SSL nor STARTTLS")
    check(s.findtext("username") == email, f"username {s.findtext('username')!r} != {email!r}")
    check(s.findtext("hostname"), "hostname missing")
    kinds.add((s.get("type"), int(s.findtext("port")), socket))
want = {("imap", 993, "SSL"), ("pop3", 995, "SSL"), ("smtp", 465, "SSL"), ("smtp", 587, "STARTTLS")}
check(kinds == want, f"servers {sorted(kinds)} != {sorted(want)}")
