"""End-to-end tests of the Autodiscover endpoint ("/autodiscover/autodiscover.xml" and
"/Autodiscover/Autodiscover.xml") through the real binary: the method test, the body read and its
bound, "100 Continue", the trace lines and outcome line of each road, and a real Outlook request
answered with the shipped template.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane python3 -m unittest -v tests/e2e/test_autodiscover.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    REPO, SCRATCH, SEVERITY_ERR, SEVERITY_INFO, Connection, ServiceTest, build_request, log_line,
    make_template_dir, run_together, settle, start_syslog, stop_syslog, syslog_mark, wait_records,
    zone)

PATHS = ["/autodiscover/autodiscover.xml", "/Autodiscover/Autodiscover.xml"]
HOST = "localhost:8080"
NOT_FOUND = b"404 page not found"
LIMIT = 64 * 1024
TOO_LARGE = "http: request body too large\n"

REQUEST_NS = "http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006"
RESPONSE_SCHEMA = "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a"
RESPONSE_NS = "http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006"

TEMPLATE = ('<?xml version="1.0"?>\n'
            '<ad domain="{{.Domain}}" email="{{.Email}}" schema="{{.Schema}}"/>\n')

ZONES = {
    "hosted.example": zone("hosted.example", "@ IN MX 10 mx1.mx.quenmark.net."),
    "relay.example": zone("relay.example", "@ IN MX 10 in1.relay.quenmark-filter.net."),
    "elsewhere.example": zone("elsewhere.example", "@ IN MX 10 mail.elsewhere.example."),
}


def outlook_request(address, crlf=True):
    """An Autodiscover request document as Outlook sends it."""
    text = ('<?xml version="1.0" encoding="utf-8"?>\n'
            f'<Autodiscover xmlns="{REQUEST_NS}">\n'
            "  <Request>\n"
            f"    <EMailAddress>{address}</EMailAddress>\n"
            f"    <AcceptableResponseSchema>{RESPONSE_SCHEMA}</AcceptableResponseSchema>\n"
            "  </Request>\n"
            "</Autodiscover>\n")
    return (text.replace("\n", "\r\n") if crlf else text).encode()


def trace(address):
    """The second trace line's message for outlook_request(address)."""
    return f"{{{{{REQUEST_NS} Autodiscover}} {RESPONSE_SCHEMA} {address}}}\n".encode()


def line(peer, method, target, code, message):
    """The log line text for a request with this file's Host header."""
    return log_line(peer, method, HOST, target, code, message)


def post(path, body, headers=()):
    return build_request(path, "POST", headers=[("Content-Type", "text/xml")] + list(headers),
                         body=body)


class AutodiscoverTestCase(ServiceTest):
    templates = {"autodiscover.xml.template": TEMPLATE}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones(ZONES)
        cls.template_dir = cls.templates if isinstance(cls.templates, str) else \
            make_template_dir(cls.templates)
        cls.start_class_service(cls.template_dir)

    def tearDown(self):
        settle()

    def exchange(self, raw, records, head=False):
        """Sends raw on a fresh connection; returns (reply, peer text, connection, records)."""
        mark = syslog_mark()
        conn = Connection()
        self.addCleanup(conn.close)
        conn.send(raw)
        reply = conn.read_reply(head_request=head)
        got = wait_records(mark, records)
        self.assertEqual(len(got), records, got)
        return reply, conn.peer_text, conn, got

    def assertRecords(self, records, expected):
        """records match [(severity, line text)] one by one."""
        self.assertEqual(len(records), len(expected), records)
        for record, (severity, text) in zip(records, expected):
            self.assertRecord(record, severity, self.service.pid, text)


