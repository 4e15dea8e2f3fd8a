#!/usr/bin/env python3
"""A tiny UDP DNS server for what NSD will not do: answers in exact letter case, SERVFAIL, REFUSED,
silence. Also the DNS wire helpers (query building, reply parsing) the harness uses elsewhere.

    stub = StubDns({"names": {"a.example.": {"MX": [[10, "MX1.Mx.Quenmark.NET."]]}}}, "127.0.0.2")
    stub.start(); ...; stub.stop()      # or: stub_dns.py start --config c.json --listen 127.0.0.1
                                        #     [--log FILE: each query as "name type", a line each]

Configuration (a dict, or a JSON file for the command line):
    {"names": {OWNER: {"MX": [[pref, "exchange."], ...], "A": ["192.0.2.1"], "AAAA": ["2001:db8::1"],
                       "CNAME": "target.", "TXT": ["text"], "rcode": "SERVFAIL"|"REFUSED"|"NXDOMAIN"|"DROP",
                       "delay": seconds}},
     "default": "NXDOMAIN"|"REFUSED"|"SERVFAIL"|"DROP"}
Owners match the question without regard to case; the question is echoed exactly as received and
record data is written exactly as configured. A name that exists without the asked type answers
NOERROR with no records. "DROP" sends nothing. "delay" holds that name's answers back for so many
seconds, while other questions are answered at once. Every query is recorded in `queries` as (name, type).
"""

import argparse
import ipaddress
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "MX": 15, "TXT": 16, "AAAA": 28}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
RCODES = {"NOERROR": 0, "SERVFAIL": 2, "NXDOMAIN": 3, "REFUSED": 5}


def encode_name(name):
    """Wire form of a dotted name, letter case kept; "." is the root."""
    out = bytearray()
    for label in name.rstrip(".").split(".") if name not in ("", ".") else []:
        raw = label.encode()
        if not 0 < len(raw) < 64:
            raise ValueError(f"bad label in {name!r}")
        out += bytes([len(raw)]) + raw
    return bytes(out + b"\0")


def decode_name(msg, pos):
    """Reads a possibly compressed name at pos; returns (dotted name with final dot, next pos)."""
    labels, end, seen = [], None, 0
    while True:
        length = msg[pos]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = pos + 2
            pos = ((length & 0x3F) << 8) | msg[pos + 1]
            seen += 1
            if seen > 64:
                raise ValueError("compression loop")
            continue
        pos += 1
        if length == 0:
            break
        labels.append(msg[pos:pos + length].decode("latin-1"))
        pos += length
    return ".".join(labels) + ".", end if end is not None else pos


def build_query(name, qtype="MX", qid=0x1234, rd=True):
    """A query message for name and type."""
    header = struct.pack("!HHHHHH", qid, 0x0100 if rd else 0, 1, 0, 0, 0)
    return header + encode_name(name) + struct.pack("!HH", TYPES[qtype], 1)


def parse_reply(msg):
    """Header fields and answer records of a reply: {"id", "rcode", "aa", "tc", "answers": [...]}."""
    qid, flags, qd, an, _ns, _ar = struct.unpack("!HHHHHH", msg[:12])
    pos = 12
    for _ in range(qd):
        _, pos = decode_name(msg, pos)
        pos += 4
    answers = []
    for _ in range(an):
        owner, pos = decode_name(msg, pos)
        rtype, _cls, ttl, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        rdata = msg[pos:pos + rdlen]
        record = {"name": owner, "type": TYPE_NAMES.get(rtype, rtype), "ttl": ttl}
        if rtype == TYPES["MX"]:
            record["preference"] = struct.unpack("!H", rdata[:2])[0]
            record["exchange"] = decode_name(msg, pos + 2)[0]
        elif rtype == TYPES["A"] or rtype == TYPES["AAAA"]:
            record["address"] = str(ipaddress.ip_address(rdata))
        elif rtype == TYPES["CNAME"]:
            record["target"] = decode_name(msg, pos)[0]
        else:
            record["rdata"] = rdata
        answers.append(record)
        pos += rdlen
    return {"id": qid, "rcode": flags & 0xF, "aa": bool(flags & 0x0400), "tc": bool(flags & 0x0200),
            "answers": answers}


def query(name, qtype="MX", server=("127.0.0.1", 53), timeout=1.0):
    """Asks server once over UDP; returns parse_reply() of the answer, or None when none came."""
    family = socket.AF_INET6 if ":" in server[0] else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(build_query(name, qtype), server)
        try:
            return parse_reply(s.recv(65535))
        except (socket.timeout, ConnectionRefusedError):
            return None


