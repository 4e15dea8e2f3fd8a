"""End-to-end abuse tests: clients that send without end (chunk extensions, trailers, heads of
tiny fields), that never read their replies, that hold idle connections against a small
descriptor limit, and HEAD requests answered with errors. Each attack runs against the real
binary over loopback while the test watches the process's resident memory (generous bounds, not
timings), asks a fresh request to be answered during the attack, and checks afterwards that the
process is alive, serving, and logged the attacking request.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane \
        python3 -m unittest -v tests/e2e/test_abuse.py
"""

import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    sanitized,
    BIN, HEAD_LIMIT, PORT, REPO, SCRATCH, Connection, Service, ServiceTest, build_request, make_template_dir,
    port_open, syslog_mark, syslog_records, zone)

MIB = 1024 * 1024
HOSTED = "hosted.example"
HOSTED_MX = "mx1.mx.quenmark.net."

# The sanitizer's shadow memory and quarantine make every figure larger.
MEMORY_SLACK = 3.0 if sanitized() else 1.0
TIME_SLACK = 3.0 if sanitized() else 1.0


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def send_for(sock, first, filler, seconds, stop):
    """Sends first, then filler over and over for `seconds` or until the service closes."""
    sock.settimeout(2.0)
    try:
        sock.sendall(first)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not stop.is_set():
            sock.sendall(filler)
    except OSError:
        pass  # closed by the service: what a bound does


def read_all(sock, timeout=10.0):
    sock.settimeout(timeout)
    out = bytearray()
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            out += data
    except OSError:
        pass
    return bytes(out)


def chunked_head(target="/"):
    return build_request(target, headers=[("Transfer-Encoding", "chunked")])


class Attack:
    """One abuse case: `run(test, service, stop)` attacks on its own thread; memory may grow by
    at most `mib` while it runs; `logged` is the text the attacking request's log line ends with
    (None when none is expected)."""

    def __init__(self, name, run, mib, logged):
        self.name, self.run, self.mib, self.logged = name, run, mib, logged


def endless_chunk_extension(test, service, stop):
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        send_for(s, chunked_head() + b"1;", b"e" * 65536, 3, stop)
        reply = read_all(s, 2)
    test.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply[:200])


def endless_trailer(test, service, stop):
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        send_for(s, chunked_head() + b"0\r\n", b"X-Trailer: t\r\n" * 4096, 3, stop)
        reply = read_all(s, 2)
    test.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply[:200])


def tiny_field_heads(test, service, stop):
    """20 heads of about 1 MiB of "a:" fields, held open at once, then finished."""
    fields = b"a:\r\n" * ((HEAD_LIMIT - 200) // 4)
    socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(20)]
    try:
        for s in socks:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost:8080\r\n" + fields)
        time.sleep(1.0)  # held: memory is sampled meanwhile
        for s in socks:
            s.sendall(b"Connection: close\r\n\r\n")
        for s in socks:
            test.assertTrue(read_all(s).startswith(b"HTTP/1.1 404 Not Found\r\n"))
    finally:
        for s in socks:
            s.close()


def one_big_field(test, service, stop):
    head = build_request("/", headers=[("X-Big", "b" * (HEAD_LIMIT - 100)), ("Connection", "close")])
    test.assertLessEqual(len(head), HEAD_LIMIT)
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(head)
        reply = read_all(s)
    test.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply[:200])


def unread_huge_replies(test, service, stop):
    """5 clients ask for the profile of an address of 1,000,000 apostrophes (6 MB once escaped,
    inserted 8 times) and read nothing for a while; one then reads its whole reply."""
    target = "/email.mobileconfig?email=" + "'" * 1000000 + "@" + HOSTED
    socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(5)]
    try:
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(build_request(target, headers=[("Connection", "close")]))
        time.sleep(2)
        reply = read_all(socks[0], 30)
        test.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
        test.assertIn(b"Transfer-Encoding: chunked\r\n", reply[:1000])
        test.assertGreater(len(reply), 8 * 6000000)
        test.assertTrue(reply.endswith(b"\r\n0\r\n\r\n"))
    finally:
        for s in socks:
            s.close()


ATTACKS = [
    Attack("endless chunk extension", endless_chunk_extension, 32,
           b" / 404 Invalid request, someone probing?"),
    Attack("endless trailer", endless_trailer, 32, b" / 404 Invalid request, someone probing?"),
    Attack("20 heads of 4-byte fields", tiny_field_heads, 128,
           b" / 404 Invalid request, someone probing?"),
    Attack("a big single field under the head limit", one_big_field, 32,
           b" / 404 Invalid request, someone probing?"),
    # The log line quotes the megabyte target; whether a log daemon takes it is not this test's.
    Attack("unread replies of a huge address", unread_huge_replies, 96, None),
]


class AbuseTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones({HOSTED: zone(HOSTED, f"@ IN MX 10 {HOSTED_MX}")})

    def assertServes(self, service):
        """The process is alive and answers a fresh request (within the connection's generous
        time-out: a starved server answers never, not late), whose line reaches the log."""
        self.assertIsNone(service.proc.poll(), f"tolvane ended: {service.stderr()[-2000:]!r}")
        mark = syslog_mark()
        with Connection(timeout=10 * TIME_SLACK) as conn:
            conn.send(build_request("/fresh"))
            reply = conn.read_reply()
        self.assertEqual(reply.status, 404)
        self.assertLogged(mark, b" /fresh 404 Invalid request, someone probing?")
        self.assertNotIn(b"Sanitizer", service.stderr())

    def assertLogged(self, mark, ending, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not any(ending in r for r in syslog_records()[mark:]):
            self.assertLess(time.monotonic(), deadline, f"no log line ending {ending!r}")
            time.sleep(0.02)

    def test_attacks(self):
        templates = os.path.join(REPO, "templates") + "/"
        for attack in ATTACKS:
            with self.subTest(attack.name):
                service = self.start(templates)
                self.assertServes(service)
                base = rss(service.pid)
                peak = base
                mark = syslog_mark()
                stop = threading.Event()
                failure = []

                def run():
                    try:
                        attack.run(self, service, stop)
                    except Exception as e:  # reported on the test's thread
                        failure.append(e)

                thread = threading.Thread(target=run)
                thread.start()
                probed = False
                started = time.monotonic()
                while thread.is_alive():
                    peak = max(peak, rss(service.pid))
                    if not probed and time.monotonic() - started > 1.0:
                        self.assertServes(service)
                        probed = True
                    time.sleep(0.05)
                thread.join()
                stop.set()
                if failure:
                    raise failure[0]
                grown = (peak - base) / MIB
                self.assertLessEqual(grown, attack.mib * MEMORY_SLACK,
                                     f"resident memory grew by {grown:.0f} MiB")
                if attack.logged is not None:
                    self.assertLogged(mark, attack.logged)
                self.assertServes(service)
                service.stop()

    def start_with_descriptor_limit(self, template_dir, limit):
        """Starts the service under `prlimit` with soft and hard descriptor limits of `limit` (it
        raises its soft limit to the hard one itself)."""
        fd, stderr_path = tempfile.mkstemp(prefix="stderr.", dir=SCRATCH)
        with os.fdopen(fd, "wb") as err:
            proc = subprocess.Popen(
                ["prlimit", f"--nofile={limit}:{limit}", BIN, "-template_dir", template_dir],
                cwd=SCRATCH or None, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=err)
        service = Service(proc, stderr_path)
        self.addCleanup(service.stop)
        deadline = time.monotonic() + 10
        while not port_open():
            self.assertIsNone(proc.poll(), service.stderr())
            self.assertLess(time.monotonic(), deadline, "tolvane did not listen")
            time.sleep(0.01)
        return service

    def test_idle_connections_against_a_small_descriptor_limit(self):
        if shutil.which("prlimit") is None:
            raise unittest.SkipTest("prlimit is missing")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1024:
            raise unittest.SkipTest("too few descriptors here for 400 clients")
        if soft < 1024:
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        service = self.start_with_descriptor_limit(make_template_dir({}), 256)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for n in range(400):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            if n % 2 == 0:  # half of them after one request of their own
                s.sendall(build_request("/idle"))
            idle.append(s)
        time.sleep(0.5)
        self.assertServes(service)
        # Room was made by closing the connections that waited longest.
        evicted = 0
        for s in idle[:100]:
            s.settimeout(0.01)
            try:
                while s.recv(65536):
                    pass
                evicted += 1
            except socket.timeout:
                pass
            except OSError:
                evicted += 1
        self.assertGreater(evicted, 0)

    def test_head_gets_no_body_on_error_replies(self):
        service = self.start(make_template_dir({}))
        cases = [
            (b"HEAD / HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"HEAD /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"HEAD / HTTP/1.1\r\nHost: h\r\nX: " + b"x" * HEAD_LIMIT + b"\r\n\r\n",
             b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
            (b"HEAD /config-v1.1.xml HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
             b"HTTP/1.1 404 Not Found\r\n"),
        ]
        for raw, status in cases:
            with self.subTest(raw[:30]):
                with socket.create_connection(("127.0.0.1", PORT)) as s:
                    s.sendall(raw)
                    reply = read_all(s)
                self.assertTrue(reply.startswith(status), reply)
                self.assertTrue(reply.endswith(b"\r\n\r\n"), reply)
        self.assertServes(service)


if __name__ == "__main__":
    unittest.main()