class MethodAndBodyTest(AutodiscoverTestCase):
    def test_only_post_in_capitals_is_taken(self):
        for path in PATHS:
            for method in ["GET", "HEAD", "post", "Post", "PUT"]:
                with self.subTest(path=path, method=method):
                    body = outlook_request("a@hosted.example") if method != "HEAD" else b""
                    reply, peer, conn, records = self.exchange(
                        build_request(path, method, body=body), 1, head=method == "HEAD")
                    self.assertErrorReply(reply, 404, NOT_FOUND, head_request=method == "HEAD")
                    self.assertRecords(records, [
                        (SEVERITY_ERR, line(peer, method, path, 404, b"GET instead of POST!"))])
                    # An unread body is skipped: the connection carries the next request.
                    mark = syslog_mark()
                    conn.send(build_request(path, "GET"))
                    self.assertErrorReply(conn.read_reply(), 404, NOT_FOUND)
                    self.assertEqual(len(wait_records(mark, 1)), 1)

    def test_empty_post_is_eof(self):
        for path in PATHS:
            for headers in [[("Content-Length", "0")], []]:
                with self.subTest(path=path, headers=headers):
                    reply, peer, conn, records = self.exchange(
                        build_request(path, "POST", headers=headers), 2)
                    self.assertErrorReply(reply, 503, b"EOF\n")
                    self.assertEqual(reply.body, b"EOF\n\n")
                    self.assertRecords(records, [
                        (SEVERITY_ERR, line(peer, "POST", path, 100, b"")),
                        (SEVERITY_ERR, line(peer, "POST", path, 503, b"EOF\n"))])
                    self.assertFalse(conn.is_closed(0.2))

    def test_body_bound(self):
        path = PATHS[0]
        document = outlook_request("a@hosted.example")
        # Exactly at the bound (padded inside a comment after the root) is read and served.
        at_limit = document + b"<!--" + b"x" * (LIMIT - len(document) - 7) + b"-->"
        self.assertEqual(len(at_limit), LIMIT)
        reply, peer, conn, records = self.exchange(post(path, at_limit), 3)
        self.assertEqual(reply.status, 200, reply.raw[:300])
        self.assertRecord(records[0], SEVERITY_ERR, self.service.pid,
                          line(peer, "POST", path, 100, at_limit))

        # The same bytes in chunks of uneven size.
        pieces = [at_limit[:1000], at_limit[1000:40000], at_limit[40000:]]
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
        reply, peer, conn, records = self.exchange(
            build_request(path, "POST", headers=[("Transfer-Encoding", "chunked")]) + chunked, 3)
        self.assertEqual(reply.status, 200, reply.raw[:300])
        self.assertRecord(records[0], SEVERITY_ERR, self.service.pid,
                          line(peer, "POST", path, 100, at_limit))

        over = at_limit + b" "
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(over), over)
        cases = [
            ("length", post(path, over)),
            ("length only, no body sent", build_request(
                path, "POST", headers=[("Content-Length", str(LIMIT + 1))])),
            ("chunked", build_request(path, "POST", headers=[("Transfer-Encoding", "chunked")])
             + chunked),
            ("huge length", build_request(path, "POST", headers=[("Content-Length", "1" * 18)])),
        ]
        for name, raw in cases:
            with self.subTest(name):
                reply, peer, conn, records = self.exchange(raw, 1)
                self.assertErrorReply(reply, 503, TOO_LARGE.encode())
                self.assertEqual(reply.body, b"http: request body too large\n\n")
                self.assertRecords(records, [
                    (SEVERITY_ERR, line(peer, "POST", path, 503, TOO_LARGE.encode()))])
                self.assertTrue(conn.is_closed(2.0))

    def test_body_cut_short_is_a_read_failure(self):
        path = PATHS[1]
        mark = syslog_mark()
        with Connection() as conn:
            conn.send(build_request(path, "POST", headers=[("Content-Length", "100")]) + b"<Auto")
            conn.sock.shutdown(1)
            reply = conn.read_reply()
            peer = conn.peer_text
        self.assertErrorReply(reply, 503, b"unexpected EOF\n")
        self.assertRecords(wait_records(mark, 1), [
            (SEVERITY_ERR, line(peer, "POST", path, 503, b"unexpected EOF\n"))])

    def test_expect_continue_gets_100_before_the_final_reply(self):
        body = outlook_request("a@hosted.example")
        for path in PATHS:
            with self.subTest(path=path), Connection() as conn:
                mark = syslog_mark()
                head = build_request(path, "POST", headers=[("Expect", "100-continue"),
                                                            ("Content-Length", str(len(body)))])
                conn.send(head)
                interim = conn.read_reply(skip_interim=False)
                self.assertEqual(interim.raw, b"HTTP/1.1 100 Continue\r\n\r\n")
                conn.send(body)
                reply = conn.read_reply(skip_interim=False)
                self.assertEqual(reply.status, 200, reply.raw)
                self.assertEqual(reply.body, self.document("hosted.example", "a@hosted.example"))
                records = wait_records(mark, 3)
                self.assertEqual(len(records), 3)
                self.assertEqual(records[-1].split(b"]: ", 1)[1], line(
                    conn.peer_text, "POST", path, 200, f":-) {self.template_dir}/".encode()))
                # Keep-alive goes on, and the next request gets its own 100.
                mark = syslog_mark()
                conn.send(head)
                self.assertEqual(conn.read_reply(skip_interim=False).status, 100)
                conn.send(body)
                self.assertEqual(conn.read_reply(skip_interim=False).status, 200)
                self.assertEqual(len(wait_records(mark, 3)), 3)

        # A bound already broken by the length is answered at once, without the 100.
        with Connection() as conn:
            conn.send(build_request(PATHS[0], "POST", headers=[
                ("Expect", "100-continue"), ("Content-Length", str(LIMIT + 1))]))
            reply = conn.read_reply(skip_interim=False)
            self.assertErrorReply(reply, 503, TOO_LARGE.encode())
            self.assertTrue(conn.is_closed(2.0))
        # A refused method never reads the body, so no 100 goes out.
        with Connection() as conn:
            conn.send(build_request(PATHS[0], "GET", headers=[
                ("Expect", "100-continue"), ("Content-Length", str(len(body)))]))
            self.assertErrorReply(conn.read_reply(skip_interim=False), 404, NOT_FOUND)

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl_with_expect_continue(self):
        body = outlook_request("a@hosted.example")
        with tempfile.NamedTemporaryFile(dir=SCRATCH, suffix=".xml", delete=False) as f:
            f.write(body)
        done = subprocess.run(
            ["curl", "-sS", "-i", "--max-time", "10", "-H", "Content-Type: text/xml",
             "-H", "Expect: 100-continue", "--data-binary", "@" + f.name,
             "http://127.0.0.1:8080" + PATHS[1]], capture_output=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"),
                        done.stdout[:200])
        self.assertTrue(done.stdout.endswith(b"\r\n\r\n" + self.document("hosted.example",
                                                                          "a@hosted.example")))

    def document(self, domain, email):
        return (TEMPLATE.replace("{{.Domain}}", domain).replace("{{.Email}}", email)
                .replace("{{.Schema}}", "")).encode()


