#!/usr/bin/env python3
"""Holds many HTTP/1.1 keep-alive connections open against a loopback server.

    conns.py hold 10000 --path '/config-v1.1.xml?emailaddress=a%40bench.example'
    conns.py hang 1000 --path '/config-v1.1.xml?emailaddress=a%40hang.example'
    conns.py load 3000 --conns 8 --path '/autodiscover/autodiscover.xml' --body-file req.xml

hold: opens the connections, sends one request on each, reads each reply whole, then keeps them
      open and idle; prints "ready <open> <replies>" and waits for a line (or end of file) on
      standard input before it closes them.
hang: opens the connections and keeps one request outstanding on each at all times (a new one as
      soon as the reply is in); prints "ready <open>" once every first request is sent, and on
      SIGTERM or a line on standard input prints "replies <n>" and exits.
load: sends exactly <count> requests over --conns keep-alive connections, one outstanding on
      each, and exits once every reply is in; prints "replies <n> bad <non-200 replies>". With
      --body-file the requests are POSTs of that file. Meant for counting what a known number of
      requests costs the server, so nothing else is sent.
"""

import argparse
import errno
import selectors
import signal
import socket
import sys
import time


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.sent = False


def reply_end(buf):
    """The length of the first complete reply in buf (Content-Length framing), or 0."""
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return 0
    length = 0
    for line in bytes(buf[:head_end]).split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    total = head_end + 4 + length
    return total if len(buf) >= total else 0


def open_all(count, host, port, sel):
    conns = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        err = sock.connect_ex((host, port))
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, f"connect: {errno.errorcode.get(err, err)}")
        conn = Conn(sock)
        sel.register(sock, selectors.EVENT_WRITE, conn)
        conns.append(conn)
    return conns


def make_request(args):
    if not args.body_file:
        return (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
                "User-Agent: bench-conns\r\n\r\n").encode()
    with open(args.body_file, "rb") as f:
        body = f.read()
    return (f"POST {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
            f"User-Agent: bench-conns\r\nContent-Type: text/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def load(args):
    request = make_request(args)
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(min(args.conns, args.count)):
        sock = socket.create_connection((args.host, args.port))
        sock.setblocking(False)
        conn = Conn(sock)
        sel.register(sock, selectors.EVENT_READ, conn)
        conns.append(conn)
    sent = replies = bad = 0
    for conn in conns:
        conn.sock.sendall(request)
        sent += 1
    while replies < args.count:
        events = sel.select(timeout=30)
        if not events:
            raise SystemExit(f"no reply for 30 s after {replies} replies")
        for key, _ in events:
            conn = key.data
            data = conn.sock.recv(65536)
            if not data:
                raise SystemExit(f"connection closed after {replies} replies")
            conn.buf += data
            while (end := reply_end(conn.buf)) > 0:
                if not conn.buf.startswith(b"HTTP/1.1 200 "):
                    bad += 1
                del conn.buf[:end]
                replies += 1
                if sent < args.count:
                    conn.sock.sendall(request)
                    sent += 1
    print(f"replies {replies} bad {bad}", flush=True)
    for conn in conns:
        conn.sock.close()


def run(args):
    if args.mode == "load":
        load(args)
        return
    request = make_request(args)
    sel = selectors.DefaultSelector()
    conns = open_all(args.count, args.host, args.port, sel)
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    replies = 0
    sent_first = 0
    ready = False
    closed = 0
    while not stop:
        if not ready:
            done = (replies + closed >= args.count if args.mode == "hold"
                    else sent_first + closed >= args.count)
            if done:
                print(f"ready {args.count - closed} {replies}", flush=True)
                ready = True
        for key, events in sel.select(timeout=0.5):
            conn = key.data
            if conn is None:
                if not sys.stdin.readline() or ready:
                    stop.append(1)
                continue
            if events & selectors.EVENT_WRITE:
                # Connected (or failed): send the request, then wait for its reply.
                if conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    sel.unregister(conn.sock)
                    conn.sock.close()
                    closed += 1
                    continue
                conn.sock.send(request)
                sent_first += 1
                sel.modify(conn.sock, selectors.EVENT_READ, conn)
                continue
            try:
                data = conn.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn.sock)
                conn.sock.close()
                closed += 1
                continue
            conn.buf += data
            while (end := reply_end(conn.buf)) > 0:
                del conn.buf[:end]
                replies += 1
                if args.mode == "hang":
                    conn.sock.send(request)
    if args.mode == "hang":
        print(f"replies {replies} closed {closed}", flush=True)
    for conn in conns:
        conn.sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["hold", "hang", "load"])
    parser.add_argument("count", type=int)
    parser.add_argument("--path", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--conns", type=int, default=8, help="connections for load")
    parser.add_argument("--body-file", help="POST this file's bytes (load only)")
    run(parser.parse_args())


if __name__ == "__main__":
    main()
