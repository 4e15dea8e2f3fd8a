#!/usr/bin/env python3
"""The body of packaging/proxy_check.sh, run inside tests/harness/sandbox: see there.

The network: a bridge in the sandbox's namespace at 192.0.2.1 (documentation addresses, alive only
inside these namespaces), NSD on it, and one namespace per replica at 192.0.2.11 and .12, each
serving 8080 and its operations port 9090. Caddy listens on the sandbox's 443; clients connect
from 127.0.0.7 so that the log line shows whose address it names.
"""

import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "harness"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import nsd_ctl  # noqa: E402
from tolvane_e2e import scratch_path, syslog_records, write_resolv_conf, zone  # noqa: E402

BIN = sys.argv[1]
BRIDGE = "192.0.2.1"
REPLICAS = ["192.0.2.11", "192.0.2.12"]
CLIENT = "127.0.0.7"
HOSTED = "hosted.example"
REFUSED = "elsewhere.example"
ZONES = {HOSTED: zone(HOSTED, "@ IN MX 10 mx1.mx.quenmark.net."),
         REFUSED: zone(REFUSED, "@ IN MX 10 mx.other.example.")}
DRAIN_DELAY = "2s"
LOAD_SECONDS = 20.0
LOAD_THREADS = 6


def run(*args):
    subprocess.run(args, check=True)


def fail(message):
    print(f"proxy check: FAILED: {message}", flush=True)
    sys.exit(1)


def wait_for(what, ready, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            fail(f"{what} not within {timeout:.0f} s")
        time.sleep(0.05)


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def http_status(host, port, path):
    try:
        conn = http.client.HTTPConnection(host, port, timeout=2)
        conn.request("GET", path)
        return conn.getresponse().status
    except OSError:
        return None


class Replica:
    """One replica: a network namespace held by a sleeping process, and tolvane inside it."""

    def __init__(self, index, address):
        self.address = address
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        time.sleep(0.1)
        pid = str(self.holder.pid)
        host_end = f"vr{index}"
        run("ip", "link", "add", host_end, "type", "veth", "peer", "name", "eth0", "netns", pid)
        run("ip", "link", "set", host_end, "master", "br0", "up")
        for args in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", f"{address}/24", "dev", "eth0"],
                     ["ip", "link", "set", "eth0", "up"]):
            run("nsenter", "-t", pid, "-n", *args)
        self.proc = None
        self.stderr = open(scratch_path(f"replica{index}.err"), "ab")

    def start(self):
        self.proc = subprocess.Popen(
            ["nsenter", "-t", str(self.holder.pid), "-n", BIN,
             "-template_dir", os.path.join(REPO, "templates"), "-ops_listen", ":9090",
             "-drain_delay", DRAIN_DELAY, "-trusted_proxy", f"{BRIDGE}/32"],
            stderr=self.stderr)
        wait_for(f"replica {self.address} ready",
                 lambda: http_status(self.address, 9090, "/readyz") == 200)

    def stop(self):
        """SIGTERM, as a rollout sends; returns once the process has exited with status 0."""
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=30)
        if status != 0:
            fail(f"replica {self.address} exited with status {status}")

    def end(self):
        for proc in (self.proc, self.holder):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()


def start_caddy(data):
    with open(os.path.join(REPO, "deploy", "caddy", "Caddyfile")) as f:
        text = f.read()
    # The check's own CA instead of a public one, kept out of the system's trust store.
    text = text.replace("{\n\ton_demand_tls {", "{\n\tlocal_certs\n\tskip_install_trust\n"
                        "\tadmin off\n\ton_demand_tls {", 1)
    config = scratch_path("Caddyfile")
    with open(config, "w") as f:
        f.write(text)
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=data, HOME=data,
               TOLVANE_ASK=f"http://{REPLICAS[0]}:9090/tls-ask",
               TOLVANE_UPSTREAMS=" ".join(f"{a}:8080" for a in REPLICAS), TOLVANE_OPS_PORT="9090")
    log = open(scratch_path("caddy.log"), "ab")
    caddy = subprocess.Popen(["caddy", "run", "--config", config, "--adapter", "caddyfile"],
                             env=env, stdout=log, stderr=log)
    wait_for("caddy on 443", lambda: port_open("127.0.0.1", 443))
    return caddy


def curl(name, target, root):
    return subprocess.run(
        ["curl", "-sS", "--max-time", "10", "--interface", CLIENT, "--cacert", root,
         "--resolve", f"{name}:443:127.0.0.1", "-o", "/dev/null", "-w", "%{http_code}",
         f"https://{name}{target}"], capture_output=True, text=True)


def logged(text):
    return [r for r in syslog_records() if text.encode() in r]


