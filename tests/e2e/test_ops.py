"""End-to-end tests of the operations port: its answers, the metrics through promtool, /tls-ask
against a real name server, the client's address behind a trusted proxy, and the drain delay.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane \\
        python3 -m unittest -v tests/e2e/test_ops.py
"""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    PROBING, SEVERITY_ERR, Connection, ServiceTest, build_request, log_line, make_template_dir,
    parse_record, port_open, sanitized, settle, syslog_mark, wait_records, zone)

OPS_PORT = 9090
OPS = ["-ops_listen", f"127.0.0.1:{OPS_PORT}"]
HOSTED = "hosted.example"
ELSEWHERE = "elsewhere.example"
ZONES = {HOSTED: zone(HOSTED, "@ IN MX 10 mx1.mx.quenmark.net."),
         ELSEWHERE: zone(ELSEWHERE, "@ IN MX 10 mx.other.example.")}
DOCUMENT = "<?xml version=\"1.0\"?>\n<e>{{.Email}}</e>\n"
TEMPLATES = {name: DOCUMENT for name in
             ("config-v1.1.xml.template", "mobileconfig.xml.template",
              "autodiscover.xml.template")}
SLACK = 3.0 if sanitized() else 1.0


def ops_get(path, host="127.0.0.1"):
    """GET path on the operations port: (status, body)."""
    with Connection(host=host, port=OPS_PORT) as conn:
        conn.send(build_request(path, host=f"{host}:{OPS_PORT}"))
        reply = conn.read_reply()
        return reply.status, reply.body


def wait_not_ready(within=1.0):
    """/readyz's answer once it is no longer 200, polled for at most `within` seconds: the
    signal is handled on the server's own thread a moment after it was sent."""
    deadline = time.monotonic() + within
    while True:
        answer = ops_get("/readyz")
        if answer[0] != 200 or time.monotonic() > deadline:
            return answer
        time.sleep(0.005)


def metric_values(text):
    """{series as written: value} of an exposition."""
    values = {}
    for line in text.decode().splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            values[series] = float(value)
    return values


class OpsTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones(ZONES)
        cls.template_dir = make_template_dir(TEMPLATES)

    def start(self, template_dir=None, args=None, **kw):
        """As ServiceTest.start, and with -ops_listen also until the operations port accepts: it
        opens after the client port."""
        service = super().start(template_dir, args, **kw)
        if "-ops_listen" in (args or []):
            deadline = time.monotonic() + 10
            while not port_open(port=OPS_PORT):
                self.assertLess(time.monotonic(), deadline, "the operations port never opened")
                time.sleep(0.01)
        return service

    def test_probes_answer_and_write_no_client_log_line(self):
        self.start(self.template_dir, OPS)
        settle()
        mark = syslog_mark()
        for path, want in [("/livez", (200, b"ok\n")), ("/readyz", (200, b"ok\n")),
                           ("/nope", (404, b"404 page not found\n"))]:
            with self.subTest(path):
                self.assertEqual(ops_get(path), want)
        self.assertEqual(wait_records(mark, 1, timeout=0.5), [])
        self.assertFalse(port_open("127.0.0.2", OPS_PORT), "bound to the address given only")

    def test_metrics_pass_promtool_and_count_known_requests(self):
        self.start(self.template_dir, OPS)
        for target, status in [(f"/mail/config-v1.1.xml?emailaddress=u@{HOSTED}", 200),
                               (f"/mail/config-v1.1.xml?emailaddress=u@{ELSEWHERE}", 404),
                               ("/mail/config-v1.1.xml?emailaddress=nobody", 404),
                               ("/probe", 404), ("/probe", 404)]:
            with Connection() as conn:
                conn.send(build_request(target))
                self.assertEqual(conn.read_reply().status, status, target)
        self.assertEqual(ops_get(f"/tls-ask?domain=autoconfig.{HOSTED}")[0], 200)
        status, text = ops_get("/metrics")
        self.assertEqual(status, 200)
        check = subprocess.run(["promtool", "check", "metrics"], input=text,
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        values = metric_values(text)
        want = {
            'tolvane_requests_total{endpoint="/mail/config-v1.1.xml",code="200"}': 1,
            'tolvane_requests_total{endpoint="/mail/config-v1.1.xml",code="404"}': 2,
            'tolvane_requests_total{endpoint="other",code="404"}': 2,
            'tolvane_request_reasons_total{reason="success"}': 1,
            'tolvane_request_reasons_total{reason="Not a Quenmark MX"}': 1,
            'tolvane_request_reasons_total{reason="Invalid query line"}': 1,
            'tolvane_request_reasons_total{reason="Invalid request, someone probing?"}': 2,
            'tolvane_request_duration_seconds_count': 5,
            # Two client lookups and the /tls-ask one.
            'tolvane_mx_lookups_total{result="accepted"}': 2,
            'tolvane_mx_lookups_total{result="refused"}': 1,
            'tolvane_mx_lookup_duration_seconds_count': 3,
            'tolvane_log_lines_total{channel="datagram"}': 5,
            'tolvane_log_lines_total{channel="stderr"}': 0,
            'tolvane_build_info{version="0.1.0"}': 1,
        }
        for series, value in want.items():
            with self.subTest(series):
                self.assertEqual(values.get(series), value)
        self.assertIn("tolvane_open_connections", values)

    def test_tls_ask_answers_for_the_provider_domains_only(self):
        self.start(self.template_dir, OPS)
        cases = [(f"autoconfig.{HOSTED}", 200), (f"AUTODISCOVER.{HOSTED}", 200),
                 (f"autoconfig.{ELSEWHERE}", 404), (f"www.{HOSTED}", 404),
                 ("autoconfig.missing.example", 404), ("", 404)]
        for name, status in cases:
            with self.subTest(name):
                self.assertEqual(ops_get(f"/tls-ask?domain={name}")[0], status)

    def test_readiness_fails_while_a_template_is_missing(self):
        template_dir = make_template_dir(TEMPLATES)
        self.start(template_dir, OPS)
        path = os.path.join(template_dir, "autodiscover.xml.template")
        os.rename(path, path + ".away")
        time.sleep(1.1)
        self.assertEqual(ops_get("/readyz"),
                         (503, f"open {template_dir}/autodiscover.xml.template: no such file or "
                               "directory\n".encode()))
        os.rename(path + ".away", path)
        time.sleep(1.1)
        self.assertEqual(ops_get("/readyz"), (200, b"ok\n"))

    def test_log_names_the_client_behind_a_trusted_proxy(self):
        service = self.start(self.template_dir, ["-trusted_proxy", "127.0.0.1/32"])
        cases = [
            ("trusted peer", "127.0.0.1", [("X-Forwarded-For", "198.51.100.7, 127.0.0.1")],
             "198.51.100.7"),
            ("several fields", "127.0.0.1",
             [("X-Forwarded-For", "203.0.113.1"), ("x-forwarded-for", "2001:db8::7")],
             "[2001:db8::7]"),
            ("malformed", "127.0.0.1", [("X-Forwarded-For", "198.51.100.7:80")], None),
            ("untrusted peer", "127.0.0.3", [("X-Forwarded-For", "198.51.100.7")], None),
        ]
        for name, source, headers, client in cases:
            with self.subTest(name):
                settle()
                with Connection() as conn:
                    conn.sock.close()
                    conn.sock = socket.socket()
                    conn.sock.settimeout(10)
                    conn.sock.bind((source, 0))
                    conn.sock.connect(("127.0.0.1", 8080))
                    mark = syslog_mark()
                    conn.send(build_request("/probe", headers=headers))
                    self.assertEqual(conn.read_reply().status, 404)
                    peer = client or f"{source}:{conn.sock.getsockname()[1]}"
                    (record,) = wait_records(mark, 1)
                    self.assertRecord(record, SEVERITY_ERR, service.pid,
                                      log_line(peer, "GET", "localhost:8080", "/probe", 404,
                                               PROBING))

    def test_drain_delay_keeps_serving_then_stops(self):
        delay = 1.0 * SLACK
        service = self.start(self.template_dir, OPS + ["-drain_delay", f"{int(delay * 1000)}ms"])
        signalled = time.monotonic()
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(wait_not_ready(), (503, b"stopping\n"))
        # New connections are still served during the delay, by the same process.
        served = 0
        while time.monotonic() - signalled < delay * 0.8:
            with Connection() as conn:
                conn.send(build_request("/probe"))
                self.assertEqual(conn.read_reply().status, 404)
                served += 1
            time.sleep(0.05)
        self.assertGreater(served, 3)
        self.assertEqual(service.proc.wait(timeout=delay + 6), 0)
        self.assertGreaterEqual(time.monotonic() - signalled, delay)
        self.assertFalse(port_open())

    def test_second_signal_during_the_delay_ends_at_once(self):
        service = self.start(self.template_dir, OPS + ["-drain_delay", "30s"])
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(wait_not_ready()[0], 503)
        began = time.monotonic()
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.proc.wait(timeout=5), -signal.SIGTERM)
        self.assertLess(time.monotonic() - began, 5)


if __name__ == "__main__":
    unittest.main()
