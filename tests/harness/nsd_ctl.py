#!/usr/bin/env python3
"""Runs NSD on 127.0.0.1:53 from a folder of its own (config, zones, pidfile, log; no chroot, no
database), so a sandboxed test can serve the zones it wants and swap them between cases.

    nsd_ctl.py --dir /tmp/x/nsd start hosted.example=hosted.zone other.example=other.zone
    start("/tmp/x/nsd", {"hosted.example": "$TTL 300\\n@ SOA ns. h. 1 1 1 1 1\\n@ MX 10 mx1.x.\\n"})
"""

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stub_dns  # noqa: E402  (the wire helpers)

CONFIG = """server:
    ip-address: {address}
    port: {port}
    username: ""
    chroot: ""
    zonesdir: "{dir}"
    database: ""
    zonelistfile: "{dir}/zone.list"
    xfrdfile: "{dir}/xfrd.state"
    xfrdir: "{dir}/xfr"
    pidfile: "{dir}/nsd.pid"
    logfile: "{dir}/nsd.log"
    server-count: 1
    verbosity: 1
    hide-version: yes
    zonefiles-check: no
    rrl-ratelimit: 0
    rrl-whitelist-ratelimit: 0
remote-control:
    control-enable: no
"""

ZONE = """zone:
    name: "{name}"
    zonefile: "{file}"
"""


def start(workdir, zones, address="127.0.0.1", port=53, timeout=10.0):
    """(Re)starts NSD serving zones ({origin: zone text}); returns once every zone answers."""
    stop(workdir)
    os.makedirs(os.path.join(workdir, "xfr"), exist_ok=True)
    config = CONFIG.format(address=address, port=port, dir=workdir)
    for origin, text in zones.items():
        name = origin.rstrip(".")
        path = os.path.join(workdir, f"{name}.zone")
        with open(path, "w") as f:
            f.write(text if text.endswith("\n") else text + "\n")
        config += ZONE.format(name=name, file=path)
    conf_path = os.path.join(workdir, "nsd.conf")
    with open(conf_path, "w") as f:
        f.write(config)
    log = open(os.path.join(workdir, "nsd.out"), "ab")
    proc = subprocess.Popen(["nsd", "-d", "-c", conf_path], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=log, start_new_session=True)
    with open(os.path.join(workdir, "nsd.child"), "w") as f:
        f.write(f"{proc.pid}\n")
    names = [o.rstrip(".") + "." for o in zones] or ["."]
    deadline = time.monotonic() + timeout
    pending = list(names)
    while pending:
        if proc.poll() is not None:
            raise RuntimeError(f"nsd exited with status {proc.returncode}: {_tail(workdir)}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"nsd did not answer for {pending}: {_tail(workdir)}")
        reply = stub_dns.query(pending[0], "SOA", (address, port), 0.2)
        # With zones, wait until the zone itself is loaded (an authoritative answer); without, any reply.
        if reply is not None and (not zones or (reply["aa"] and reply["rcode"] == 0)):
            pending.pop(0)
        else:
            time.sleep(0.02)
    return proc.pid


def stop(workdir, timeout=5.0):
    """Stops the NSD started from workdir, if any, and waits until it is gone."""
    path = os.path.join(workdir, "nsd.child")
    try:
        with open(path) as f:
            pid = int(f.read())
    except FileNotFoundError:
        return
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
            except ChildProcessError:
                # Not our child (started by another process): poll until it is gone or a zombie.
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        if f.read().split(") ")[-1].startswith("Z"):
                            break
                except FileNotFoundError:
                    break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.unlink(path)


def _tail(workdir):
    text = ""
    for name in ("nsd.out", "nsd.log"):
        try:
            with open(os.path.join(workdir, name), errors="replace") as f:
                text += f.read()[-2000:]
        except FileNotFoundError:
            pass
    return text.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="NSD's own folder (made if missing)")
    parser.add_argument("command", choices=["start", "stop"])
    parser.add_argument("zones", nargs="*", metavar="ORIGIN=FILE")
    args = parser.parse_args()
    if args.command == "stop":
        stop(args.dir)
        return
    zones = {}
    for spec in args.zones:
        origin, sep, path = spec.partition("=")
        if not sep or not origin or not path:
            parser.error(f"zone {spec!r} is not ORIGIN=FILE")
        with open(path) as f:
            zones[origin] = f.read()
    start(args.dir, zones)


if __name__ == "__main__":
    main()
