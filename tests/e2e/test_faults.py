"""End-to-end fault and abuse tests: slow and oversized request heads, malformed requests, clients
that vanish mid-request, a log daemon that goes away under load, a dead name server, a template
directory emptied while serving. Each test drives the real binary over loopback only.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane \
        python3 -m unittest -v tests/e2e/test_faults.py
"""

import heapq
import os
import re
import resource
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    sanitized,
    BIN, HEAD_LIMIT, PORT, PROBING, SEVERITY_ERR, Connection, ServiceTest, StubDns, build_request,
    make_template_dir, parse_record, request, run_together, start_syslog, stop_syslog, syslog_mark,
    syslog_records, wait_records, write_resolv_conf)

HEAD_TIMEOUT = 10.0
BODY_LIMIT = 64 * 1024
HOSTED_MX = "mx1.mx.quenmark.net."
DOCUMENT = "<?xml version=\"1.0\"?>\n<e>{{.Email}}</e>\n"

# Time limits below are stretched by this factor; sanitizer builds run two to three times slower.
SLACK = 3.0 if sanitized() else 1.0


def raise_open_file_limit(wanted):
    """Lifts this process's soft descriptor limit (the service, started later, inherits it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < wanted:
        raise unittest.SkipTest(f"cannot open {wanted} descriptors here")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def reset_close(sock):
    """Closes with a reset (SO_LINGER 0) instead of an orderly FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def timed_get(target, timeout=10.0):
    """GET target on a fresh connection; returns (reply, seconds taken)."""
    started = time.monotonic()
    with Connection(timeout=timeout) as conn:
        conn.send(build_request(target))
        reply = conn.read_reply()
    return reply, time.monotonic() - started


