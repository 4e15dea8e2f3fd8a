"""End-to-end tests of the service frame: start-up, the option, routing, the catch-all reply, what the
HTTP server answers on its own, connection handling, and the request log as it reaches syslog.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane python3 -m unittest tests/e2e/test_frame.py
"""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    BIN, DEFAULT_TEMPLATE_DIR, PROBING, SEVERITY_ERR, SEVERITY_INFO, Connection, ServiceTest,
    build_request, log_line, make_template_dir, request, run_service, scratch_path, start_syslog,
    stop_syslog, syslog_mark, wait_records, zone)

HEAD_LIMIT = 1024 * 1024 + 4096


def usage(argv0):
    return (f"Usage of {argv0}:\n  -template_dir string\n"
            f"    \tTemplate directory (default \"{DEFAULT_TEMPLATE_DIR}\")\n"
            "  -mx_suffix string\n"
            "    \tAccepted MX host suffix, starting and ending with \".\"; repeatable; replaces"
            " the built-in ones\n"
            "  -sign_cert string\n"
            "    \tPEM file: the certificate that signs iOS profiles, then its chain\n"
            "  -sign_key string\n"
            "    \tPEM file: the private key of -sign_cert (RSA or EC, without a passphrase)\n"
            "  -domain_lookups\n"
            "    \tServe account configuration asked for without an address, for the domain the"
            " Host names\n"
            "  -ops_listen string\n"
            "    \tOperations port (/livez, /readyz, /metrics, /tls-ask) as ADDR:PORT or :PORT;"
            " off when empty\n"
            "  -drain_delay string\n"
            "    \tHow long a stop signal leaves the port serving before the stop, as 2s or 500ms"
            " (default \"0\")\n"
            "  -trusted_proxy string\n"
            "    \tCIDR of a proxy whose X-Forwarded-For names the client in the log;"
            " repeatable\n"
            ).encode()


def probing_line(conn, method, host, target):
    return log_line(conn.peer_text, method, host, target, 404, PROBING)


