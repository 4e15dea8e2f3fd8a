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
import re
import resource
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    sanitized,
    HEAD_LIMIT, PORT, REPO, Connection, ServiceTest, StubDns, build_request, make_template_dir,
    run_together, start_service, start_syslog, stop_nsd, stop_syslog, syslog_mark, syslog_records,
    write_resolv_conf, zone)
from test_surroundings import STDERR_STAMP, StalledLog  # noqa: E402

MIB = 1024 * 1024
# The longest entry on standard error, its line feed included: under a container runtime's 16 KiB
# and the journal's 48 KiB, where a longer line is split and a piece read as an entry of its own.
LINE_BYTES = 8192
AUTODISCOVER = "/autodiscover/autodiscover.xml"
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


# The longest address served (254 bytes) as apostrophes, each escaped to several bytes, inserted
# this many times by the profile template of test_attacks: a reply of some 50 MB.
APOSTROPHES = "'" * (254 - 1 - len("hosted.example"))
INSERTIONS = 34000


def huge_profile_templates():
    """The shipped templates, but a profile that inserts the address INSERTIONS times: since an
    address holds at most 254 bytes, only a template can make a reply this large."""
    shipped = os.path.join(REPO, "templates")
    files = {name: open(os.path.join(shipped, name)).read()
             for name in ("config-v1.1.xml.template", "autodiscover.xml.template")}
    files["mobileconfig.xml.template"] = ('<?xml version="1.0"?>\n<a>'
                                          + "{{.Email}}" * INSERTIONS + "</a>\n")
    return make_template_dir(files)


