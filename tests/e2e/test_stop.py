"""End-to-end tests of the orderly stop: SIGTERM and SIGINT close the listener and the idle
connections at once, let requests in flight finish (reply and log line) within the stop's bound,
then the process exits 0; a second signal ends it at once. Run both as a plain child and as PID 1
of a PID namespace of its own, as in a container, where a signal without a handler is dropped.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane \\
        python3 -m unittest -v tests/e2e/test_stop.py
"""

import os
import re
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    PORT, PROBING, SEVERITY_ERR, SEVERITY_INFO, Connection, ServiceTest, StubDns, build_request,
    log_line, make_template_dir, sanitized, settle, start_service, syslog_mark, wait_records,
    write_resolv_conf)
import test_surroundings  # noqa: E402  (its StalledLog; as a module, so its tests stay its own)

# The service's bound on an orderly stop (platform/http/limits.hpp).
STOP_TIMEOUT = 5.0
HOSTED_MX = "mx1.mx.quenmark.net."
DOCUMENT = "<?xml version=\"1.0\"?>\n<e>{{.Email}}</e>\n"
# How long the name server holds the answers that keep a request in flight.
SLOW = 1.5
SLACK = 3.0 if sanitized() else 1.0


def start(template_dir, pid1):
    """Starts the service, as PID 1 of a new PID namespace when pid1; returns (Service, the pid
    to signal, the pid its log lines carry)."""
    # unshare waits for its child and reports the child's exit status as its own.
    wrapper = ["unshare", "--pid", "--fork", "--kill-child"] if pid1 else []
    service = start_service(template_dir, wrapper=wrapper)
    proc = service.proc
    if not pid1:
        return service, proc.pid, proc.pid
    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
        (child,) = f.read().split()
    return service, int(child), 1


class StopTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        names = {"slow.example": {"MX": [[10, HOSTED_MX]], "delay": SLOW},
                 "stuck.example": {"MX": [[10, HOSTED_MX]], "delay": 2 * STOP_TIMEOUT},
                 "late.example": {"MX": [[10, HOSTED_MX]], "delay": STOP_TIMEOUT - 0.6}}
        cls.dns = StubDns({"names": names}, "127.0.0.2").start()
        cls.addClassCleanup(cls.dns.stop)
        write_resolv_conf(nameservers=("127.0.0.2",), options=("timeout:15", "attempts:1"))
        cls.template_dir = make_template_dir({"config-v1.1.xml.template": DOCUMENT})

    def start(self, pid1):
        service, target, logged_pid = start(self.template_dir, pid1)
        self.addCleanup(service.stop)
        return service, target, logged_pid

    def held(self, domain):
        """A connection whose config request waits for the name server's answer for domain."""
        before = len(self.dns.queries)
        conn = Connection(timeout=3 * STOP_TIMEOUT)
        self.addCleanup(conn.close)
        target = f"/config-v1.1.xml?emailaddress=u@{domain}"
        conn.send(build_request(target))
        deadline = time.monotonic() + 5
        while not any(name == domain + "." for name, _ in self.dns.queries[before:]):
            self.assertLess(time.monotonic(), deadline, "the lookup never reached the name server")
            time.sleep(0.01)
        return conn, target

    def idle(self, service, logged_pid):
        """A keep-alive connection that has served one request and waits for the next."""
        conn = Connection()
        self.addCleanup(conn.close)
        mark = syslog_mark()
        conn.send(build_request("/idle"))
        self.assertEqual(conn.read_reply().status, 404)
        (record,) = wait_records(mark, 1)
        self.assertRecord(record, SEVERITY_ERR, logged_pid,
                          log_line(conn.peer_text, "GET", "localhost:8080", "/idle", 404, PROBING))
        return conn

    def test_requests_in_flight_finish_and_the_rest_closes_at_once(self):
        cases = [("child", False, signal.SIGTERM), ("PID 1", True, signal.SIGTERM),
                 ("child", False, signal.SIGINT)]
        for name, pid1, signo in cases:
            with self.subTest(name, signal=signo.name):
                settle()
                service, target_pid, logged_pid = self.start(pid1)
                idle = self.idle(service, logged_pid)
                conns = [self.held("slow.example") for _ in range(3)]
                want = {log_line(conn.peer_text, "GET", "localhost:8080", target, 200,
                                 f":-) {self.template_dir}/") for conn, target in conns}
                mark = syslog_mark()
                signalled = time.monotonic()
                os.kill(target_pid, signo)

                self.assertTrue(idle.is_closed(timeout=0.5 * SLACK), "idle connection kept open")
                self.assertLess(time.monotonic() - signalled, 0.5 * SLACK)
                idle.close()
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", PORT), timeout=1).close()

                for conn, target in conns:
                    reply = conn.read_reply()
                    self.assertEqual(reply.status, 200, reply.raw)
                    self.assertEqual(reply.body, b"<?xml version=\"1.0\"?>\n<e>u@slow.example</e>\n")
                    self.assertEqual(reply.header("Connection"), "close")
                    self.assertTrue(conn.is_closed(), "connection kept open after its last reply")
                    conn.close()
                records = wait_records(mark, len(conns))
                self.assertEqual(len(records), len(conns), records)
                for record in records:
                    self.assertRecord(record, SEVERITY_INFO, logged_pid, record.split(b": ", 1)[1])
                self.assertEqual({r.split(b": ", 1)[1] for r in records}, want)

                service.proc.wait(STOP_TIMEOUT)
                took = time.monotonic() - signalled
                self.assertEqual(service.proc.returncode, 0, service.stderr())
                # Gone as soon as the slow answers came, not at the bound.
                self.assertLess(took, SLOW + 1.0 * SLACK)
                self.assertEqual(service.stderr(), b"")

    def test_the_stop_is_bounded(self):
        service, target_pid, _ = self.start(False)
        conn, _ = self.held("stuck.example")
        signalled = time.monotonic()
        os.kill(target_pid, signal.SIGTERM)
        service.proc.wait(STOP_TIMEOUT + 2 * SLACK)
        took = time.monotonic() - signalled
        self.assertEqual(service.proc.returncode, 0, service.stderr())
        self.assertGreaterEqual(took, STOP_TIMEOUT - 0.1)
        # The request still waiting at the bound is cut off without a reply.
        self.assertTrue(conn.is_closed(timeout=1.0))

    def test_each_request_cut_off_at_the_bound_leaves_one_line(self):
        # A document far larger than the socket buffers can hold, for a client that never reads.
        templates = make_template_dir({"config-v1.1.xml.template": "{{.Email}}" * 100000})
        service = start_service(templates)
        self.addCleanup(service.stop)
        slowloris = Connection()
        self.addCleanup(slowloris.close)
        slowloris.send(b"GET /x HTTP/1.1\r\nHost: localhost:8080\r\n")
        stuck, stuck_target = self.held("stuck.example")
        unread = socket.socket()
        self.addCleanup(unread.close)
        unread.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        unread.connect(("127.0.0.1", PORT))
        address = "u" * 150 + "@slow.example"
        unread_target = f"/config-v1.1.xml?emailaddress={address}"
        unread.sendall(build_request(unread_target))
        time.sleep(SLOW + 0.5)  # its lookup answered: the reply is being written
        signalled = time.monotonic()
        os.kill(service.proc.pid, signal.SIGTERM)
        service.proc.wait(STOP_TIMEOUT + 2 * SLACK)
        took = time.monotonic() - signalled
        self.assertEqual(service.proc.returncode, 0, service.stderr())
        self.assertGreaterEqual(took, STOP_TIMEOUT - 0.1)
        self.assertLess(took, STOP_TIMEOUT + SLACK)
        prefix = "http: request cut off at the stop: "
        cases = [
            ("a head that never ends", f"{slowloris.peer_text} (its head not read whole)"),
            ("a lookup past the bound",
             f"{stuck.peer_text} GET localhost:8080 {stuck_target}"),
            ("a client that never reads",
             "127.0.0.1:%d GET localhost:8080 %s" % (unread.getsockname()[1], unread_target)),
        ]
        err = service.stderr().decode()
        for name, line in cases:
            with self.subTest(name):
                found = re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(prefix + line) + "$",
                                   err, re.M)
                self.assertEqual(len(found), 1, err)
        self.assertEqual(err.count("\n"), len(cases), err)

    def test_a_reply_done_late_in_the_stop_goes_out_though_the_log_is_stalled(self):
        """A request that finishes shortly before the bound does not wait the log's full second
        for a daemon that stopped reading: its line goes to standard error in time for the reply
        to go out."""
        with test_surroundings.StalledLog():
            service, target_pid, _ = self.start(False)
            conn, target = self.held("late.example")
            os.kill(target_pid, signal.SIGTERM)
            reply = conn.read_reply()
            self.assertEqual(reply.status, 200, reply.raw)
            service.proc.wait(STOP_TIMEOUT + 2 * SLACK)
        err = service.stderr()
        line = log_line(conn.peer_text, "GET", "localhost:8080", target, 200,
                        f":-) {self.template_dir}/")
        self.assertRegex(err, rb"\A\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(line) + rb"\Z")

    def test_a_second_signal_ends_it_at_once(self):
        for name, pid1, second in [("child", False, signal.SIGINT), ("PID 1", True, signal.SIGTERM)]:
            with self.subTest(name):
                settle()
                service, target_pid, _ = self.start(pid1)
                conn, _ = self.held("stuck.example")
                os.kill(target_pid, signal.SIGTERM)
                time.sleep(0.2)
                self.assertIsNone(service.proc.poll(), "ended before the request in flight")
                signalled = time.monotonic()
                os.kill(target_pid, second)
                service.proc.wait(1.0 * SLACK)
                self.assertLess(time.monotonic() - signalled, 0.5 * SLACK)
                # Ended by the signal; as PID 1, where the kernel drops it, with 128 + its number.
                want = 128 + second if pid1 else -second
                self.assertEqual(service.proc.returncode, want)
                self.assertTrue(conn.is_closed(timeout=1.0))


if __name__ == "__main__":
    unittest.main()