def server_send_queue(client_port):
    """Bytes the service still has queued toward the client on client_port (from /proc/net/tcp*),
    or None when no such connection is found."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if local_port == PORT and remote_port == client_port:
                    return int(fields[4].split(":")[0], 16)
    return None


def server_receive_buffer(client_port):
    """The kernel's receive buffer size of the service's end of the connection from client_port
    (ss's skmem "rb"), or None when no such connection is found."""
    out = subprocess.run(["ss", "-tnmH", "state", "established", f"dport = :{client_port}"],
                         capture_output=True, text=True, check=True).stdout
    match = re.search(r"\brb(\d+)", out)
    return int(match.group(1)) if match else None


class FaultTest(ServiceTest):
    """Checks shared by the fault tests."""

    def assertServes(self, service):
        """The process is alive and answers a plain request at once."""
        self.assertIsNone(service.proc.poll(),
                          f"tolvane ended; stderr: {service.stderr()[-2000:]!r}")
        mark = syslog_mark()
        reply, took = timed_get("/still-there")
        self.assertErrorReply(reply, 404, b"Not Found")
        self.assertLess(took, 1.0 * SLACK)
        self.assertNotIn(b"Sanitizer", service.stderr())
        # Waited for, so that a later mark never counts this line.
        deadline = time.monotonic() + 5
        while not any(b" /still-there 404 " in r for r in syslog_records()[mark:]):
            self.assertLess(time.monotonic(), deadline, "a plain request's log line is missing")
            time.sleep(0.01)

    def assertDescriptorsSettle(self, service, baseline, slack=8, timeout=15.0):
        """The service's open descriptors come back to baseline (plus a little) within timeout."""
        deadline = time.monotonic() + timeout * SLACK
        while True:
            count = fd_count(service.pid)
            if count <= baseline + slack:
                return
            if time.monotonic() > deadline:
                fds = f"/proc/{service.pid}/fd"
                held = sorted(os.readlink(f"{fds}/{n}") for n in os.listdir(fds))
                self.fail(f"descriptors: {count} open, {baseline} before ({slack} allowed): "
                          f"{held[:40]}")
            time.sleep(0.1)


class SlowHeadTest(FaultTest):
    CLIENTS = 2000

    def test_trickled_heads_are_cut_off_while_others_are_served(self):
        raise_open_file_limit(self.CLIENTS + 1024)
        service = self.start(make_template_dir({}))
        # Far longer than the bytes one client can send at one a second before the head limit.
        head = build_request("/slow", headers=[("X-Pad", "p" * 64)])
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(self.CLIENTS):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.setblocking(False)
            socks.append(s)

        probes, stop = [], threading.Event()

        def probe():
            while not stop.wait(0.2):
                try:
                    reply, took = timed_get("/probe", timeout=5 * SLACK)
                    probes.append((reply.status, reply.body, took))
                except OSError as e:
                    probes.append((None, repr(e).encode(), None))

        prober = threading.Thread(target=probe)
        sel = selectors.DefaultSelector()
        first_byte, closed, received = {}, {}, {}
        start = time.monotonic()
        # Clients start spread over the first second, then each sends one byte a second.
        due = [(start + i / self.CLIENTS, i, 0) for i in range(self.CLIENTS)]
        heapq.heapify(due)
        for i, s in enumerate(socks):
            sel.register(s, selectors.EVENT_READ, i)
        prober.start()
        try:
            deadline = start + 1 + HEAD_TIMEOUT + 6 * SLACK
            while len(closed) < self.CLIENTS and time.monotonic() < deadline:
                wait = min(max(due[0][0] - time.monotonic(), 0), 0.05) if due else 0.05
                for key, _ in sel.select(wait):
                    i = key.data
                    try:
                        data = socks[i].recv(4096)
                    except BlockingIOError:
                        continue
                    except ConnectionResetError:
                        data = b""  # a reset ends the connection as well as a FIN
                    if data:
                        received[i] = received.get(i, b"") + data
                        continue
                    closed[i] = time.monotonic()
                    sel.unregister(socks[i])
                now = time.monotonic()
                while due and due[0][0] <= now:
                    when, i, sent = heapq.heappop(due)
                    if i in closed:
                        continue
                    try:
                        socks[i].send(head[sent:sent + 1])
                    except (BrokenPipeError, ConnectionResetError):
                        closed[i] = time.monotonic()
                        sel.unregister(socks[i])
                        continue
                    first_byte.setdefault(i, now)
                    heapq.heappush(due, (when + 1.0, i, sent + 1))
        finally:
            stop.set()
            prober.join()
            sel.close()

        self.assertEqual(len(first_byte), self.CLIENTS)
        self.assertEqual(received, {}, "the service wrote to a client whose head never ended")
        still_open = self.CLIENTS - len(closed)
        self.assertEqual(still_open, 0, f"{still_open} slow clients still connected")
        lives = sorted(closed[i] - first_byte[i] for i in closed)
        self.assertGreaterEqual(lives[0], HEAD_TIMEOUT - 0.5, "a slow client was cut off early")
        self.assertLessEqual(lives[-1], HEAD_TIMEOUT + 4 * SLACK, "a slow client was cut off late")

        # Probes ran the whole time and each was answered promptly.
        self.assertGreater(len(probes), 20)
        for status, body, took in probes:
            self.assertEqual((status, body), (404, b"Not Found\n"))
            self.assertLess(took, 1.0 * SLACK)
        self.assertServes(service)


    def test_head_on_a_kept_connection_is_cut_off_after_the_head_limit(self):
        """The next request's head begins on a kept connection a moment after a reply, so its
        limit comes later than the last request's: the client is still cut off at the limit
        after its first byte, neither earlier nor later."""
        self.start(make_template_dir({}))
        with Connection(timeout=HEAD_TIMEOUT + 10 * SLACK) as conn:
            conn.send(build_request("/first"))
            self.assertEqual(conn.read_reply().status, 404)
            time.sleep(2)
            started = time.monotonic()
            conn.send(b"GET /second HTTP/1.1\r\nHo")
            try:
                data = conn.sock.recv(4096)
            except ConnectionResetError:
                data = b""
            life = time.monotonic() - started
        self.assertEqual(data, b"", "the service wrote to a client whose head never ended")
        self.assertGreaterEqual(life, HEAD_TIMEOUT - 0.5, "cut off early")
        self.assertLessEqual(life, HEAD_TIMEOUT + 4 * SLACK, "cut off late")


class LimitTest(FaultTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_class_service(make_template_dir({}))

    def send_and_read(self, raw):
        """Sends raw on a fresh connection (the service may stop reading early); reads one reply."""
        conn = Connection(timeout=10 * SLACK)
        self.addCleanup(conn.close)
        sender = threading.Thread(target=lambda: self._send_quietly(conn, raw))
        sender.start()
        reply = conn.read_reply()
        sender.join()
        return reply, conn

    @staticmethod
    def _send_quietly(conn, raw):
        try:
            conn.send(raw)
        except OSError:
            pass  # the service answered and closed before taking everything

    def test_head_over_the_limit_gets_431_and_close(self):
        start = b"GET /big HTTP/1.1\r\nHost: localhost:8080\r\n"
        small_fields = b"".join(b"F%d: v\r\n" % i for i in range(HEAD_LIMIT // 8 + 1))
        cases = {
            "many small fields": start + small_fields + b"\r\n",
            "one huge field": start + b"X-Big: " + b"b" * HEAD_LIMIT + b"\r\n\r\n",
            "huge request line": b"GET /" + b"t" * HEAD_LIMIT + b" HTTP/1.1\r\nHost: h\r\n\r\n",
            # The limit counts bytes, not complete fields: an unfinished head fails as well.
            "unfinished huge field": start + b"X-Big: " + b"b" * (HEAD_LIMIT + 10),
        }
        for name, raw in cases.items():
            with self.subTest(name):
                reply, conn = self.send_and_read(raw)
                self.assertEqual(reply.status, 431, reply.raw[:300])
                self.assertTrue(conn.is_closed(2 * SLACK))
        self.assertServes(self.service)

    def test_autodiscover_body_over_the_bound_gets_503_and_close(self):
        path = "/autodiscover/autodiscover.xml"

        def document(size):
            """An Autodiscover document of exactly size bytes, without an address."""
            frame = b"<Autodiscover><Request></Request><!--%s--></Autodiscover>"
            return frame % (b"c" * (size - len(frame) + 2))

        too_large = b"http: request body too large\n"
        over = document(BODY_LIMIT + 1)
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(over[i:i + 4000]), over[i:i + 4000])
                           for i in range(0, len(over), 4000)) + b"0\r\n\r\n"
        cases = {
            "declared length": build_request(path, "POST", body=over),
            "chunked": build_request(path, "POST", headers=[("Transfer-Encoding", "chunked")])
            + chunked,
            # Refused on the declared length alone: the service does not wait for the bytes.
            "huge declared length, nothing sent": build_request(
                path, "POST", headers=[("Content-Length", str(10 ** 12))]),
        }
        for name, raw in cases.items():
            with self.subTest(name):
                mark = syslog_mark()
                started = time.monotonic()
                reply, conn = self.send_and_read(raw)
                self.assertLess(time.monotonic() - started, 2 * SLACK)
                self.assertErrorReply(reply, 503, too_large)
                self.assertTrue(conn.is_closed(2 * SLACK))
                (record,) = wait_records(mark, 1)
                self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                                  f"{conn.peer_text} POST localhost:8080 {path} 503 ".encode()
                                  + too_large)
        with self.subTest("exactly at the bound"):
            body = document(BODY_LIMIT)
            mark = syslog_mark()
            reply, conn = self.send_and_read(build_request(path, "POST", body=body))
            self.assertErrorReply(reply, 404, b"404 page not found")
            records = wait_records(mark, 3)
            self.assertEqual(parse_record(records[0]).text.split(b" 100 ", 1)[1], body + b"\n")
        self.assertServes(self.service)

    def test_malformed_requests_get_400_and_close(self):
        host = b"Host: a\r\n"
        cases = {
            "separator in method": b"GE(T / HTTP/1.1\r\n" + host + b"\r\n",
            "control byte in method": b"G\x7fT / HTTP/1.1\r\n" + host + b"\r\n",
            "empty method": b" / HTTP/1.1\r\n" + host + b"\r\n",
            "lower-case version": b"GET / http/1.1\r\n" + host + b"\r\n",
            "version without minor": b"GET / HTTP/1\r\n" + host + b"\r\n",
            "version with letters": b"GET / HTTP/1.x\r\n" + host + b"\r\n",
            "space in target": b"GET /a b HTTP/1.1\r\n" + host + b"\r\n",
            "two spaces before target": b"GET  / HTTP/1.1\r\n" + host + b"\r\n",
            "tab in target": b"GET /a\tb HTTP/1.1\r\n" + host + b"\r\n",
            "bare line feeds": b"GET / HTTP/1.1\n" + b"Host: a\n\n",
            "bare carriage returns": b"GET / HTTP/1.1\rHost: a\r\r\n\r\n",
            "field without colon": b"GET / HTTP/1.1\r\n" + host + b"NoColon\r\n\r\n",
            "space before colon": b"GET / HTTP/1.1\r\nHost : a\r\n\r\n",
            "empty field name": b"GET / HTTP/1.1\r\n" + host + b": v\r\n\r\n",
            "control byte in value": b"GET / HTTP/1.1\r\n" + host + b"X-A: a\x01b\r\n\r\n",
            "letters in Content-Length": b"POST / HTTP/1.1\r\n" + host
            + b"Content-Length: abc\r\n\r\n",
            "negative Content-Length": b"POST / HTTP/1.1\r\n" + host
            + b"Content-Length: -1\r\n\r\n",
            "overflowing Content-Length": b"POST / HTTP/1.1\r\n" + host
            + b"Content-Length: 99999999999999999999999\r\n\r\n",
            "two different Content-Lengths": b"POST / HTTP/1.1\r\n" + host
            + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            "Content-Length and chunked": b"POST / HTTP/1.1\r\n" + host
            + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "chunked and Content-Length": b"POST / HTTP/1.1\r\n" + host
            + b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
            "white space before the first field": b"GET / HTTP/1.1\r\n " + host + b"\r\n",
            # Without chunked as the last coding the body's end is unknowable.
            "transfer coding other than chunked": b"POST / HTTP/1.1\r\n" + host
            + b"Transfer-Encoding: gzip\r\n\r\nabc",
            "chunked not the last coding": b"POST / HTTP/1.1\r\n" + host
            + b"Transfer-Encoding: chunked, gzip\r\n\r\nabc",
            # Folded lines (obs-fold) are refused, not joined: a proxy may read them otherwise.
            "obs-fold": b"GET / HTTP/1.1\r\n" + host + b"X-A: one\r\n two\r\n\r\n",
            "obs-fold with a tab": b"GET / HTTP/1.1\r\n" + host + b"X-A: one\r\n\ttwo\r\n\r\n",
            "obs-fold in Transfer-Encoding": b"POST / HTTP/1.1\r\n" + host
            + b"Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
        }
        mark = syslog_mark()
        for name, raw in cases.items():
            with self.subTest(name, raw=raw), Connection(timeout=5 * SLACK) as conn:
                conn.send(raw)
                reply = conn.read_reply()
                self.assertEqual(reply.status, 400, reply.raw)
                self.assertTrue(conn.is_closed(2 * SLACK))
        # None of them reached an endpoint, so none was logged; the next request is served.
        self.assertServes(self.service)
        records = wait_records(mark, 1)
        self.assertEqual(len(records), 1, records)
        self.assertIn(b" /still-there 404 " + PROBING, records[0])


class DisconnectTest(FaultTest):
    """Clients that go away while the service still works for them."""

    CLIENTS = 200
    # Well beyond what the kernel buffers toward a slow reader, within the 1 MiB template limit.
    BIG = 1000 * 1024

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        names = {"silent.example": {"rcode": "DROP"}, "hosted.example": {"MX": [[10, HOSTED_MX]]}}
        cls.dns = StubDns({"names": names}, "127.0.0.2").start()
        cls.addClassCleanup(cls.dns.stop)
        write_resolv_conf(nameservers=("127.0.0.2",), options=("timeout:2", "attempts:1"))
        big = "<?xml version=\"1.0\"?>\n<d>" + "x" * cls.BIG + "{{.Email}}</d>\n"
        cls.start_class_service(make_template_dir({"config-v1.1.xml.template": big}))

    def baseline(self):
        """Descriptor count once one request of each kind has run to its end."""
        for target in ["/config-v1.1.xml?emailaddress=a@silent.example",
                       "/config-v1.1.xml?emailaddress=a@hosted.example"]:
            reply, _ = timed_get(target, timeout=10 * SLACK)
            self.assertIn(reply.status, (200, 404))
        time.sleep(1.0)
        return fd_count(self.service.pid)

    def test_client_gone_during_dns_lookup(self):
        baseline = self.baseline()
        mark = syslog_mark()
        queries = len(self.dns.queries)
        for batch in range(0, self.CLIENTS, 50):
            conns = [Connection() for _ in range(50)]
            for conn in conns:
                conn.send(build_request("/config-v1.1.xml?emailaddress=a@silent.example"))
            # Every lookup is under way before its client leaves, half of them with a reset.
            deadline = time.monotonic() + 5 * SLACK
            while len(self.dns.queries) < queries + batch + 50 and time.monotonic() < deadline:
                time.sleep(0.01)
            for i, conn in enumerate(conns):
                if i % 2:
                    reset_close(conn.sock)
                else:
                    conn.close()
        self.assertEqual(len(self.dns.queries) - queries, self.CLIENTS)
        # Each lookup runs out, its refusal is logged although nobody reads the reply.
        records = wait_records(mark, self.CLIENTS, timeout=15 * SLACK)
        failed = [r for r in records if r.endswith(b" 404 DNS Lookup failed (MX)\n")]
        self.assertEqual(len(failed), self.CLIENTS)
        self.assertDescriptorsSettle(self.service, baseline)
        self.assertServes(self.service)

    def test_accepted_connections_have_the_bounded_receive_buffer(self):
        """Each accepted connection's kernel receive buffer is the service's bound (32 KiB,
        doubled by the kernel), not the default that grows to megabytes for a client that
        pipelines bytes faster than the service reads them."""
        with Connection() as conn:
            conn.send(build_request("/x"))
            self.assertEqual(conn.read_reply().status, 404)
            self.assertEqual(server_receive_buffer(conn.local_port), 2 * 32 * 1024)

    def test_client_gone_while_reply_in_flight(self):
        baseline = self.baseline()
        target = "/config-v1.1.xml?emailaddress=a@hosted.example"
        for batch in range(0, self.CLIENTS, 20):
            socks = []
            for _ in range(20):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                # A tiny window keeps most of the document queued in the service.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(10 * SLACK)
                s.connect(("127.0.0.1", PORT))
                s.sendall(build_request(target))
                socks.append(s)
            for i, s in enumerate(socks):
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200 "))
                if batch == 0 and i == 0:
                    time.sleep(0.2)
                    queued = server_send_queue(s.getsockname()[1])
                    self.assertGreater(queued or 0, 0, "the reply was not in flight")
                if i % 2:
                    reset_close(s)
                else:
                    s.close()
        self.assertDescriptorsSettle(self.service, baseline)
        self.assertServes(self.service)


class SyslogOutageTest(FaultTest):
    THREADS = 4
    PER_THREAD = 500

    def test_log_listener_stopped_and_restarted_under_load(self):
        service = self.start(make_template_dir({}))
        mark = syslog_mark()
        done, failures, peers = [0], [], {}
        lock = threading.Lock()

        def load(t):
            try:
                with Connection(timeout=10 * SLACK) as conn:
                    peers[t] = conn.peer_text
                    for i in range(self.PER_THREAD):
                        conn.send(build_request(f"/load/{t}/{i}"))
                        reply = conn.read_reply()
                        if (reply.status, reply.body) != (404, b"Not Found\n"):
                            failures.append((t, i, reply.raw))
                        with lock:
                            done[0] += 1
            except Exception as e:  # noqa: BLE001  (reported below)
                failures.append((t, "exception", repr(e)))

        def wait_done(count, timeout):
            deadline = time.monotonic() + timeout
            while done[0] < count and time.monotonic() < deadline and not failures:
                time.sleep(0.005)

        total = self.THREADS * self.PER_THREAD
        threads = [threading.Thread(target=load, args=(t,)) for t in range(self.THREADS)]
        for thread in threads:
            thread.start()
        try:
            wait_done(total // 4, 30 * SLACK)
            stop_syslog()
            at_stop = done[0]
            wait_done(at_stop + total // 3, 30 * SLACK)
        finally:
            start_syslog()
        at_start = done[0]
        for thread in threads:
            thread.join(60 * SLACK)
        self.assertEqual(failures, [])
        self.assertEqual(done[0], total)
        self.assertGreater(at_start - at_stop, 100, "the outage saw too few requests")

        load_line = re.compile(rb"(\S+) GET localhost:8080 (/load/\d+/\d+) 404 "
                               + re.escape(PROBING) + rb"\n\Z")
        logged = []
        for raw in wait_records(mark, total - at_start, timeout=10 * SLACK):
            match = load_line.match(parse_record(raw).text)
            if match:
                logged.append(match.group(2))
        stderr_line = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\S+) GET localhost:8080 "
                                 rb"(/load/\d+/\d+) 404 " + re.escape(PROBING) + rb"$", re.M)
        fallen_back = [m.group(2) for m in stderr_line.finditer(service.stderr())]
        self.assertGreater(len(fallen_back), 100, "no line of the outage reached standard error")
        self.assertEqual(len(set(logged)), len(logged), "a line was logged twice")
        self.assertEqual(len(set(fallen_back)), len(fallen_back), "a line went to stderr twice")
        self.assertEqual(set(logged) & set(fallen_back), set())
        # Only datagrams queued in the listener when it was killed may be lost.
        every = {f"/load/{t}/{i}".encode() for t in range(self.THREADS)
                 for i in range(self.PER_THREAD)}
        lost = every - set(logged) - set(fallen_back)
        self.assertLessEqual(len(lost), 32, sorted(lost)[:20])

        # A thread whose search found no log socket looks again only after 1 s.
        time.sleep(1.1)
        self.assertProbeLogged(service, "/after-outage")
        self.assertServes(service)


class DeadNameServerTest(FaultTest):
    LOOKUPS = 10

    def test_lookup_fails_after_the_resolver_limit_while_other_routes_answer(self):
        dns = StubDns({"default": "DROP"}, "127.0.0.2").start()
        self.addCleanup(dns.stop)
        write_resolv_conf(nameservers=("127.0.0.2",), options=("timeout:1", "attempts:2"))
        service = self.start(make_template_dir({"config-v1.1.xml.template": DOCUMENT}))
        mark = syslog_mark()
        results = []

        def lookup(i):
            results.append(timed_get(f"/config-v1.1.xml?emailaddress=u{i}@dead.example",
                                     timeout=20 * SLACK))

        lookups = [threading.Thread(target=lookup, args=(i,)) for i in range(self.LOOKUPS)]
        for thread in lookups:
            thread.start()
        quick = []
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            quick.append(timed_get("/elsewhere"))
            time.sleep(0.05)
        for thread in lookups:
            thread.join()

        for reply, took in quick:
            self.assertErrorReply(reply, 404, b"Not Found")
            self.assertLess(took, 0.5 * SLACK)
        self.assertEqual(len(results), self.LOOKUPS)
        for reply, took in results:
            self.assertErrorReply(reply, 404, b"404 page not found")
            # 1 s per attempt, 2 attempts, 1 server.
            self.assertGreaterEqual(took, 1.8)
            self.assertLess(took, 2.0 + 1.0 * SLACK)
        # Both attempts went out for every lookup.
        self.assertEqual(len(dns.queries), 2 * self.LOOKUPS, dns.queries)
        records = wait_records(mark, self.LOOKUPS + len(quick))
        failed = [r for r in records if r.endswith(b" 404 DNS Lookup failed (MX)\n")]
        self.assertEqual(len(failed), self.LOOKUPS)
        self.assertServes(service)


class TemplateDirChangeTest(FaultTest):
    TARGET = "/mail/config-v1.1.xml?emailaddress=a@hosted.example"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        names = {"hosted.example": {"MX": [[10, HOSTED_MX]]}}
        cls.dns = StubDns({"names": names}, "127.0.0.2").start()
        cls.addClassCleanup(cls.dns.stop)
        write_resolv_conf(nameservers=("127.0.0.2",))

    def fill(self, directory):
        """Writes the template whole under another name, then renames it into place."""
        os.makedirs(directory, exist_ok=True)
        scratch = directory + ".next"
        with open(scratch, "w") as f:
            f.write(DOCUMENT)
        os.rename(scratch, os.path.join(directory, "config-v1.1.xml.template"))

    def test_emptied_then_refilled_while_serving(self):
        document = b"<?xml version=\"1.0\"?>\n<e>a@hosted.example</e>\n"
        for how in ["files removed", "directory removed"]:
            with self.subTest(how):
                directory = make_template_dir({})
                self.fill(directory)
                service = self.start(directory)
                missing = (f"open {directory}/config-v1.1.xml.template: no such file or directory\n"
                           .encode())
                replies, stop = [], threading.Event()

                def hammer():
                    with Connection(timeout=10 * SLACK) as conn:
                        while not stop.is_set():
                            conn.send(build_request(self.TARGET))
                            replies.append(conn.read_reply())

                def wait_for(status):
                    deadline = time.monotonic() + 5 * SLACK
                    while time.monotonic() < deadline:
                        if replies and replies[-1].status == status:
                            return
                        time.sleep(0.01)
                    self.fail(f"no {status} reply came")

                hammering = threading.Thread(target=hammer)
                hammering.start()
                try:
                    wait_for(200)
                    if how == "files removed":
                        os.unlink(os.path.join(directory, "config-v1.1.xml.template"))
                    else:
                        shutil.rmtree(directory)
                    wait_for(503)
                    self.fill(directory)
                    wait_for(200)
                finally:
                    stop.set()
                    hammering.join()
                for reply in replies:
                    if reply.status == 200:
                        self.assertEqual(reply.body, document)
                    else:
                        self.assertErrorReply(reply, 503, missing)
                # One client in sequence sees the directory's states in order: full, empty, full.
                phases = [r.status for i, r in enumerate(replies)
                          if i == 0 or r.status != replies[i - 1].status]
                self.assertEqual(phases, [200, 503, 200])
                self.assertServes(service)
                service.stop()


class ResetTest(FaultTest):
    ROUNDS = 150

    def test_clients_resetting_right_after_their_request(self):
        names = {"hosted.example": {"MX": [[10, HOSTED_MX]]}}
        dns = StubDns({"names": names}, "127.0.0.2").start()
        self.addCleanup(dns.stop)
        write_resolv_conf(nameservers=("127.0.0.2",))
        # Near the 1 MiB template limit.
        big = "<?xml version=\"1.0\"?>\n<d>" + "y" * (1000 * 1024) + "{{.Email}}</d>\n"
        service = self.start(make_template_dir({"config-v1.1.xml.template": DOCUMENT,
                                                "autodiscover.xml.template": DOCUMENT,
                                                "mobileconfig.xml.template": big}))
        autodiscover = (b"<Autodiscover><Request><EMailAddress>a@hosted.example</EMailAddress>"
                        b"</Request></Autodiscover>")
        kinds = [
            build_request("/x"),
            build_request("/config-v1.1.xml?emailaddress=a@hosted.example"),
            build_request("/email.mobileconfig?email=a@hosted.example"),
            build_request("/autodiscover/autodiscover.xml", "POST", body=autodiscover),
            # The body never arrives in full.
            build_request("/autodiscover/autodiscover.xml", "POST",
                          headers=[("Content-Length", "1000")]) + autodiscover[:20],
            build_request("/autodiscover/autodiscover.xml", "POST",
                          headers=[("Expect", "100-continue"), ("Content-Length", "10")]),
            b"".join(build_request(f"/pipelined/{i}") for i in range(5)),
            build_request("/config-v1.1.xml?emailaddress=a@hosted.example")[:-3],  # head unfinished
        ]
        # A warm-up round that reads every reply, so lazily opened descriptors exist already.
        for raw in kinds[:4]:
            reply, conn = request(raw)
            conn.close()
            self.assertIn(reply.status, (200, 404), reply.raw[:300])
        time.sleep(0.5)
        baseline = fd_count(service.pid)
        errors = []

        def resetter(offset):
            try:
                for i in range(self.ROUNDS):
                    s = socket.create_connection(("127.0.0.1", PORT), timeout=5 * SLACK)
                    s.sendall(kinds[(i + offset) % len(kinds)])
                    if i % 3 == 1:
                        time.sleep(0.002)  # sometimes the reply is already on its way
                    reset_close(s)
            except OSError as e:
                errors.append(repr(e))

        run_together(resetter, 4)
        self.assertEqual(errors, [])
        self.assertDescriptorsSettle(service, baseline)
        self.assertServes(service)
        reply, conn = request(kinds[1])
        conn.close()
        self.assertEqual(reply.status, 200, reply.raw)


if __name__ == "__main__":
    unittest.main()