def _rdata(rtype, value):
    if rtype == "MX":
        return struct.pack("!H", int(value[0])) + encode_name(value[1])
    if rtype == "A":
        return ipaddress.IPv4Address(value).packed
    if rtype == "AAAA":
        return ipaddress.IPv6Address(value).packed
    if rtype == "CNAME":
        return encode_name(value)
    if rtype == "TXT":
        raw = value.encode()
        return bytes([len(raw)]) + raw
    raise ValueError(f"unsupported type {rtype}")


def answer(config, msg):
    """The reply bytes for one query message, or None to stay silent."""
    if len(msg) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    if qd != 1 or flags & 0x8000:
        return None
    qname_end = msg.index(b"\0", 12) + 1  # queries are never compressed
    question = msg[12:qname_end + 4]
    name, _ = decode_name(msg, 12)
    qtype = struct.unpack("!H", msg[qname_end:qname_end + 2])[0]
    names = {k.lower().rstrip(".") + ".": v for k, v in config.get("names", {}).items()}
    entry = names.get(name.lower())
    rcode_name = (entry or {}).get("rcode") or ("NOERROR" if entry is not None
                                                 else config.get("default", "NXDOMAIN"))
    if rcode_name == "DROP":
        return None
    records = []
    if entry is not None and rcode_name == "NOERROR":
        wanted = [TYPE_NAMES.get(qtype)]
        if "CNAME" in entry and qtype != TYPES["CNAME"]:
            wanted = ["CNAME"]
        for rtype in wanted:
            values = entry.get(rtype, [])
            for value in [values] if rtype == "CNAME" else values:
                # Owner 0xC00C points at the question: the name exactly as the client wrote it.
                rdata = _rdata(rtype, value)
                records.append(struct.pack("!HHHIH", 0xC00C, TYPES[rtype], 1, 300, len(rdata)) + rdata)
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | RCODES[rcode_name]
    header = struct.pack("!HHHHHH", qid, reply_flags, 1, len(records), 0, 0)
    return header + question + b"".join(records)


class StubDns:
    """The stub server on a thread of this process."""

    def __init__(self, config, address="127.0.0.1", port=53):
        self.config = config
        self.queries = []
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.stopping = False

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        # close() alone leaves the port bound while the serving thread sits in recvfrom (the call
        # holds the socket), so a later server on the same port fails to bind. shutdown() wakes
        # it: on an unconnected UDP socket it reports ENOTCONN but still ends the wait.
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self.thread.ident is not None:
            self.thread.join(5)
        self.sock.close()

    def _serve(self):
        while True:
            try:
                msg, peer = self.sock.recvfrom(65535)
            except OSError:
                return
            if self.stopping:
                return
            try:
                name, _ = decode_name(msg, 12)
                qtype = struct.unpack("!H", msg[msg.index(b"\0", 12) + 1:][:2])[0]
                self.queries.append((name, TYPE_NAMES.get(qtype, qtype)))
                reply = answer(self.config, msg)
            except (ValueError, IndexError, struct.error):
                continue
            if reply is None:
                continue
            delay = self._delay(name)
            if delay:
                threading.Timer(delay, self._send, (reply, peer)).start()
            elif not self._send(reply, peer):
                return

    def _delay(self, name):
        names = {k.lower().rstrip(".") + ".": v for k, v in self.config.get("names", {}).items()}
        return (names.get(name.lower()) or {}).get("delay", 0)

    def _send(self, reply, peer):
        try:
            self.sock.sendto(reply, peer)
            return True
        except OSError:
            return False


class _LoggedQueries(list):
    """The query record of a server run from the command line: also a file, one "name type" a line."""

    def __init__(self, path):
        super().__init__()
        self.file = open(path, "a", buffering=1, encoding="utf-8")

    def append(self, item):
        super().append(item)
        self.file.write(f"{item[0]} {item[1]}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["serve", "start"])
    parser.add_argument("--config", required=True, help="JSON configuration file")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--pidfile")
    parser.add_argument("--log", help="append each query's name and type to this file, a line each")
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    if args.command == "start":
        if not args.pidfile:
            parser.error("start needs --pidfile")
        if os.path.exists(args.pidfile):
            os.unlink(args.pidfile)
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve"] + sys.argv[2:],
                                stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 5
        while not os.path.exists(args.pidfile):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("stub DNS server did not start")
            time.sleep(0.01)
        return
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    stub = StubDns(config, args.listen, args.port)
    if args.log:
        stub.queries = _LoggedQueries(args.log)
    if args.pidfile:
        with open(args.pidfile + ".tmp", "w") as f:
            f.write(f"{os.getpid()}\n")
        os.rename(args.pidfile + ".tmp", args.pidfile)
    stub._serve()

if __name__ == "__main__":
    main()
