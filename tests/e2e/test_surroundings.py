"""End-to-end tests of the service in hostile surroundings: a log daemon that stops reading, a log
record too long for a datagram, a request body that tries to forge an entry on standard error,
standard error a pipe nobody reads, template paths that hold a FIFO or a link to /dev/zero, and a
process held to fewer CPUs than the machine has.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane \
        python3 -m unittest -v tests/e2e/test_surroundings.py
"""

import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    sanitized,
    PROBING, SEVERITY_ERR, Connection, ServiceTest, build_request, log_line, make_template_dir,
    parse_record, settle, start_service, start_syslog, stop_syslog, syslog_mark, wait_records,
    zone)

# A line the log cannot take is given up after 1 s; a request writes at most three.
ANSWER_TIME = 6.0
HOST = "localhost:8080"
HOSTED = "hosted.example"
ZONES = {HOSTED: zone(HOSTED, "@ IN MX 10 mx1.mx.quenmark.net.")}
AUTODISCOVER = "/autodiscover/autodiscover.xml"
STDERR_STAMP = rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

# Time limits below are stretched by this factor; sanitizer builds run slower.
SLACK = 2.0 if sanitized() else 1.0


class StalledLog:
    """A datagram socket at /dev/log that never reads, its queue already full, in place of the
    sandbox's listener. drain() reads what it holds besides the filling datagrams."""

    FILL = b"fill"

    def __enter__(self):
        stop_syslog()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.fillers = []
        # Several senders, as one sender's own buffer may fill before the receiver's queue does.
        for _ in range(64):
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            filler.connect("/dev/log")
            filler.setblocking(False)
            self.fillers.append(filler)
            sent = 0
            try:
                while True:
                    filler.send(self.FILL)
                    sent += 1
            except BlockingIOError:
                pass
            if sent == 0:
                return self
        raise AssertionError("could not fill the queue of /dev/log")

    def drain(self):
        records = []
        self.sock.setblocking(False)
        try:
            while True:
                data = self.sock.recv(1 << 20)
                if data != self.FILL:
                    records.append(data)
        except BlockingIOError:
            pass
        return records

    def __exit__(self, *exc):
        for filler in self.fillers:
            filler.close()
        self.sock.close()
        os.unlink("/dev/log")
        start_syslog()


def stderr_lines(service):
    """The text of every standard-error line written behind a date and time."""
    return re.findall(STDERR_STAMP + rb"(.*)$", service.stderr(), re.M)


class StalledLogTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones(ZONES)

    def test_requests_are_answered_and_every_line_lands_somewhere(self):
        template = '<?xml version="1.0"?>\n<a>{{.Email}}</a>\n'
        service = self.start(make_template_dir({"autodiscover.xml.template": template}))
        body = (f"<Autodiscover><Request><EMailAddress>jo@{HOSTED}</EMailAddress>"
                "</Request></Autodiscover>").encode()
        requests = [(f"/stalled/{n}", "GET", b"") for n in range(4)]
        requests.append((AUTODISCOVER, "POST", body))
        took, replies, peers = {}, {}, {}

        def ask(n):
            target, method, data = requests[n]
            started = time.monotonic()
            with Connection(timeout=30) as conn:
                peers[n] = conn.peer_text
                conn.send(build_request(target, method=method, body=data))
                replies[n] = conn.read_reply()
            took[n] = time.monotonic() - started

        with StalledLog() as log:
            threads = [threading.Thread(target=ask, args=(n,)) for n in range(len(requests))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            # A fresh request once the others are done, on whichever thread it lands.
            ask_fresh = len(requests)
            requests.append(("/fresh", "GET", b""))
            ask(ask_fresh)
            logged = [parse_record(r).text for r in log.drain()]

        for n, (target, _, _) in enumerate(requests):
            self.assertIn(n, replies, f"{target} got no reply")
            self.assertLess(took[n], ANSWER_TIME * SLACK, target)
            self.assertEqual(replies[n].status, 200 if target == AUTODISCOVER else 404, target)

        expected = []
        for n, (target, method, _) in enumerate(requests):
            if target == AUTODISCOVER:
                decoded = f"{{{{ Autodiscover}}  jo@{HOSTED}}}\n"
                expected += [log_line(peers[n], method, HOST, target, 100, body),
                             log_line(peers[n], method, HOST, target, 100, decoded),
                             log_line(peers[n], method, HOST, target, 200,
                                      ":-) " + service_dir(service))]
            else:
                expected.append(log_line(peers[n], method, HOST, target, 404, PROBING))
        fallen_back = [line + b"\n" for line in stderr_lines(service)]
        for line in expected:
            self.assertEqual(logged.count(line) + fallen_back.count(line), 1, line)
        settle()


def service_dir(service):
    """The template directory the service was started with, as its success line quotes it."""
    args = service.proc.args
    return args[args.index("-template_dir") + 1].rstrip("/") + "/"


class LongRecordTest(ServiceTest):
    def test_long_fields_are_cut_each_and_the_record_keeps_its_outcome(self):
        service = self.start(make_template_dir({}))
        # (Host, target, the two as the record shows them): each field keeps its bound less the
        # marker's room, and the code and message follow whole.
        cases = [
            (HOST, "/" + "t" * 300000, HOST + " /" + "t" * 16361 + "... [283639 bytes cut]"),
            ("h" * 300000, "/x", "h" * 1002 + "... [298998 bytes cut] /x"),
        ]
        for host, target, shown in cases:
            with self.subTest(host=host[:20], target=target[:20]):
                mark = syslog_mark()
                with Connection() as conn:
                    conn.send(build_request(target, host=host))
                    self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
                    peer = conn.peer_text
                (raw,) = wait_records(mark, 1)
                self.assertRecord(raw, SEVERITY_ERR, service.pid,
                                  f"{peer} GET {shown} 404 ".encode() + PROBING + b"\n")
        self.assertEqual(service.stderr(), b"")


class ForgedEntryTest(ServiceTest):
    def test_body_lines_on_stderr_cannot_start_an_entry(self):
        service = self.start(make_template_dir({}))
        body = b"<Autodiscover>\n<0>forged entry\n\x00<1>another\n</Autodiscover>"
        stop_syslog()
        try:
            with Connection() as conn:
                conn.send(build_request(AUTODISCOVER, method="POST", body=body))
                # Not an XML document: the trace line, then the outcome line.
                self.assertEqual(conn.read_reply().status, 503)
                outcome = re.escape(f"{conn.peer_text} POST {HOST} {AUTODISCOVER} 503 ".encode())
            self.assertIsNotNone(service.wait_stderr(STDERR_STAMP + outcome), service.stderr())
        finally:
            start_syslog()
        err = service.stderr()
        # Line feeds and a NUL (which the journal would read as a line's end) are written as
        # escapes: the body stays inside its request's line.
        self.assertIn(b"\\x0a<0>forged entry\\x0a\\x00<1>another\\x0a</Autodiscover>\n", err)
        self.assertNotIn(b"\x00", err)
        # Every line starts with a date.
        for line in err.rstrip(b"\n").split(b"\n"):
            self.assertTrue(re.match(STDERR_STAMP, line), line)


class StderrNobodyReadsTest(ServiceTest):
    def test_service_outlives_writes_to_a_closed_pipe(self):
        template_dir = make_template_dir({})
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            service = start_service(template_dir, stderr=write_end)
        finally:
            os.close(write_end)
        self.addCleanup(service.kill)
        proc = service.proc
        stop_syslog()
        try:
            # Every line now goes to standard error, which nobody reads any more.
            for n in range(3):
                with Connection() as conn:
                    conn.send(build_request(f"/unread/{n}"))
                    self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
        finally:
            start_syslog()
        time.sleep(0.2)
        self.assertIsNone(proc.poll(), f"tolvane ended with {proc.returncode}")
        with Connection() as conn:
            conn.send(build_request("/still-there"))
            self.assertErrorReply(conn.read_reply(), 404, b"Not Found")


class TemplateInPlaceTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones(ZONES)

    def test_fifo_and_device_templates_fail_at_once(self):
        template_dir = make_template_dir({})
        fifo = os.path.join(template_dir, "config-v1.1.xml.template")
        os.mkfifo(fifo)
        zero = os.path.join(template_dir, "mobileconfig.xml.template")
        os.symlink("/dev/zero", zero)
        service = self.start(template_dir)
        for target, path in ((f"/mail/config-v1.1.xml?emailaddress=a@{HOSTED}", fifo),
                             (f"/email.mobileconfig?email=a@{HOSTED}", zero)):
            with self.subTest(target):
                mark = syslog_mark()
                # Reading either would hold the thread for good; a reply must come.
                with Connection(timeout=10) as conn:
                    conn.send(build_request(target))
                    text = f"read {path}: not a regular file\n"
                    self.assertErrorReply(conn.read_reply(), 503, text.encode())
                    (record,) = wait_records(mark, 1)
                    self.assertRecord(record, SEVERITY_ERR, service.pid,
                                      log_line(conn.peer_text, "GET", HOST, target, 503, text))
        self.assertProbeLogged(service, "/still-serving")


class CoresTest(ServiceTest):
    def test_one_serving_thread_per_cpu_of_the_affinity_mask(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("one CPU: held to one or not, the service serves on one thread")
        template_dir = make_template_dir({})
        counts = []
        for wrapper in ((), ("taskset", "-c", str(cpus[0]))):
            service = self.start(template_dir, wrapper=wrapper)
            self.assertProbeLogged(service, "/held" if wrapper else "/free")
            counts.append(len(os.listdir(f"/proc/{service.pid}/task")))
            service.stop()
        # Held to one CPU, it starts no thread for the others; free, one per CPU unless its cgroup's
        # CPU limit allows fewer.
        self.assertGreaterEqual(counts[0] - counts[1], 0)
        if cgroup_cpu_limit() is None:
            self.assertEqual(counts[0] - counts[1], len(cpus) - 1)


def cgroup_cpu_limit():
    """The cpu.max quota line of this process's own cgroup (v2), or None when it sets none."""
    try:
        with open("/proc/self/cgroup") as f:
            path = next(line[3:].strip() for line in f if line.startswith("0::"))
        with open(f"/sys/fs/cgroup{path}/cpu.max") as f:
            quota = f.read().split()[0]
    except (OSError, StopIteration, IndexError):
        return None
    return None if quota == "max" else quota


if __name__ == "__main__":
    unittest.main()
