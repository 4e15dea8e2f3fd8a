#!/usr/bin/env python3
"""Resident memory of a loopback server while clients abuse it; prints one line per figure:

    abuse.py <pid> [--domain bench.example] [--seconds 6]

    chunk-line   <KiB>   one connection sends an endless chunk-size line (extensions) for 6 s
    trailer      <KiB>   one connection sends an endless trailer block for 6 s
    unread       <KiB>   5 clients ask for the profile of a 1,000,000-byte address and read nothing
    tiny-fields  <KiB>   20 heads of ~1 MiB of 4-byte fields held open at once (figure per head)

Each figure is the largest VmRSS seen during the attack less VmRSS just before it, in KiB.
"""

import argparse
import socket
import threading
import time

PORT = 8080
HEAD_LIMIT = 1024 * 1024 + 4096


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(pid, attack):
    """Runs attack() on a thread; returns the largest VmRSS growth seen meanwhile, in KiB."""
    before = rss(pid)
    peak = before
    thread = threading.Thread(target=attack)
    thread.start()
    while thread.is_alive():
        peak = max(peak, rss(pid))
        time.sleep(0.05)
    thread.join()
    return peak - before


def endless(first, filler, seconds):
    def attack():
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.settimeout(2)
            try:
                s.sendall(first)
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    s.sendall(filler)
            except OSError:
                pass  # the server ended the connection
    return attack


def unread(domain, seconds):
    def attack():
        target = "/email.mobileconfig?email=" + "'" * 1000000 + "@" + domain
        request = (f"GET {target} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n").encode()
        socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(5)]
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(request)
        time.sleep(seconds)
        for s in socks:
            s.close()
    return attack


def tiny_fields(count, seconds):
    def attack():
        fields = b"a:\r\n" * ((HEAD_LIMIT - 200) // 4)
        socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(count)]
        for s in socks:
            s.sendall(b"GET / HTTP/1.1\r\nHost: b\r\n" + fields)
        time.sleep(seconds)
        for s in socks:
            s.close()
    return attack


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--domain", default="bench.example")
    parser.add_argument("--seconds", type=float, default=6)
    args = parser.parse_args()
    head = b"GET / HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
    figures = [
        ("chunk-line", endless(head + b"1;", b"e" * 65536, args.seconds)),
        ("trailer", endless(head + b"0\r\n", b"X-Trailer: t\r\n" * 4096, args.seconds)),
        ("unread", unread(args.domain, args.seconds)),
    ]
    for name, attack in figures:
        print(f"{name} {measure(args.pid, attack)}", flush=True)
        time.sleep(1)
    print(f"tiny-fields {measure(args.pid, tiny_fields(20, 2)) // 20}", flush=True)


if __name__ == "__main__":
    main()