class Load:
    """Keep-alive HTTPS clients, each request with a target of its own, counted and timed."""

    def __init__(self, context):
        self.context = context
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.sent = []
        self.failed = []
        self.longest = 0.0

    def client(self, index):
        conn = None
        n = 0
        while not self.stop.is_set():
            n += 1
            target = f"/mail/config-v1.1.xml?emailaddress=load{index}-{n}@{HOSTED}"
            began = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPSConnection(
                        f"autoconfig.{HOSTED}", 443, timeout=15, context=self.context,
                        source_address=(CLIENT, 0))
                conn.request("GET", target)
                reply = conn.getresponse()
                reply.read()
                ok = reply.status == 200
                if reply.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                ok = False
                target += f" ({e!r})"
                if conn:
                    conn.close()
                conn = None
            took = time.monotonic() - began
            with self.lock:
                self.sent.append(target)
                self.longest = max(self.longest, took)
                if not ok:
                    self.failed.append(target)


def main():
    run("ip", "link", "add", "br0", "type", "bridge")
    run("ip", "addr", "add", f"{BRIDGE}/24", "dev", "br0")
    run("ip", "link", "set", "br0", "up")
    nsd_ctl.start(scratch_path("nsd"), ZONES, address=BRIDGE)
    write_resolv_conf(nameservers=(BRIDGE,))
    run("ip", "addr", "add", f"{CLIENT}/8", "dev", "lo")
    with open(scratch_path("hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost autoconfig.{HOSTED} autoconfig.{REFUSED}\n")
    run("mount", "--bind", scratch_path("hosts"), "/etc/hosts")

    replicas = [Replica(i, a) for i, a in enumerate(REPLICAS)]
    caddy = None
    try:
        for r in replicas:
            r.start()
        data = scratch_path("caddy")
        os.makedirs(data, exist_ok=True)
        caddy = start_caddy(data)
        root = os.path.join(data, "caddy", "pki", "authorities", "local", "root.crt")
        wait_for("caddy's root certificate", lambda: os.path.exists(root))
        certs = os.path.join(data, "caddy", "certificates", "local")

        # A certificate on demand for the provider's domain, the request served, the client named.
        target = f"/mail/config-v1.1.xml?emailaddress=first@{HOSTED}"
        got = curl(f"autoconfig.{HOSTED}", target, root)
        if got.stdout != "200":
            fail(f"https://autoconfig.{HOSTED}{target}: {got.stdout} {got.stderr.strip()}")
        if not os.path.isdir(os.path.join(certs, f"autoconfig.{HOSTED}")):
            fail("no certificate stored for the accepted domain")
        print(f"proxy check: https://autoconfig.{HOSTED}{target}: 200 with a certificate issued "
              "on demand", flush=True)
        wait_for("the request's log line", lambda: logged(f"{CLIENT} GET autoconfig.{HOSTED} "
                                                          f"{target} 200"), timeout=5)
        print(f"proxy check: the log line names the client {CLIENT}", flush=True)
        refused = curl(f"autoconfig.{REFUSED}", "/mail/config-v1.1.xml", root)
        if refused.returncode == 0 or os.path.exists(os.path.join(certs, f"autoconfig.{REFUSED}")):
            fail(f"autoconfig.{REFUSED}: handshake {refused.stdout!r}, or a certificate issued")
        print(f"proxy check: autoconfig.{REFUSED}: handshake refused, no certificate issued "
              f"(curl: {refused.stderr.strip()})", flush=True)

        # The rolling restart under load.
        context = ssl.create_default_context(cafile=root)
        load = Load(context)
        threads = [threading.Thread(target=load.client, args=(i,)) for i in range(LOAD_THREADS)]
        began = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(3)
        for r in replicas:
            r.stop()
            r.start()
            # Until the proxy's next health check has seen it ready.
            time.sleep(2)
        remaining = LOAD_SECONDS - (time.monotonic() - began)
        if remaining > 0:
            time.sleep(remaining)
        load.stop.set()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - began
        time.sleep(1)
        lines = {r for r in syslog_records()}
        text = b"\n".join(lines)
        missing = [t for t in load.sent if t not in load.failed and
                   f"{CLIENT} GET autoconfig.{HOSTED} {t} 200".encode() not in text]
        print(f"proxy check: rolling restart under load ({LOAD_THREADS} clients, {elapsed:.1f} s):"
              f" {len(load.sent)} requests sent, {len(load.failed)} failed, {len(missing)} log "
              f"lines missing, longest request {load.longest * 1000:.0f} ms", flush=True)
        for t in (load.failed + missing)[:5]:
            print(f"proxy check:   {t}", flush=True)
        if load.failed or missing:
            fail("requests failed or log lines missing during the rolling restart")
        print("proxy check: passed", flush=True)
    finally:
        if caddy:
            caddy.kill()
            caddy.wait()
        for r in replicas:
            r.end()
        nsd_ctl.stop(scratch_path("nsd"))
        shutil.rmtree(scratch_path("caddy"), ignore_errors=True)


if __name__ == "__main__":
    main()