class StartupTest(ServiceTest):
    def test_option_errors_print_their_line_then_usage_and_exit_2(self):
        existing = make_template_dir({})
        cases = [
            (["-bogus"], "flag provided but not defined: -bogus"),
            (["--bogus=1"], "flag provided but not defined: -bogus"),
            (["-Template_dir", existing], "flag provided but not defined: -Template_dir"),
            (["-template_dir", existing, "-bogus"], "flag provided but not defined: -bogus"),
            (["-template_dir"], "flag needs an argument: -template_dir"),
            (["--template_dir"], "flag needs an argument: -template_dir"),
            (["---template_dir=x"], "bad flag syntax: ---template_dir=x"),
            (["-=x"], "bad flag syntax: -=x"),
            (["--=x"], "bad flag syntax: --=x"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                done = run_service(args, argv0="tolvane")
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr, line.encode() + b"\n" + usage("tolvane"))
                self.assertEqual(done.stdout, b"")
                self.assertFalse(done.listened)

    def test_help_prints_usage_alone_and_exits_2(self):
        for flag in ["-h", "--h", "-help", "--help"]:
            with self.subTest(flag=flag):
                done = run_service([flag], argv0="tolvane")
                self.assertEqual((done.returncode, done.stderr), (2, usage("tolvane")))
        done = run_service(["-help"], argv0=BIN)
        self.assertEqual((done.returncode, done.stderr), (2, usage(BIN)))

    def test_missing_directory_stops_with_stat_error_before_listening(self):
        present = make_template_dir({})
        cases = [
            (["-template_dir", "/nonexistent/t"], "/nonexistent/t/"),
            (["-template_dir", "/nonexistent/t/"], "/nonexistent/t/"),
            (["--template_dir=/nonexistent/eq"], "/nonexistent/eq/"),
            (["-template_dir", "  /nonexistent/spaces \t"], "/nonexistent/spaces/"),
            # White space in the Unicode sense: no-break space, ideographic space, line feed.
            (["-template_dir", "\u00a0/nonexistent/unicode\u3000\n"], "/nonexistent/unicode/"),
            # The next argument is the value even when it begins with a dash (relative to cwd).
            (["-template_dir", "-dashed"], "-dashed/"),
            (["-template_dir", present, "-template_dir", "/nonexistent/last"], "/nonexistent/last/"),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                done = run_service(args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(f"stat {shown}: no such file or directory".encode(), done.stderr)
                self.assertFalse(done.listened)

    def test_malformed_mx_suffix_stops_with_one_line_before_listening(self):
        present = make_template_dir({})
        for value in ["mx.example.net.", ".mx.example.net", ".", ".mx..example.", "", ".net.",
                      ".mx\n.example.", ".mx example."]:
            with self.subTest(value=value):
                done = run_service(["-template_dir", present, "-mx_suffix", ".ok.example.",
                                    "-mx_suffix", value])
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr, (
                    f'invalid value "{value}" for flag -mx_suffix: a suffix starts and ends with'
                    ' "." and has two or more labels, none empty, of letters, digits, "-" and'
                    ' "_"\n').encode().replace(b"\n.example", b"\\n.example"))
                self.assertFalse(done.listened)

    def test_a_word_that_is_no_flag_stops_with_one_line_before_listening(self):
        present = make_template_dir({})
        cases = [
            (["-template_dir", present, "mx_suffix", "-mx_suffix", ".x.example."], "mx_suffix"),
            (["-template_dir", present, "--", "-bogus"], "-bogus"),
            (["-", "-template_dir", present], "-"),
        ]
        for args, word in cases:
            with self.subTest(args=args):
                done = run_service(args)
                self.assertEqual((done.returncode, done.stderr), (2, (
                    f'unexpected argument "{word}": every setting is a flag (-h lists them)\n'
                ).encode()))
                self.assertFalse(done.listened)

    def test_default_directory_is_used_without_the_option(self):
        if os.path.exists(DEFAULT_TEMPLATE_DIR):
            self.start(None).stop()
        else:
            done = run_service([])
            self.assertEqual(done.returncode, 2)
            self.assertIn(f"stat {DEFAULT_TEMPLATE_DIR}: no such file or directory".encode(),
                          done.stderr)

    def test_only_a_missing_path_stops_start_up(self):
        plain_file = scratch_path("plain-file")
        with open(plain_file, "w") as f:
            f.write("not a directory\n")
        present = make_template_dir({})
        cases = [
            ["-template_dir", plain_file],  # a plain file
            ["-template_dir", plain_file + "/below"],  # ENOTDIR, not ENOENT
            ["-template_dir="],  # empty value becomes "/"
            ["-template_dir", "/nonexistent/first", "-template_dir", present],  # last one counts
        ]
        for args in cases:
            with self.subTest(args=args):
                service = self.start(None, args)
                try:
                    reply, conn = request(build_request("/x"))
                    conn.close()
                    self.assertEqual(reply.status, 404)
                finally:
                    service.stop()

    def test_taken_port_stops_with_listen_error(self):
        present = make_template_dir({})
        for family, address in [(socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")]:
            with self.subTest(address=address), socket.socket(family, socket.SOCK_STREAM) as taken:
                # Earlier tests leave connections on 8080 in TIME_WAIT; a listener blocks bind anyway.
                taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                taken.bind((address, 8080))
                taken.listen()
                done = run_service(["-template_dir", present])
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"listen tcp :8080: bind: address already in use", done.stderr)

    def test_listens_on_ipv4_and_ipv6(self):
        service = self.start(make_template_dir({}))
        for host in ["127.0.0.1", "::1"]:
            with self.subTest(host=host), Connection(host) as conn:
                mark = syslog_mark()
                conn.send(build_request("/v", host="h"))
                self.assertEqual(conn.read_reply().status, 404)
                (record,) = wait_records(mark, 1)
                self.assertRecord(record, SEVERITY_ERR, service.pid,
                                  probing_line(conn, "GET", "h", "/v"))


class TemplateDirInUseTest(ServiceTest):
    """The normalised directory shows in the success line and in the template path."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones(
            {"hosted.example": zone("hosted.example", "@ IN MX 10 mx1.mx.quenmark.net.")})

    def test_trimmed_value_gets_one_final_slash(self):
        directory = make_template_dir({"config-v1.1.xml.template": "<?xml version=\"1.0\"?>\n"
                                                                   "<e>{{.Email}}</e>\n"})
        for value in [f"  {directory}\t ", directory + "/"]:
            with self.subTest(value=value):
                service = self.start(value)
                try:
                    mark = syslog_mark()
                    reply, conn = request(build_request(
                        "/mail/config-v1.1.xml?emailaddress=a@hosted.example"))
                    peer = conn.peer_text
                    conn.close()
                    self.assertEqual(reply.status, 200, reply.raw)
                    self.assertEqual(reply.body,
                                     b"<?xml version=\"1.0\"?>\n<e>a@hosted.example</e>\n")
                    records = wait_records(mark, 1)
                    self.assertRecord(records[-1], SEVERITY_INFO, service.pid,
                                      f"{peer} GET localhost:8080 "
                                      f"/mail/config-v1.1.xml?emailaddress=a@hosted.example 200 "
                                      f":-) {directory}/\n".encode())
                finally:
                    service.stop()

    def test_missing_template_names_the_normalised_path(self):
        directory = make_template_dir({})
        self.start(f" {directory} ")
        reply, conn = request(build_request("/email.mobileconfig?email=a@hosted.example"))
        conn.close()
        text = f"open {directory}/mobileconfig.xml.template: no such file or directory\n"
        self.assertErrorReply(reply, 503, text.encode())


class RoutingTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_class_service(make_template_dir({}))

    def probe(self, conn, method, target, host="localhost:8080", body=b"", version="HTTP/1.1"):
        """Sends one request that throw404 must answer; checks the reply and its log record."""
        mark = syslog_mark()
        conn.send(build_request(target, method, host, body=body, version=version))
        reply = conn.read_reply(head_request=method == "HEAD")
        self.assertErrorReply(reply, 404, b"Not Found", head_request=method == "HEAD")
        (record,) = wait_records(mark, 1)
        self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                          probing_line(conn, method, host or "", target))
        return reply

    def test_throw404_answers_every_method_and_logs_it(self):
        with Connection() as conn:
            for method in ["GET", "POST", "HEAD", "DELETE", "PUT", "OPTIONS", "PATCH"]:
                with self.subTest(method=method):
                    body = b"a=b" if method in ("POST", "PUT") else b""
                    # After HEAD only the head may come: the next method's reply must parse.
                    self.probe(conn, method, "/x?a=b", body=body)
            self.assertFalse(conn.is_closed(0.2))

    def test_log_line_shows_host_and_target_as_received(self):
        cases = [
            ("/x", "localhost:8080"),
            ("/", "localhost:8080"),
            ("/x?", "localhost:8080"),  # a lone "?" is kept
            ("/x?a=%41&b=+c;d", "localhost:8080"),  # raw query unchanged
            ("/%7Euser/a%20b", "localhost:8080"),  # the client's valid escaping kept
            ("/x", "Other.Example:81"),
        ]
        with Connection() as conn:
            for target, host in cases:
                with self.subTest(target=target, host=host):
                    self.probe(conn, "GET", target, host)

    def test_absolute_target_logs_its_host_and_whole_target(self):
        with Connection() as conn:
            mark = syslog_mark()
            conn.send(b"GET http://example.test/x?a=b HTTP/1.1\r\nHost: other.test\r\n\r\n")
            self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
            (record,) = wait_records(mark, 1)
            self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                              probing_line(conn, "GET", "example.test", "http://example.test/x?a=b"))

    def test_route_paths_match_exactly(self):
        near_misses = [
            "/Config-v1.1.xml", "/config-v1.1.xml/", "/mail/config-v1.1.xml/", "/MAIL/config-v1.1.xml",
            "/email.mobileconfig/", "/Email.mobileconfig", "/autodiscover/Autodiscover.xml",
            "/Autodiscover/autodiscover.xml", "/AUTODISCOVER/AUTODISCOVER.XML",
            "/autodiscover/autodiscover.xml/", "/config-v1.1.xmlx", "/mail",
        ]
        with Connection() as conn:
            for path in near_misses:
                with self.subTest(path=path):
                    self.probe(conn, "GET", path)

    def test_unclean_paths_are_redirected_by_the_server(self):
        cases = [
            ("//config-v1.1.xml", "/config-v1.1.xml"),
            ("/./config-v1.1.xml?q=1", "/config-v1.1.xml?q=1"),
            ("/mail/../config-v1.1.xml", "/config-v1.1.xml"),
            ("/mail//config-v1.1.xml/", "/mail/config-v1.1.xml/"),
            ("/a/./b/?x=%41", "/a/b/?x=%41"),
        ]
        with Connection() as conn:
            mark = syslog_mark()
            for target, location in cases:
                for method in ["GET", "POST", "HEAD"]:
                    with self.subTest(target=target, method=method):
                        conn.send(build_request(target, method))
                        reply = conn.read_reply(head_request=method == "HEAD")
                        self.assertEqual(reply.status, 301, reply.raw)
                        self.assertEqual(reply.header("Location"), location)
                        if method == "GET":
                            self.assertIn(f'<a href="{location}">'.encode(), reply.body)
                            self.assertTrue(reply.header("Content-Type").startswith("text/html"))
                        elif method == "POST":
                            self.assertEqual(reply.body, b"")
            # The endpoints never saw those: the next record is the probe sent now.
            self.probe(conn, "GET", "/after-redirects")
            self.assertEqual(len(wait_records(mark, 2, timeout=0.3)), 1)
            # Following the redirect reaches the query endpoint, which refuses the empty address.
            conn.send(build_request("/config-v1.1.xml"))
            reply = conn.read_reply()
            self.assertErrorReply(reply, 404, b"404 page not found")

    def test_asterisk_and_connect_are_answered_by_the_server(self):
        cases = [
            (b"OPTIONS * HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 200, None),
            (b"GET * HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 400, None),
            (b"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n", 404,
             b"404 page not found\n"),
        ]
        mark = syslog_mark()
        for raw, status, body in cases:
            with self.subTest(raw=raw):
                reply, conn = request(raw)
                conn.close()
                self.assertEqual(reply.status, status, reply.raw)
                if body is not None:
                    self.assertEqual(reply.body, body)
        with Connection() as conn:
            self.probe(conn, "GET", "/after-server-replies")
        self.assertEqual(len(wait_records(mark, 2, timeout=0.3)), 1)

    def test_head_larger_than_the_limit_gets_431_and_close(self):
        def head_of(size):
            """A head of exactly size bytes, final blank line included, in fields of ~1 KiB."""
            head = b"GET /big HTTP/1.1\r\nHost: localhost:8080\r\n"
            i = 0
            while size - len(head) - 2 > 2048:
                head += b"X-Pad-%d: %s\r\n" % (i, b"a" * 1000)
                i += 1
            last = b"X-Pad-%d: " % i
            return head + last + b"a" * (size - len(head) - len(last) - 4) + b"\r\n\r\n"

        with Connection() as conn:
            conn.send(head_of(HEAD_LIMIT))
            self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
        with Connection() as conn:
            conn.send(head_of(HEAD_LIMIT + 1))
            self.assertEqual(conn.read_reply().status, 431)
            self.assertTrue(conn.is_closed())

    def test_malformed_requests_get_400_and_close(self):
        cases = [
            b"GET\r\n\r\n",
            b"GET /x\r\nHost: a\r\n\r\n",
            b"GET /x HTTP/1.1 extra\r\nHost: a\r\n\r\n",
            b"GET /x FTP/1.1\r\nHost: a\r\n\r\n",
            b"G\x01T /x HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
            b"GET /x HTTP/1.1\r\n\r\n",  # HTTP/1.1 without Host
        ]
        mark = syslog_mark()
        for raw in cases:
            with self.subTest(raw=raw), Connection() as conn:
                conn.send(raw)
                self.assertEqual(conn.read_reply().status, 400)
                self.assertTrue(conn.is_closed())
        with Connection() as conn:
            self.probe(conn, "GET", "/after-bad-requests")
        self.assertEqual(len(wait_records(mark, 2, timeout=0.3)), 1)

    def test_http10_without_host_is_served_and_closed(self):
        with Connection() as conn:
            self.probe(conn, "GET", "/old", host=None, version="HTTP/1.0")
            self.assertTrue(conn.is_closed())

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        with Connection() as conn:
            for i in range(3):
                self.probe(conn, "GET", f"/seq{i}")
            self.assertFalse(conn.is_closed(0.2))
            # Pipelined: three requests in one write, three replies and records in order.
            mark = syslog_mark()
            conn.send(b"".join(build_request(f"/pipe{i}") for i in range(3)))
            for i in range(3):
                self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
            records = wait_records(mark, 3)
            self.assertEqual(len(records), 3)
            for i, record in enumerate(records):
                self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                                  probing_line(conn, "GET", "localhost:8080", f"/pipe{i}"))
            self.assertFalse(conn.is_closed(0.2))

    def test_connection_close_is_honoured(self):
        for version, headers in [("HTTP/1.1", [("Connection", "close")]), ("HTTP/1.0", [])]:
            with self.subTest(version=version), Connection() as conn:
                conn.send(build_request("/bye", version=version, headers=headers))
                self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
                self.assertTrue(conn.is_closed())


class SyslogDownTest(ServiceTest):
    def test_reply_still_sent_and_line_goes_to_stderr(self):
        service = self.start(make_template_dir({}))
        stop_syslog()
        try:
            with Connection() as conn:
                conn.send(build_request("/x?a=b"))
                self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
                line = probing_line(conn, "GET", "localhost:8080", "/x?a=b")
            pattern = rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(line[:-1]) + rb"\n"
            self.assertIsNotNone(service.wait_stderr(pattern), service.stderr())
        finally:
            start_syslog()
        # With the listener back, lines go to syslog again.
        self.assertProbeLogged(service, "/back")

if __name__ == "__main__":
    unittest.main()