class OutcomeLogTest(AutodiscoverTestCase):
    """Each road leaves its trace lines and its outcome line in this order."""

    def test_log_sequences(self):
        no_ns = b"<Autodiscover><Request><EMailAddress></EMailAddress></Request></Autodiscover>"
        wrong_root = b"expected element type <Autodiscover> but have <autodiscover>\n"
        cases = [
            # (body, reply status, reply message or None for the document, [(severity, code, msg)])
            (b"<autodiscover/>", 503, wrong_root,
             [(SEVERITY_ERR, 100, b"<autodiscover/>"), (SEVERITY_ERR, 503, wrong_root)]),
            (b"<Autodiscover><Request>", 503, b"XML syntax error on line 1: unexpected EOF\n",
             [(SEVERITY_ERR, 100, b"<Autodiscover><Request>"),
              (SEVERITY_ERR, 503, b"XML syntax error on line 1: unexpected EOF\n")]),
            (no_ns, 404, NOT_FOUND,
             [(SEVERITY_ERR, 100, no_ns),
              (SEVERITY_ERR, 100, b"{{ Autodiscover}  }\n"),
              (SEVERITY_ERR, 404, b"No email address in POST")]),
            (outlook_request("a@elsewhere.example"), 404, NOT_FOUND,
             [(SEVERITY_ERR, 100, outlook_request("a@elsewhere.example")),
              (SEVERITY_ERR, 100, trace("a@elsewhere.example")),
              (SEVERITY_ERR, 404, b"Not a Quenmark MX")]),
            (outlook_request("a@missing.hosted.example"), 404, NOT_FOUND,
             [(SEVERITY_ERR, 100, outlook_request("a@missing.hosted.example")),
              (SEVERITY_ERR, 100, trace("a@missing.hosted.example")),
              (SEVERITY_ERR, 404, b"DNS Lookup failed (MX)")]),
            # White space around the address stays in it.
            (outlook_request(" a@hosted.example "), 404, NOT_FOUND,
             [(SEVERITY_ERR, 100, outlook_request(" a@hosted.example ")),
              (SEVERITY_ERR, 100, trace(" a@hosted.example ")),
              (SEVERITY_ERR, 404, b"DNS Lookup failed (MX)")]),
            # No percent-decoding of an address from the document.
            (outlook_request("a%40hosted.example"), 404, NOT_FOUND,
             [(SEVERITY_ERR, 100, outlook_request("a%40hosted.example")),
              (SEVERITY_ERR, 100, trace("a%40hosted.example")),
              (SEVERITY_ERR, 404, b"Invalid query line")]),
            (outlook_request("a@hosted.example"), 200, None,
             [(SEVERITY_ERR, 100, outlook_request("a@hosted.example")),
              (SEVERITY_ERR, 100, trace("a@hosted.example")),
              (SEVERITY_INFO, 200, f":-) {self.template_dir}/".encode())]),
            (outlook_request("b&amp;c@relay.example", crlf=False), 200, None,
             [(SEVERITY_ERR, 100, outlook_request("b&amp;c@relay.example", crlf=False)),
              (SEVERITY_ERR, 100, trace("b&c@relay.example")),
              (SEVERITY_INFO, 200, f":-) {self.template_dir}/".encode())]),
        ]
        for i, (body, status, message, expected) in enumerate(cases):
            path = PATHS[i % 2]
            with self.subTest(body=body[:120], path=path):
                reply, peer, conn, records = self.exchange(post(path, body), len(expected))
                if message is None:
                    self.assertEqual(reply.status, status, reply.raw)
                    self.assertEqual(reply.header("Content-Type"), "text/xml; charset=utf-8")
                else:
                    self.assertErrorReply(reply, status, message)
                self.assertRecords(records, [(sev, line(peer, "POST", path, code, msg))
                                             for sev, code, msg in expected])

    def test_request_documents_as_decoded(self):
        """What reaches the trace line and the check, for documents Outlook-like or odd."""
        u = "<EMailAddress>u@hosted.example</EMailAddress>"
        latin = b'<?xml version="1.0" encoding="ISO-8859-1"?><Autodiscover/>'
        cases = [
            # (body, decoded record or None, outcome code, outcome message)
            (f'<a:Autodiscover xmlns:a="urn:x"><a:Request>{u}</a:Request></a:Autodiscover>',
             "{{urn:x Autodiscover}  u@hosted.example}", 200, None),
            (f"<p:Autodiscover><Request>{u}</Request></p:Autodiscover>",
             "{{p Autodiscover}  u@hosted.example}", 200, None),
            ("<Autodiscover><Request><EMailAddress>a@elsewhere.example</EMailAddress>"
             f"{u}</Request></Autodiscover>", "{{ Autodiscover}  u@hosted.example}", 200, None),
            (f"<Autodiscover><Request>{u}<EMailAddress/></Request></Autodiscover>",
             "{{ Autodiscover}  }", 404, "No email address in POST"),
            ("<Autodiscover><Request><EMailAddress>u@<b>x</b>hosted<!-- c -->.example"
             "</EMailAddress></Request></Autodiscover>",
             "{{ Autodiscover}  u@hosted.example}", 200, None),
            ("<Autodiscover><Request><EMailAddress><![CDATA[u@hosted.example]]></EMailAddress>"
             "</Request></Autodiscover>", "{{ Autodiscover}  u@hosted.example}", 200, None),
            (f"<Autodiscover>{u}<Request/></Autodiscover>", "{{ Autodiscover}  }", 404,
             "No email address in POST"),
            (f"<Autodiscover><Request><X>{u}</X></Request></Autodiscover>", "{{ Autodiscover}  }",
             404, "No email address in POST"),
            (f"<Autodiscover><Request>{u}</Request></Autodiscover><Autodiscover><<<",
             "{{ Autodiscover}  u@hosted.example}", 200, None),
            (f'<?xml version="1.0" encoding="UTF-8"?><Autodiscover><Request>{u}</Request>'
             "</Autodiscover>", "{{ Autodiscover}  u@hosted.example}", 200, None),
            (latin.decode(), None, 503, 'xml: encoding "ISO-8859-1" declared but no converter for '
                                        "it is available\n"),
            ("<Autodiscover><Request><EMailAddress>&nbsp;</EMailAddress></Request></Autodiscover>",
             None, 503, "XML syntax error on line 1: invalid character entity &nbsp;\n"),
        ]
        for i, (body, decoded, code, message) in enumerate(cases):
            path = PATHS[i % 2]
            raw = body.encode()
            with self.subTest(body=body):
                count = 2 if decoded is None else 3
                reply, peer, _, records = self.exchange(post(path, raw), count)
                expected = [(SEVERITY_ERR, line(peer, "POST", path, 100, raw))]
                if decoded is not None:
                    expected.append((SEVERITY_ERR, line(peer, "POST", path, 100,
                                                        decoded.encode() + b"\n")))
                if code == 200:
                    self.assertEqual(reply.status, 200, reply.raw)
                    self.assertEqual(ET.fromstring(reply.body).get("email"), "u@hosted.example")
                    expected.append((SEVERITY_INFO, line(peer, "POST", path, 200,
                                                         f":-) {self.template_dir}/".encode())))
                else:
                    self.assertErrorReply(reply, code,
                                          NOT_FOUND if code == 404 else message.encode())
                    expected.append((SEVERITY_ERR, line(peer, "POST", path, code,
                                                        message.encode())))
                self.assertRecords(records, expected)

    def test_concurrent_requests_keep_their_own_address_and_line_order(self):
        # Kept under NSD's response rate limit (200 answers a second to one source).
        threads, rounds = 8, 10
        failures, peers = [], {}

        def client(n):
            with Connection() as conn:
                peers[conn.peer_text] = n
                for i in range(rounds):
                    conn.send(post(PATHS[i % 2], outlook_request(f"c{n}r{i}@hosted.example")))
                    reply = conn.read_reply()
                    if ET.fromstring(reply.body).get("email") != f"c{n}r{i}@hosted.example":
                        failures.append(reply.raw)

        mark = syslog_mark()
        run_together(client, threads)
        self.assertEqual(failures, [])
        records = wait_records(mark, threads * rounds * 3)
        self.assertEqual(len(records), threads * rounds * 3)
        by_peer = {}
        for record in records:
            text = record.split(b"]: ", 1)[1]
            by_peer.setdefault(text.split(b" ", 1)[0].decode(), []).append(record)
        self.assertEqual(set(by_peer), set(peers))
        for peer, n in peers.items():
            expected = []
            for i in range(rounds):
                address, path = f"c{n}r{i}@hosted.example", PATHS[i % 2]
                expected += [
                    (SEVERITY_ERR, line(peer, "POST", path, 100, outlook_request(address))),
                    (SEVERITY_ERR, line(peer, "POST", path, 100, trace(address))),
                    (SEVERITY_INFO, line(peer, "POST", path, 200,
                                         f":-) {self.template_dir}/".encode()))]
            self.assertRecords(by_peer[peer], expected)

    def test_success_document_carries_the_address(self):
        reply, _, _, _ = self.exchange(post(PATHS[0], outlook_request("x&amp;y@Hosted.Example")), 3)
        self.assertEqual(reply.status, 200, reply.raw)
        root = ET.fromstring(reply.body)
        self.assertEqual((root.tag, root.get("domain"), root.get("email"), root.get("schema")),
                         ("ad", "Hosted.Example", "x&y@Hosted.Example", ""))