def unread_huge_replies(test, service, stop):
    """5 clients ask for a profile of some 50 MB (the longest address, apostrophes all, inserted
    34,000 times) and read nothing for a while; one then reads its whole reply."""
    target = "/email.mobileconfig?email=" + APOSTROPHES + "@" + HOSTED
    socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(5)]
    try:
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(build_request(target, headers=[("Connection", "close")]))
        time.sleep(2)
        reply = read_all(socks[0], 30)
        test.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
        test.assertIn(b"Transfer-Encoding: chunked\r\n", reply[:1000])
        test.assertGreater(len(reply), INSERTIONS * len(APOSTROPHES) * 5)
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
    # Whether a log daemon takes the line is not this test's.
    Attack("unread replies of a huge profile", unread_huge_replies, 96, None),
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
        templates = huge_profile_templates()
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
        service = start_service(template_dir,
                                wrapper=["prlimit", f"--nofile={limit}:{limit}"])
        self.addCleanup(service.stop)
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

    def assertFramed(self, err):
        """Every line of standard error is whole, at most LINE_BYTES long, and starts with the
        date: no piece of it can be read as an entry or a priority of its own."""
        self.assertTrue(err.endswith(b"\n"), err[-200:])
        for line in err[:-1].split(b"\n"):
            self.assertLessEqual(len(line) + 1, LINE_BYTES, line[:100])
            self.assertTrue(re.match(STDERR_STAMP, line), line[:100])

    def test_log_path_attacks(self):
        """Bodies and heads that try to forge entries or lose outcomes, with no log socket: every
        line goes to standard error."""
        forged = (b"<0>Dec 16 03:40:00 tolvane[1]: 127.0.0.1:1 GET autoconfig.victim.example "
                  b"/mail/config-v1.1.xml?emailaddress=ceo%40victim.example 200 :-) /etc/t/\n")
        # A 64 KiB body with a forged record where the journal (48 KiB) and a container runtime
        # (16 KiB) would split a long line.
        body = bytearray(b"<0>" + b"b" * (64 * 1024 - 3))
        for at in (16384, 49152):
            body[at:at + len(forged)] = forged
            body[at - 1:at] = b"\x00"
        cases = [
            # (name, request, status, the outcome line's ending, a pattern)
            ("64 KiB body", build_request(AUTODISCOVER, method="POST", body=bytes(body)), 503,
             re.escape(AUTODISCOVER.encode()) + rb" 503 [^\n]+"),
            ("long host", build_request("/x", host="h" * 300000), 404,
             re.escape(b" bytes cut] /x 404 Invalid request, someone probing?")),
            ("long target", build_request("/" + "t" * 300000), 404,
             re.escape(b" bytes cut] 404 Invalid request, someone probing?")),
        ]
        service = self.start(make_template_dir({}))
        stop_syslog()
        try:
            for name, raw, status, ending in cases:
                with self.subTest(name):
                    with Connection() as conn:
                        conn.send(raw)
                        self.assertEqual(conn.read_reply().status, status)
                    self.assertIsNotNone(service.wait_stderr(ending + rb"\n"),
                                         service.stderr()[-300:])
        finally:
            start_syslog()
        err = service.stderr()
        self.assertFramed(err)
        self.assertNotIn(b"\n<", err)
        self.assertNotIn(b"\x00", err)
        self.assertNotIn(b"\x1b", err)
        # Two lines for the body (its trace, its outcome), one for each other request.
        self.assertEqual(len(re.findall(STDERR_STAMP, err, re.M)), len(cases) + 1)

    def test_stalled_stderr_gets_whole_entries_only(self):
        """Standard error a pipe nobody reads for a while: replies go out at once, lines wait in
        a bounded queue, and what is read later is whole entries and a count of those dropped."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        try:
            service = start_service(make_template_dir({}), stderr=write_end)
        finally:
            os.close(write_end)
        self.addCleanup(service.kill)
        count = 400
        pad = "p" * 2000
        stop_syslog()
        try:
            with Connection(timeout=10) as conn:
                for n in range(count):
                    conn.send(build_request(f"/stalled/{n}/{pad}"))
                    self.assertEqual(conn.read_reply().status, 404)
        finally:
            start_syslog()
        os.set_blocking(read_end, False)
        err = b""
        deadline = time.monotonic() + 10
        while b"lines dropped" not in err and time.monotonic() < deadline:
            try:
                err += os.read(read_end, 1 << 16) or b""
            except BlockingIOError:
                time.sleep(0.05)
        self.assertFramed(err)
        entry = re.compile(STDERR_STAMP + rb"127\.0\.0\.1:\d+ GET localhost:8080 /stalled/(\d+)/"
                           + pad.encode() + rb" 404 Invalid request, someone probing\?$")
        seen, dropped = [], None
        for line in err[:-1].split(b"\n"):
            match = entry.match(line)
            if match:
                self.assertIsNone(dropped, "entries after the count")
                seen.append(int(match.group(1)))
                continue
            match = re.match(STDERR_STAMP + rb"log: (\d+) lines dropped: standard error did not "
                             rb"take them$", line)
            self.assertIsNotNone(match, line[:100])
            dropped = int(match.group(1))
        self.assertEqual(seen, sorted(set(seen)), "each entry once, in order")
        self.assertIsNotNone(dropped)
        self.assertEqual(len(seen) + dropped, count)
        print(f"\nstalled stderr: {len(seen)} of {count} entries ({len(err) // (len(seen) + 1)} "
              f"bytes each) written whole, {dropped} dropped and counted", file=sys.stderr)

    def test_host_outside_host_bytes_gets_400_and_close(self):
        service = self.start(make_template_dir({}))
        for host in [b"a b", b"a\tb", b"h\x01", b"h\x7f", b"u@h", b"h/x", b"b\xc3\xbc.example"]:
            with self.subTest(host=host):
                raw = b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
                with socket.create_connection(("127.0.0.1", PORT)) as s:
                    s.sendall(raw + build_request("/next"))
                    reply = read_all(s)
                self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply)
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1, "the connection closed")
        self.assertServes(service)

    def test_long_addresses_are_refused(self):
        service = self.start(os.path.join(REPO, "templates") + "/")
        local = "u" * (254 - len(HOSTED) - 1)  # 254 bytes in all: served
        longer = [local + "u@" + HOSTED, "u" * 500000 + "@" + HOSTED]
        cases = [(f"/mail/config-v1.1.xml?emailaddress={local}@{HOSTED}", b"", 200, b":-) ")]
        for address in longer:
            cases.append((f"/mail/config-v1.1.xml?emailaddress={address}", b"", 404,
                          b"404 Address too long"))
            body = (f"<Autodiscover><Request><EMailAddress>{address}</EMailAddress></Request>"
                    "</Autodiscover>").encode()
            if len(body) <= 64 * 1024:
                cases.append((AUTODISCOVER, body, 404, b"404 Address too long"))
        for target, body, status, logged in cases:
            with self.subTest(target=target[:40], body=len(body)):
                mark = syslog_mark()
                method = "POST" if body else "GET"
                with Connection() as conn:
                    conn.send(build_request(target, method=method, body=body))
                    reply = conn.read_reply()
                self.assertEqual(reply.status, status, reply.raw[:200])
                if status == 404:
                    self.assertEqual(reply.body, b"404 page not found\n")
                self.assertLogged(mark, logged)
                self.assertLess(len(reply.raw), 64 * 1024)

    def test_stalled_log_at_a_small_descriptor_limit(self):
        """Each waiting log line holds a socket; past a few, lines wait without one (and end on
        standard error), so connections up to the cap keep their descriptors: no 503, no
        EMFILE."""
        if shutil.which("prlimit") is None:
            raise unittest.SkipTest("prlimit is missing")
        limit, clients = 200, 120  # the cap is limit - 64 = 136 connections
        statuses = {}
        with StalledLog():
            service = self.start_with_descriptor_limit(make_template_dir({}), limit)

            def ask(n):
                with Connection(timeout=30) as conn:
                    conn.send(build_request(f"/stalled-log/{n}"))
                    statuses[n] = conn.read_reply().status

            run_together(ask, clients)
        self.assertEqual(sorted(statuses), list(range(clients)))
        self.assertEqual(set(statuses.values()), {404})
        self.assertNotIn(b"too many open files", service.stderr())
        self.assertGreater(service.stderr().count(b" 404 Invalid request, someone probing?\n"),
                           0, "the stalled log's lines go to standard error")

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



# ---- Bounds in total: memory held across connections, the whole reply, the connection cap ----


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def big_head(target, size=MIB, last=b"\r\n"):
    """A GET of `target` whose one extra field makes the head about `size` bytes; `last` ends it
    (b"" leaves it unfinished)."""
    head = build_request(target, headers=[("X-Big", "b" * (size - 200))])
    return head[:-2] + last


def read_for(sock, seconds):
    """Reads what arrives for `seconds`, or until the connection ends."""
    sock.settimeout(0.2)
    out = bytearray()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not data:
            break
        out += data
    return bytes(out)


class TotalBoundsTest(ServiceTest):
    """What a crowd of clients can hold together: memory for heads, time for a reply, the cap on
    connections. A stub name server answers hosted.example and leaves silent.example unanswered
    for 30 s."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        stop_nsd()
        names = {"silent.example": {"rcode": "DROP"}, HOSTED: {"MX": [[10, HOSTED_MX]]}}
        cls.dns = StubDns({"names": names}, "127.0.0.2").start()
        cls.addClassCleanup(cls.dns.stop)
        write_resolv_conf(nameservers=("127.0.0.2",), options=("timeout:30", "attempts:1"))
        cls.templates = os.path.join(REPO, "templates") + "/"

    def wait_queries(self, name, count, timeout):
        deadline = time.monotonic() + timeout
        while sum(1 for q in self.dns.queries if q[0] == name) < count:
            self.assertLess(time.monotonic(), deadline, f"{count} lookups of {name} not seen")
            time.sleep(0.05)

    def test_finished_heads_waiting_on_dns_hold_little(self):
        """400 heads of 1 MiB each, all read and waiting on a silent name server: the raw heads
        are given back, so together they cost little."""
        service = self.start(self.templates)
        target = "/config-v1.1.xml?emailaddress=a@silent.example"
        asked = sum(1 for q in self.dns.queries if q[0] == "silent.example.")
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        base = rss(service.pid)
        head = big_head(target)
        for _ in range(400):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall(head)
            socks.append(s)
        self.wait_queries("silent.example.", asked + 400, 60 * TIME_SLACK)
        time.sleep(0.5)
        grown = (rss(service.pid) - base) / MIB
        print(f"\n400 finished 1 MiB heads waiting on DNS: +{grown:.1f} MiB resident", file=sys.stderr)
        self.assertLessEqual(grown, 128 * MEMORY_SLACK)
        for s in socks:
            s.close()
        self.assertIsNone(service.proc.poll())

    def test_unfinished_heads_past_the_budget_get_503(self):
        """Heads of 1 MiB left unfinished on 400 connections: past the budget for held bytes
        (256 MiB) a connection gets 503 and closes, and memory stays near the budget."""
        service = self.start(self.templates)
        base = rss(service.pid)
        peak = base
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        head = big_head("/unfinished", last=b"")
        for _ in range(400):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.settimeout(5)
            try:
                s.sendall(head)
            except OSError:
                pass  # refused meanwhile
            socks.append(s)
            peak = max(peak, rss(service.pid))
        replies = [read_for(s, 0.05) for s in socks]
        refused = sum(1 for r in replies if r.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"))
        grown = (peak - base) / MIB
        print(f"\n400 unfinished 1 MiB heads: {refused} refused with 503, peak +{grown:.0f} MiB",
              file=sys.stderr)
        self.assertGreater(refused, 0)
        self.assertLessEqual(grown, 512 * MEMORY_SLACK)
        for s in socks:
            s.close()
        with Connection(timeout=10 * TIME_SLACK) as conn:
            conn.send(build_request("/fresh"))
            self.assertEqual(conn.read_reply().status, 404)

    def test_slow_reader_is_ended_by_the_whole_reply_limit(self):
        """A client that takes 4 KiB a second of a 50 MB reply: every piece of it goes out in
        time, but the reply as a whole is cut off after 30 s."""
        service = self.start(huge_profile_templates())
        target = "/email.mobileconfig?email=" + APOSTROPHES + "@" + HOSTED
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(build_request(target, headers=[("Connection", "close")]))
            s.settimeout(5)
            got = bytearray()
            deadline = time.monotonic() + 36
            while time.monotonic() < deadline:
                try:
                    got += s.recv(4096)
                except socket.timeout:
                    pass
                time.sleep(1)
            got += read_all(s, 10)  # what is left in the buffers, then the end
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:200])
        self.assertLess(len(got), 8 * 6000000)
        self.assertFalse(got.endswith(b"\r\n0\r\n\r\n"))
        self.assertIsNone(service.proc.poll())

    def test_cap_holds_under_eviction_races(self):
        """With 200 descriptors, 250 clients ask without pause, half of them on a new connection
        each time (which needs room at the cap), half on one kept open (idle only between a reply
        and the next request): eviction often finds the idle connection it chose busy again. The
        process never runs out of descriptors."""
        if shutil.which("prlimit") is None:
            raise unittest.SkipTest("prlimit is missing")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1024:
            raise unittest.SkipTest("too few descriptors here for 250 clients")
        if soft < 1024:
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        # No log daemon: lines go to standard error at once, so the descriptors are those of the
        # connections (the bound on sockets waiting for a stalled log is another test's).
        stop_syslog()
        self.addCleanup(start_syslog)
        service = AbuseTest.start_with_descriptor_limit(self, self.templates, 200)
        request_bytes = build_request(f"/mail/config-v1.1.xml?emailaddress=a@{HOSTED}")
        stop = threading.Event()
        statuses = {}
        lock = threading.Lock()

        def client(n):
            conn = None
            while not stop.is_set():
                try:
                    if conn is None:
                        conn = Connection(timeout=5)
                    conn.send(request_bytes)
                    reply = conn.read_reply()
                    status = str(reply.status).encode()
                    # Half the clients ask once per connection: each needs room at the cap.
                    if n % 2 or reply.status != 200 or reply.header("Connection") == "close":
                        conn.close()
                        conn = None
                except (OSError, EOFError):
                    status = b"closed"
                    if conn is not None:
                        conn.close()
                    conn = None
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1
            if conn is not None:
                conn.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(250)]
        for t in threads:
            t.start()
        most = 0
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            most = max(most, fd_count(service.pid))
            time.sleep(0.01)
        stop.set()
        for t in threads:
            t.join()
        print(f"\n250 racing clients at 200 descriptors: at most {most} open, replies {statuses}",
              file=sys.stderr)
        self.assertGreater(statuses.get(b"200", 0), 0)
        self.assertNotIn(b"503", statuses)
        self.assertLess(most, 200)
        self.assertNotIn(b"too many open files", service.stderr())
        self.assertIsNone(service.proc.poll())


class FramingRefusalTest(ServiceTest):
    """Framing a proxy in front may read otherwise: refused, and the connection ends at once."""

    def test_refused_and_closed_at_once(self):
        service = self.start(make_template_dir({}))
        cases = [
            ("HTTP/1.0 with Transfer-Encoding",
             b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
             b"GET /next HTTP/1.0\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            # Whatever follows the bare LF is not held until a time limit or a bound.
            ("chunk-size line ending in a bare LF",
             chunked_head() + b"1\n" + b"x" * 65536, b"HTTP/1.1 404 Not Found\r\n"),
            ("chunk extension ending in a bare LF",
             chunked_head() + b"1;a=b\n" + b"x" * 65536, b"HTTP/1.1 404 Not Found\r\n"),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", PORT)) as s:
                    s.sendall(raw)
                    started = time.monotonic()
                    reply = read_all(s, 10)
                    took = time.monotonic() - started
                self.assertTrue(reply.startswith(status), reply[:200])
                self.assertEqual(reply.count(b"HTTP/1."), 1, reply)
                self.assertLess(took, 3 * TIME_SLACK)
        self.assertIsNone(service.proc.poll())

if __name__ == "__main__":
    unittest.main()
