#!/usr/bin/env python3
"""Stands in for the local syslog daemon: records every datagram sent to a socket, byte for byte.

Each datagram becomes one JSON line {"time": seconds, "data": base64 of the exact bytes} appended to
the output file, so record boundaries and every byte (line feeds, NULs, bad UTF-8) survive.

    syslog_sink.py start --socket /dev/log --out /tmp/x/syslog.jsonl --pidfile /tmp/x/syslog.pid
    syslog_sink.py stop --socket /dev/log --pidfile /tmp/x/syslog.pid
"""

import argparse
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time

# Bigger than any datagram the kernel lets a local sender write with default buffers.
MAX_DATAGRAM = 4 * 1024 * 1024


def serve(socket_path, out_path, pidfile):
    """Binds the socket and appends one JSON line per datagram until killed."""
    if os.path.lexists(socket_path):
        os.unlink(socket_path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, MAX_DATAGRAM)
    sock.bind(socket_path)
    os.chmod(socket_path, 0o666)
    out = os.open(out_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    with open(pidfile + ".tmp", "w") as f:
        f.write(f"{os.getpid()}\n")
    os.rename(pidfile + ".tmp", pidfile)
    buf = bytearray(MAX_DATAGRAM)
    while True:
        # MSG_TRUNC makes recv report the datagram's real length even when it did not fit.
        n = sock.recv_into(buf, len(buf), socket.MSG_TRUNC)
        entry = {"time": time.time(), "data": base64.b64encode(bytes(buf[: min(n, len(buf))])).decode()}
        if n > len(buf):
            entry["truncated_from"] = n
        # One write per line on an O_APPEND descriptor: readers never see half a line for long.
        os.write(out, (json.dumps(entry) + "\n").encode())


def start(socket_path, out_path, pidfile, timeout=5.0):
    """Runs serve() in a detached child and returns once the socket accepts datagrams."""
    if os.path.exists(pidfile):
        os.unlink(pidfile)
    proc = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "serve", "--socket", socket_path,
         "--out", out_path, "--pidfile", pidfile],
        stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + timeout
    while not os.path.exists(pidfile):
        if proc.poll() is not None:
            raise RuntimeError(f"syslog listener exited with status {proc.returncode}")
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("syslog listener did not bind in time")
        time.sleep(0.01)
    return proc.pid


def stop(socket_path, pidfile, timeout=5.0):
    """Kills the listener and removes its socket, so that nothing accepts at that path."""
    try:
        with open(pidfile) as f:
            pid = int(f.read())
    except FileNotFoundError:
        pid = None
    if pid is not None:
        try:
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                os.kill(pid, 0)
                # Reap it if it is our child; otherwise pid 1 does.
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
                if _is_gone(pid):
                    break
                time.sleep(0.01)
        except ProcessLookupError:
            pass
        os.unlink(pidfile)
    if os.path.lexists(socket_path):
        os.unlink(socket_path)


def _is_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].startswith("Z")
    except FileNotFoundError:
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["serve", "start", "stop"])
    parser.add_argument("--socket", default="/dev/log")
    parser.add_argument("--out")
    parser.add_argument("--pidfile", required=True)
    args = parser.parse_args()
    if args.command == "stop":
        stop(args.socket, args.pidfile)
        return
    if not args.out:
        parser.error("--out is required")
    if args.command == "serve":
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        serve(args.socket, args.out, args.pidfile)
    else:
        start(args.socket, args.out, args.pidfile)


if __name__ == "__main__":
    main()