class TemplateMissingTest(AutodiscoverTestCase):
    def test_missing_template_is_503_after_both_traces(self):
        path = PATHS[1]
        file_path = os.path.join(self.template_dir, "autodiscover.xml.template")
        body = outlook_request("a@hosted.example")
        os.rename(file_path, file_path + ".away")
        try:
            reply, peer, _, records = self.exchange(post(path, body), 3)
        finally:
            os.rename(file_path + ".away", file_path)
        text = f"open {file_path}: no such file or directory\n".encode()
        self.assertErrorReply(reply, 503, text)
        self.assertRecords(records, [
            (SEVERITY_ERR, line(peer, "POST", path, 100, body)),
            (SEVERITY_ERR, line(peer, "POST", path, 100, trace("a@hosted.example"))),
            (SEVERITY_ERR, line(peer, "POST", path, 503, text))])
        reply, _, _, _ = self.exchange(post(path, body), 3)
        self.assertEqual(reply.status, 200, reply.raw)


class SyslogDownTest(AutodiscoverTestCase):
    def test_reply_goes_out_and_the_three_lines_go_to_stderr(self):
        path = PATHS[0]
        body = outlook_request("a@hosted.example", crlf=False)
        stop_syslog()
        try:
            with Connection() as conn:
                conn.send(post(path, body))
                reply = conn.read_reply()
                peer = conn.peer_text
        finally:
            start_syslog()
        self.assertEqual(reply.status, 200, reply.raw)
        stamp = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        # Each line once, with its own final line feed and no blank line after it; the body's
        # line feeds escaped, so one request's line is one entry.
        expected = b"".join(
            stamp + re.escape(line(peer, "POST", path, code, message)[:-1].replace(b"\n", b"\\x0a"))
            + b"\n" for code, message in [(100, body), (100, trace("a@hosted.example")),
                                          (200, f":-) {self.template_dir}/".encode())])
        self.assertIsNotNone(self.service.wait_stderr(expected + rb"\Z"), self.service.stderr())


class ShippedTemplateTest(AutodiscoverTestCase):
    templates = os.path.join(REPO, "templates")

    def test_outlook_request_gets_the_shipped_response(self):
        address = "user@hosted.example"
        for path in PATHS:
            with self.subTest(path=path):
                reply, peer, _, records = self.exchange(post(path, outlook_request(address)), 3)
                self.assertEqual(reply.status, 200, reply.raw)
                self.assertEqual(reply.header("Content-Type"), "text/xml; charset=utf-8")
                root = ET.fromstring(reply.body)
                self.assertEqual(root.tag, f"{{{RESPONSE_NS}}}Autodiscover")
                ns = {"r": RESPONSE_SCHEMA}
                logins = [e.text for e in root.iterfind(".//r:LoginName", ns)]
                self.assertTrue(logins, reply.body)
                self.assertEqual(set(logins), {address})
                self.assertEqual(root.findtext("r:Response/r:User/r:DisplayName", namespaces=ns),
                                 address)
                self.assertRecords(records[2:], [(SEVERITY_INFO, line(
                    peer, "POST", path, 200, f":-) {self.template_dir}/".encode()))])


if __name__ == "__main__":
    unittest.main()
