#!/usr/bin/env python3
"""/tls-ask under a flood of random names: the lookups in flight stay within their bound.

Run inside the sandbox with a name server that never answers, so that every lookup waits for the
resolver's time-out (the worst case for lookups held at once):

    echo '{"default": "DROP"}' > build/drop.json
    sudo tests/harness/sandbox --stub build/drop.json -- \\
        python3 bench/tls_ask_flood.py build/bench-release/service/tolvane [SECONDS] [CLIENTS]

Prints the answers by status, the requests per second, and the most lookups in flight, as sampled
on /metrics every 50 ms and as the service counted them itself.
"""

import http.client
import os
import random
import string
import subprocess
import sys
import threading
import time

BIN = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 64
OPS = ("127.0.0.1", 9090)


def metric(name):
    conn = http.client.HTTPConnection(*OPS, timeout=5)
    conn.request("GET", "/metrics")
    for line in conn.getresponse().read().decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def main():
    templates = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "templates")
    proc = subprocess.Popen([BIN, "-template_dir", templates, "-ops_listen", "%s:%d" % OPS],
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                metric("tolvane_tls_ask_lookups")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        stop = threading.Event()
        lock = threading.Lock()
        statuses = {}
        sampled = []

        def client():
            conn = http.client.HTTPConnection(*OPS, timeout=30)
            while not stop.is_set():
                name = "".join(random.choices(string.ascii_lowercase, k=12))
                try:
                    conn.request("GET", f"/tls-ask?domain=autoconfig.{name}.example")
                    reply = conn.getresponse()
                    reply.read()
                    status = reply.status
                except (OSError, http.client.HTTPException):
                    status = "error"
                    conn.close()
                    conn = http.client.HTTPConnection(*OPS, timeout=30)
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1

        def sampler():
            while not stop.is_set():
                sampled.append(metric("tolvane_tls_ask_lookups"))
                time.sleep(0.05)

        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        threads.append(threading.Thread(target=sampler))
        began = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        stop.set()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - began
        total = sum(statuses.values())
        print(f"/tls-ask flood: {CLIENTS} clients, {elapsed:.1f} s, random names, a name server "
              f"that never answers")
        print(f"  {total} answers ({total / elapsed:.0f}/s): " +
              ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items(), key=str)))
        print(f"  lookups in flight: at most {max(sampled):.0f} in {len(sampled)} samples; "
              f"the service's own count of the most at once: "
              f"{metric('tolvane_tls_ask_lookups_most'):.0f} (bound 16)")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
