"""End-to-end tests of the query endpoints ("/config-v1.1.xml", "/mail/config-v1.1.xml" and
"/email.mobileconfig") through the real binary: the query parameter rules, the mail-domain check
against NSD and the stub server, template rendering, and the exact log records.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane python3 -m unittest -v tests/e2e/test_query.py
"""

import os
import plistlib
import re
import sys
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conformance"))
import check_profile  # noqa: E402
from tolvane_e2e import (  # noqa: E402
    REPO, SEVERITY_ERR, SEVERITY_INFO, Connection, ServiceTest, StubDns, build_request, log_line,
    make_template_dir, run_together, serve_zones, settle, start_service, stop_nsd, syslog_mark,
    wait_records, write_resolv_conf, zone)

NOT_FOUND = b"404 page not found"
INVALID = "Invalid query line"
UNESCAPE = "Unescape Query Failed"
DNS_FAILED = "DNS Lookup failed (MX)"
NOT_OURS = "Not a Quenmark MX"
ASPEN = "application/x-apple-aspen-config"
TEXT_XML = "text/xml; charset=utf-8"

CONFIG_TEMPLATE = ('<?xml version="1.0"?>\n'
                   '<config domain="{{.Domain}}" email="{{.Email}}" schema="{{.Schema}}"/>\n')
MOBILE_TEMPLATE = '<?xml version="1.0"?>\n<profile domain="{{.Domain}}" email="{{.Email}}"/>\n'
TEMPLATES = {"config-v1.1.xml.template": CONFIG_TEMPLATE,
             "mobileconfig.xml.template": MOBILE_TEMPLATE}

# (path, query parameter, the other endpoint's parameter, template file, success content type)
CONFIG = ("/mail/config-v1.1.xml", "emailaddress", "email", "config-v1.1.xml.template", TEXT_XML)
CONFIG_ROOT = ("/config-v1.1.xml", "emailaddress", "email", "config-v1.1.xml.template", TEXT_XML)
IOS = ("/email.mobileconfig", "email", "emailaddress", "mobileconfig.xml.template", ASPEN)
ENDPOINTS = [CONFIG_ROOT, CONFIG, IOS]

ZONES = {
    "hosted.example": zone("hosted.example", "@ IN MX 10 mx1.mx.quenmark.net.\n"
                                             "@ IN A 192.0.2.10\n"),
    "relay.example": zone("relay.example", "@ IN MX 10 in1.relay.quenmark-filter.net."),
    "elsewhere.example": zone("elsewhere.example", "@ IN MX 10 mail.elsewhere.example."),
    # The lowest preference value decides, wherever the others point.
    "backup.example": zone("backup.example", "@ IN MX 10 mail.elsewhere.example.\n"
                                             "@ IN MX 20 mx2.mx.quenmark.net."),
    "primary.example": zone("primary.example", "@ IN MX 10 mx1.mx.quenmark.net.\n"
                                               "@ IN MX 20 mail.elsewhere.example."),
    "coin.example": zone("coin.example", "@ IN MX 10 mx1.mx.quenmark.net.\n"
                                         "@ IN MX 10 mail.elsewhere.example."),
    "nomx.example": zone("nomx.example", "@ IN A 192.0.2.1"),
    "nullmx.example": zone("nullmx.example", "@ IN MX 0 ."),
    "bare.example": zone("bare.example", "@ IN MX 10 mx.quenmark.net."),
    "near.example": zone("near.example", "@ IN MX 10 evilmx.quenmark.net."),
    "xn--bcher-kva.example": zone("xn--bcher-kva.example", "@ IN MX 10 mx3.mx.quenmark.net."),
}


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def render(template, domain, email, schema=""):
    """What the service should make of one of the test templates."""
    return (template.replace("{{.Domain}}", xml_escape(domain))
            .replace("{{.Email}}", xml_escape(email))
            .replace("{{.Schema}}", xml_escape(schema))).encode()


class EndpointTestCase(ServiceTest):
    """A service on NSD's zones and a template dir of test templates, shared by the class."""

    templates = TEMPLATES

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones(ZONES)
        cls.template_dir = make_template_dir(cls.templates)
        cls.start_class_service(cls.template_dir)

    def tearDown(self):
        settle()

    def exchange(self, raw, records=1, head=False, host="127.0.0.1"):
        """Sends raw on a fresh connection; returns (reply, peer text, the records it caused)."""
        mark = syslog_mark()
        with Connection(host) as conn:
            conn.send(raw)
            reply = conn.read_reply(head_request=head)
            peer = conn.peer_text
        got = wait_records(mark, records)
        self.assertEqual(len(got), records, got)
        return reply, peer, got

    def assertServed(self, endpoint, query, email, method="GET", host="localhost:8080"):
        """A request with this raw query gets the rendered document for email, and the 200 line."""
        path, _, _, template_file, content_type = endpoint
        target = path + ("?" + query if query is not None else "")
        reply, peer, (record,) = self.exchange(build_request(target, method, host))
        domain = email.split("@", 1)[1]
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.header("Content-Type"), content_type, reply.raw)
        self.assertEqual(reply.body, render(self.templates[template_file], domain, email))
        self.assertRecord(record, SEVERITY_INFO, self.service.pid,
                          log_line(peer, method, host, target, 200, f":-) {self.template_dir}/"))

    def assertRefused(self, endpoint, query, message, method="GET", host="localhost:8080"):
        """A request with this raw query gets the 404 error reply and one err line with message."""
        target = endpoint[0] + ("?" + query if query is not None else "")
        reply, peer, (record,) = self.exchange(build_request(target, method, host))
        self.assertErrorReply(reply, 404, NOT_FOUND)
        self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                          log_line(peer, method, host, target, 404, message))


class QueryParameterTest(EndpointTestCase):
    # {p} is the endpoint's own parameter, {o} the other endpoint's. The expectation is the address
    # that reaches the document, or the log message of the refusal.
    CASES = [
        ("{p}=a@hosted.example", ("ok", "a@hosted.example")),
        ("{P}=a@hosted.example", ("no", INVALID)),  # names are case-sensitive
        ("{o}=a@hosted.example", ("no", INVALID)),
        ("{o}=b@elsewhere.example&{p}=a@hosted.example", ("ok", "a@hosted.example")),
        ("{p}=a@hosted.example&{p}=b@elsewhere.example", ("ok", "a@hosted.example")),
        ("{p}=b@elsewhere.example&{p}=a@hosted.example", ("no", NOT_OURS)),
        ("{p}=a%40hosted.example", ("ok", "a@hosted.example")),
        ("{p}=a%2540hosted.example", ("ok", "a@hosted.example")),
        ("{p}=a+b@hosted.example", ("ok", "a b@hosted.example")),
        ("{p}=a%2Bb@hosted.example", ("ok", "a+b@hosted.example")),  # the second decoding keeps "+"
        ("{p}=jo%2Btag%2540hosted.example", ("ok", "jo+tag@hosted.example")),
        ("{p}=a%252Bb@hosted.example", ("ok", "a+b@hosted.example")),  # decoded twice, not thrice
        ("{p}=a%2525@hosted.example", ("ok", "a%@hosted.example")),
        ("{p}=a%3Cb%26c%22d%27@hosted.example", ("ok", "a<b&c\"d'@hosted.example")),
        ("{p}=a%25zz@hosted.example", ("no", UNESCAPE)),
        ("{p}=a%25@hosted.example", ("no", UNESCAPE)),
        ("{p}=a%25", ("no", UNESCAPE)),
        ("{p}=a%zz@hosted.example", ("no", INVALID)),  # the pair is dropped
        ("{p}=a%@hosted.example", ("no", INVALID)),
        ("{p}=a%zz@hosted.example&{p}=c@hosted.example", ("ok", "c@hosted.example")),
        ("x=%zz&{p}=a@hosted.example", ("ok", "a@hosted.example")),
        ("{p}=a@hosted.example;x=1", ("ok", "a@hosted.example")),
        ("x=1;{p}=a@hosted.example", ("ok", "a@hosted.example")),
        ("&&{p}=a@hosted.example&&", ("ok", "a@hosted.example")),
        ("{p}=a@hosted.example=x", ("no", DNS_FAILED)),  # split at the first "=" only
        (None, ("no", INVALID)),  # no query at all
        ("", ("no", INVALID)),  # a lone "?"
        ("{p}", ("no", INVALID)),
        ("{p}=", ("no", INVALID)),
    ]

    def test_parameter_rules(self):
        for endpoint in [CONFIG, IOS]:
            path, own, other = endpoint[:3]
            capitalised = own[0].upper() + own[1:]
            for query, (kind, value) in self.CASES:
                if query is not None:
                    query = query.format(p=own, P=capitalised, o=other)
                with self.subTest(path=path, query=query):
                    if kind == "ok":
                        self.assertServed(endpoint, query, value)
                    else:
                        self.assertRefused(endpoint, query, value)

    def test_without_domain_lookups_address_less_requests_get_todays_replies(self):
        self.assertRefused(CONFIG, None, INVALID, host="autoconfig.hosted.example")
        self.assertProbeLogged(self.service, "/.well-known/autoconfig/mail/config-v1.1.xml")

    def test_every_path_serves_its_document_and_logs_the_request_as_received(self):
        for endpoint in ENDPOINTS:
            with self.subTest(path=endpoint[0]):
                self.assertServed(endpoint, f"{endpoint[1]}=a@hosted.example", "a@hosted.example")
                # Host, method and the raw query exactly as the client sent them.
                self.assertServed(endpoint, f"x=%41&{endpoint[1]}=M.Q%40hosted.example&y=+",
                                  "M.Q@hosted.example", host="Autoconfig.Hosted.Example:8443")

    def test_absolute_target_logs_its_host_and_whole_target(self):
        target = ("http://autoconfig.hosted.example/mail/config-v1.1.xml"
                  "?emailaddress=a%40hosted.example")
        raw = (f"GET {target} HTTP/1.1\r\nHost: other.test\r\n\r\n").encode()
        reply, peer, (record,) = self.exchange(raw)
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.body, render(CONFIG_TEMPLATE, "hosted.example", "a@hosted.example"))
        self.assertRecord(record, SEVERITY_INFO, self.service.pid,
                          log_line(peer, "GET", "autoconfig.hosted.example", target, 200,
                                   f":-) {self.template_dir}/"))

    def test_ipv6_peer_in_brackets(self):
        target = "/email.mobileconfig?email=a@hosted.example"
        reply, peer, (record,) = self.exchange(build_request(target), host="::1")
        self.assertTrue(peer.startswith("[::1]:"), peer)
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertRecord(record, SEVERITY_INFO, self.service.pid, log_line(
            peer, "GET", "localhost:8080", target, 200, f":-) {self.template_dir}/"))

    def test_escaped_document_stays_well_formed(self):
        reply, _, _ = self.exchange(build_request(
            "/mail/config-v1.1.xml?emailaddress=%22%3E%3Cx%20y%3D%27%26lt%3B@hosted.example"))
        self.assertEqual(reply.status, 200, reply.raw)
        root = ET.fromstring(reply.body)
        self.assertEqual(root.get("email"), "\"><x y='&lt;@hosted.example")
        self.assertEqual(list(root), [])

    def test_method_and_body_are_ignored(self):
        form = [("Content-Type", "application/x-www-form-urlencoded")]
        for endpoint in [CONFIG, IOS]:
            path, own = endpoint[:2]
            with self.subTest(path=path):
                # The form names another address: only the query counts.
                with Connection() as conn:
                    for method in ["POST", "PUT", "DELETE"]:
                        mark = syslog_mark()
                        form_body = f"{own}=b@elsewhere.example".encode()
                        conn.send(build_request(f"{path}?{own}=a@hosted.example", method,
                                                headers=form, body=form_body))
                        reply = conn.read_reply()
                        self.assertEqual(reply.status, 200, reply.raw)
                        self.assertEqual(reply.body, render(self.templates[endpoint[3]],
                                                            "hosted.example", "a@hosted.example"))
                        (record,) = wait_records(mark, 1)
                        self.assertRecord(record, SEVERITY_INFO, self.service.pid, log_line(
                            conn.peer_text, method, "localhost:8080",
                            f"{path}?{own}=a@hosted.example", 200, f":-) {self.template_dir}/"))
                    # A form body alone is no address; the connection still carries requests.
                    mark = syslog_mark()
                    conn.send(build_request(path, "POST", headers=form,
                                            body=f"{own}=a@hosted.example".encode()))
                    self.assertErrorReply(conn.read_reply(), 404, NOT_FOUND)
                    (record,) = wait_records(mark, 1)
                    self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                                      log_line(conn.peer_text, "POST", "localhost:8080", path, 404,
                                               INVALID))
                    mark = syslog_mark()
                    conn.send(build_request(f"{path}?{own}=a@hosted.example"))
                    self.assertEqual(conn.read_reply().status, 200)
                    self.assertEqual(len(wait_records(mark, 1)), 1)

    def test_head_runs_the_whole_procedure_and_sends_no_body(self):
        for endpoint in [CONFIG, IOS]:
            path, own = endpoint[:2]
            with self.subTest(path=path), Connection() as conn:
                target = f"{path}?{own}=a@hosted.example"
                mark = syslog_mark()
                conn.send(build_request(target))
                got = conn.read_reply()
                mark += len(wait_records(mark, 1))
                conn.send(build_request(target, "HEAD"))
                head = conn.read_reply(head_request=True)
                self.assertEqual(head.status, 200, head.raw)
                self.assertEqual([h for h in head.headers if h[0] != "Date"],
                                 [h for h in got.headers if h[0] != "Date"])
                (record,) = wait_records(mark, 1)
                self.assertRecord(record, SEVERITY_INFO, self.service.pid,
                                  log_line(conn.peer_text, "HEAD", "localhost:8080", target, 200,
                                           f":-) {self.template_dir}/"))
                # The DNS check runs too: a refusal shows in the log.
                mark = syslog_mark()
                refused = f"{path}?{own}=a@elsewhere.example"
                conn.send(build_request(refused, "HEAD"))
                self.assertErrorReply(conn.read_reply(head_request=True), 404, NOT_FOUND,
                                      head_request=True)
                (record,) = wait_records(mark, 1)
                self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                                  log_line(conn.peer_text, "HEAD", "localhost:8080", refused, 404,
                                           NOT_OURS))
                # No stray body bytes: the next reply on the connection parses.
                mark = syslog_mark()
                conn.send(build_request(target))
                self.assertEqual(conn.read_reply().body, got.body)
                self.assertEqual(len(wait_records(mark, 1)), 1)
                self.assertFalse(conn.is_closed(0.2))


class DomainCheckTest(EndpointTestCase):
    # (address as it reaches the endpoint, expectation): the address is sent percent-encoded once.
    CASES = [
        ("a@hosted.example", ("ok", None)),
        ("@hosted.example", ("ok", None)),  # empty local part
        ("a@Hosted.EXAMPLE", ("ok", None)),  # looked up as typed, Domain keeps the case
        ("a@hosted.example.", ("ok", None)),  # absolute name
        ("a@relay.example", ("ok", None)),
        ("a@primary.example", ("ok", None)),
        ("a@xn--bcher-kva.example", ("ok", None)),
        ("a b@hosted.example", ("ok", None)),  # the local part is not examined
        ("", ("no", INVALID)),
        ("ahosted.example", ("no", INVALID)),
        ("a@b@hosted.example", ("no", INVALID)),
        ("@", ("no", DNS_FAILED)),
        ("a@", ("no", DNS_FAILED)),
        ("a@missing.hosted.example", ("no", DNS_FAILED)),  # NXDOMAIN
        ("a@unserved.example", ("no", DNS_FAILED)),  # REFUSED by NSD
        ("a@nomx.example", ("no", DNS_FAILED)),  # address records only
        ("a@b\u00fccher.example", ("no", DNS_FAILED)),  # Unicode form
        ("a@hosted.example ", ("no", DNS_FAILED)),
        (" a@hosted.example\t", ("no", DNS_FAILED)),
        ("a@hosted..example", ("no", DNS_FAILED)),
        ("a@-hosted.example", ("no", DNS_FAILED)),
        ("a@192.0.2.10", ("no", DNS_FAILED)),
        ("a@mx1.onion", ("no", DNS_FAILED)),
        ("a@elsewhere.example", ("no", NOT_OURS)),
        ("a@backup.example", ("no", NOT_OURS)),  # backup under the suffix does not count
        ("a@bare.example", ("no", NOT_OURS)),  # the suffix domain itself
        ("a@near.example", ("no", NOT_OURS)),  # "evilmx.quenmark.net." is not below it
        ("a@nullmx.example", ("no", NOT_OURS)),
    ]

    def test_domain_check_outcomes(self):
        for i, (address, (kind, message)) in enumerate(self.CASES):
            endpoint = [CONFIG, IOS, CONFIG_ROOT][i % 3]
            query = f"{endpoint[1]}={quote(address, safe='')}"
            with self.subTest(address=address, path=endpoint[0]):
                if kind == "ok":
                    self.assertServed(endpoint, query, address)
                else:
                    self.assertRefused(endpoint, query, message)

    def test_equal_preference_exchangers_are_picked_at_random(self):
        statuses = set()
        for _ in range(40):
            reply, _, (record,) = self.exchange(
                build_request("/mail/config-v1.1.xml?emailaddress=a@coin.example"))
            statuses.add(reply.status)
            if reply.status == 404:
                self.assertTrue(record.endswith(b" 404 " + NOT_OURS.encode() + b"\n"), record)
            if statuses == {200, 404}:
                break
        self.assertEqual(statuses, {200, 404})


class DomainLookupsTest(EndpointTestCase):
    """-domain_lookups: a request without an address is served for the domain its Host names, with
    the client's placeholder as the address; the well-known path is bound."""

    WELL_KNOWN = "/.well-known/autoconfig/mail/config-v1.1.xml"

    @classmethod
    def setUpClass(cls):
        ServiceTest.setUpClass()
        cls.serve_class_zones(ZONES)
        cls.template_dir = make_template_dir(cls.templates)
        cls.service = start_service(cls.template_dir, args=["-domain_lookups"])
        cls.addClassCleanup(cls.service.stop)

    def test_the_host_names_the_domain(self):
        cases = [
            (CONFIG[0], "autoconfig.hosted.example", "hosted.example", 200, None),
            (CONFIG_ROOT[0], "AUTOCONFIG.hosted.example:8080", "hosted.example", 200, None),
            (self.WELL_KNOWN, "hosted.example:443", "hosted.example", 200, None),
            (self.WELL_KNOWN, "elsewhere.example", None, 404, NOT_OURS),
            (self.WELL_KNOWN, "a_b..example", None, 404, DNS_FAILED),
            (CONFIG[0], "hosted.example", None, 404, INVALID),  # no "autoconfig." label
        ]
        for path, host, domain, status, message in cases:
            with self.subTest(path=path, host=host):
                reply, peer, (record,) = self.exchange(build_request(path, "GET", host))
                if status == 200:
                    self.assertEqual(reply.status, 200, reply.raw)
                    self.assertEqual(reply.body, render(CONFIG_TEMPLATE, domain, "%EMAILADDRESS%"))
                    self.assertRecord(record, SEVERITY_INFO, self.service.pid,
                                      log_line(peer, "GET", host, path, 200,
                                               f":-) {self.template_dir}/"))
                else:
                    self.assertErrorReply(reply, 404, NOT_FOUND)
                    self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                                      log_line(peer, "GET", host, path, 404, message))

    def test_an_address_is_served_at_the_well_known_path_too(self):
        endpoint = (self.WELL_KNOWN,) + CONFIG[1:]
        self.assertServed(endpoint, "emailaddress=jo%2Btag%40hosted.example", "jo+tag@hosted.example",
                          host="elsewhere.example")


class GivenSuffixTest(EndpointTestCase):
    """-mx_suffix replaces the built-in suffixes; the refusal keeps its text."""

    @classmethod
    def setUpClass(cls):
        ServiceTest.setUpClass()
        cls.serve_class_zones(ZONES)
        cls.template_dir = make_template_dir(cls.templates)
        cls.service = start_service(cls.template_dir, args=[
            "-mx_suffix", ".elsewhere.example.", "--mx_suffix=.relay.quenmark-filter.net."])
        cls.addClassCleanup(cls.service.stop)

    def test_given_suffixes_alone_are_accepted(self):
        cases = [
            ("a@elsewhere.example", ("ok", None)),  # mail.elsewhere.example.
            ("a@backup.example", ("ok", None)),  # its most preferred is mail.elsewhere.example.
            ("a@relay.example", ("ok", None)),  # the second suffix given
            ("a@hosted.example", ("no", NOT_OURS)),  # the built-in provider suffix is gone
            ("a@primary.example", ("no", NOT_OURS)),
        ]
        for i, (address, (kind, message)) in enumerate(cases):
            endpoint = [CONFIG, IOS][i % 2]
            query = f"{endpoint[1]}={address}"
            with self.subTest(address=address):
                if kind == "ok":
                    self.assertServed(endpoint, query, address)
                else:
                    self.assertRefused(endpoint, query, message)


class SearchListTest(EndpointTestCase):
    """A domain without a final dot is also tried with the resolver's search domains."""

    @classmethod
    def setUpClass(cls):
        ServiceTest.setUpClass()
        write_resolv_conf(search=("example",))
        serve_zones(ZONES)
        cls.addClassCleanup(stop_nsd)
        cls.template_dir = make_template_dir(cls.templates)
        cls.start_class_service(cls.template_dir)
        cls.addClassCleanup(write_resolv_conf)

    def test_search_domains(self):
        cases = [
            ("a@hosted", ("ok", None)),  # found as hosted.example.; Domain stays as typed
            ("a@relay", ("ok", None)),
            ("a@elsewhere", ("no", NOT_OURS)),
            ("a@hosted.example", ("ok", None)),
            ("a@hosted.", ("no", DNS_FAILED)),  # absolute: no search
            ("a@missing", ("no", DNS_FAILED)),
        ]
        for address, (kind, message) in cases:
            with self.subTest(address=address):
                query = f"emailaddress={address}"
                if kind == "ok":
                    self.assertServed(CONFIG, query, address)
                else:
                    self.assertRefused(CONFIG, query, message)


class RealTemplatesTest(EndpointTestCase):
    """The example templates shipped in templates/, rendered and parsed as their clients would."""

    templates = {}

    @classmethod
    def setUpClass(cls):
        ServiceTest.setUpClass()
        cls.serve_class_zones(ZONES)
        cls.template_dir = os.path.join(REPO, "templates")
        for name in TEMPLATES:
            with open(os.path.join(cls.template_dir, name)) as f:
                cls.templates[name] = f.read()
        cls.start_class_service(cls.template_dir)

    def expected(self, name, domain, email):
        """The shipped template with its trimmed comment removed and the fields filled in."""
        text = re.sub(r"\s*\{\{- /\*.*?\*/\}\}", "", self.templates[name], flags=re.S)
        return render(text, domain, email)

    def fetch(self, endpoint, email):
        path, own, _, name, content_type = endpoint
        target = f"{path}?{own}={quote(email, safe='@')}"
        reply, peer, (record,) = self.exchange(build_request(target))
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.header("Content-Type"), content_type)
        expected = self.expected(name, email.split("@")[1], email)
        if b"{{" not in expected:
            self.assertEqual(reply.body, expected)
        self.assertRecord(record, SEVERITY_INFO, self.service.pid,
                          log_line(peer, "GET", "localhost:8080", target, 200,
                                   f":-) {self.template_dir}/"))
        return reply.body

    def test_account_configuration_document(self):
        body = self.fetch(CONFIG, "o'neil&co@hosted.example")
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "clientConfig")
        provider = root.find("emailProvider")
        self.assertEqual(provider.get("id"), "hosted.example")
        self.assertEqual(provider.findtext("domain"), "hosted.example")
        usernames = [e.text for e in root.iter("username")]
        self.assertTrue(usernames)
        self.assertEqual(set(usernames), {"o'neil&co@hosted.example"})

    def test_ios_profile(self):
        body = self.fetch(IOS, "user@hosted.example")
        profile = plistlib.loads(body)
        self.assertEqual(profile["PayloadType"], "Configuration")
        (account,) = profile["PayloadContent"]
        self.assertEqual(account["EmailAddress"], "user@hosted.example")
        self.assertEqual(account["IncomingMailServerUsername"], "user@hosted.example")

    def test_ios_profile_identity_follows_the_address(self):
        namespace = uuid.UUID(os.environ.get("TOLVANE_UUID_NAMESPACE",
                                             "1da861e2-200c-41bd-960f-6288d9ed352f"))
        keys = check_profile.load_keys()
        emails = ["alice@hosted.example", "bob@hosted.example", "alice@hosted.example",
                  "a<b&c\"d'@hosted.example", "o'neil&co@relay.example"]
        profiles = []
        for email in emails:
            with self.subTest(email=email):
                profile = plistlib.loads(self.fetch(IOS, email))
                self.assertEqual(check_profile.problems(profile, email, keys), [])
                # Version 5 in the build's namespace, of the address exactly as received.
                own = uuid.uuid5(namespace, email)
                (account,) = profile["PayloadContent"]
                self.assertEqual(profile["PayloadUUID"], str(own).upper())
                self.assertEqual(account["PayloadUUID"], str(uuid.uuid5(own, "account")).upper())
                profiles.append((email, profile))
        self.assertEqual(check_profile.identity_problems(profiles), [])


class TemplateOnDiskTest(EndpointTestCase):
    """Templates are read per request: a file removed while the service runs fails that endpoint."""

    def test_missing_template_answers_503_until_restored(self):
        for endpoint in [CONFIG, IOS]:
            path, own, _, name = endpoint[:4]
            target = f"{path}?{own}=a@hosted.example"
            file_path = os.path.join(self.template_dir, name)
            with self.subTest(path=path):
                self.assertServed(endpoint, f"{own}=a@hosted.example", "a@hosted.example")
                os.rename(file_path, file_path + ".away")
                try:
                    for method in ["GET", "HEAD"]:
                        reply, peer, (record,) = self.exchange(build_request(target, method),
                                                               head=method == "HEAD")
                        text = f"open {file_path}: no such file or directory\n"
                        self.assertErrorReply(reply, 503, text.encode(),
                                              head_request=method == "HEAD")
                        self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                                          log_line(peer, method, "localhost:8080", target, 503,
                                                   text))
                finally:
                    os.rename(file_path + ".away", file_path)
                self.assertServed(endpoint, f"{own}=a@hosted.example", "a@hosted.example")

    def test_edited_template_is_used_at_once(self):
        # Each I/O thread keeps the parse of the bytes it read last: every version is asked for
        # several times, so that every thread has parsed the one before. v2 and v3 have the same
        # size and differ only in their digits, so nothing but the bytes tells them apart.
        file_path = os.path.join(self.template_dir, "config-v1.1.xml.template")
        versions = [
            ("<?xml version=\"1.0\"?>\n<v2>{{.Domain}}|{{.Domain}}</v2>\n",
             b"<?xml version=\"1.0\"?>\n<v2>Hosted.example|Hosted.example</v2>\n"),
            ("<?xml version=\"1.0\"?>\n<v3>{{.Domain}}|{{.Domain}}</v3>\n",
             b"<?xml version=\"1.0\"?>\n<v3>Hosted.example|Hosted.example</v3>\n"),
            ("<?xml version=\"1.0\"?>\n<v3>{{.Domain}}|{{.Email}}</v3>\n",
             b"<?xml version=\"1.0\"?>\n<v3>Hosted.example|a@Hosted.example</v3>\n"),
        ]
        try:
            for source, want in versions:
                with open(file_path, "w") as f:
                    f.write(source)
                for _ in range(4):
                    reply, _, _ = self.exchange(
                        build_request("/config-v1.1.xml?emailaddress=a@Hosted.example"))
                    self.assertEqual(reply.body, want)
        finally:
            with open(file_path, "w") as f:
                f.write(CONFIG_TEMPLATE)


class StubDnsTest(ServiceTest):
    """Answers NSD will not give: exact letter case in the exchange name, failures, silence."""

    def tearDown(self):
        settle()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        stop_nsd()
        # Two seconds before a silent server counts as failed: room to see what runs meanwhile.
        write_resolv_conf(options=("timeout:2", "attempts:1"))
        cls.stub = StubDns({"names": {
            "exact.example": {"MX": [[10, "mx1.mx.quenmark.net."]]},
            "upper.example": {"MX": [[10, "MX1.MX.QUENMARK.NET."]]},
            "mixed.example": {"MX": [[10, "mx1.Mx.quenmark.net."]]},
            "relaycase.example": {"MX": [[10, "in.relay.Quenmark-Filter.net."]]},
            "servfail.example": {"rcode": "SERVFAIL"},
            "refused.example": {"rcode": "REFUSED"},
            "silent.example": {"rcode": "DROP"},
            "alias.example": {"CNAME": "exact.example."},
        }}, "127.0.0.1").start()
        cls.addClassCleanup(cls.stub.stop)
        cls.template_dir = make_template_dir(TEMPLATES)
        cls.start_class_service(cls.template_dir)

    def test_exchange_case_and_resolver_failures(self):
        cases = [
            ("a@exact.example", 200, None),
            ("a@Exact.Example", 200, None),
            ("a@upper.example", 404, NOT_OURS),
            ("a@mixed.example", 404, NOT_OURS),
            ("a@relaycase.example", 404, NOT_OURS),
            ("a@servfail.example", 404, DNS_FAILED),
            ("a@refused.example", 404, DNS_FAILED),
            ("a@silent.example", 404, DNS_FAILED),
            ("a@alias.example", 404, DNS_FAILED),  # a CNAME alone is no MX record
        ]
        for address, status, message in cases:
            with self.subTest(address=address):
                target = f"/email.mobileconfig?email={address}"
                mark = syslog_mark()
                with Connection() as conn:
                    conn.send(build_request(target))
                    reply = conn.read_reply()
                    peer = conn.peer_text
                (record,) = wait_records(mark, 1)
                if status == 200:
                    self.assertEqual(reply.status, 200, reply.raw)
                    self.assertEqual(reply.body, render(MOBILE_TEMPLATE, address.split("@")[1],
                                                        address))
                    self.assertRecord(record, SEVERITY_INFO, self.service.pid, log_line(
                        peer, "GET", "localhost:8080", target, 200, f":-) {self.template_dir}/"))
                else:
                    self.assertErrorReply(reply, 404, NOT_FOUND)
                    self.assertRecord(record, SEVERITY_ERR, self.service.pid,
                                      log_line(peer, "GET", "localhost:8080", target, 404, message))
        # The domain goes out as typed.
        self.assertIn(("Exact.Example.", "MX"), self.stub.queries)


    def test_concurrent_requests_each_get_their_own_document(self):
        # On the stub: NSD limits the answer rate to one source and would refuse some lookups.
        failures = []

        def client(n):
            with Connection() as conn:
                for i in range(12):
                    path, own, _, name, _ = [CONFIG, IOS, CONFIG_ROOT][i % 3]
                    address = f"c{n}r{i}@Exact.example"
                    conn.send(build_request(f"{path}?{own}={address}"))
                    reply = conn.read_reply()
                    if reply.body != render(TEMPLATES[name], "Exact.example", address):
                        failures.append(reply.raw)

        mark = syslog_mark()
        run_together(client, 16)
        self.assertEqual(failures, [])
        records = wait_records(mark, 16 * 12)
        self.assertEqual(len(records), 16 * 12)
        self.assertTrue(all(r.startswith(b"<6>") for r in records))

    def test_unanswered_lookups_hold_up_no_other_request(self):
        results = []

        def ask_silent():
            with Connection() as conn:
                conn.send(build_request("/config-v1.1.xml?emailaddress=a@silent.example"))
                results.append(conn.read_reply())

        asked = sum(1 for q in self.stub.queries if q[0] == "silent.example.")
        threads = [threading.Thread(target=ask_silent) for _ in range(8)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 2
        while (sum(1 for q in self.stub.queries if q[0] == "silent.example.") < asked + 8
               and time.monotonic() < deadline):
            time.sleep(0.01)
        with Connection() as conn:
            conn.send(build_request("/config-v1.1.xml?emailaddress=a@exact.example"))
            self.assertEqual(conn.read_reply().status, 200)
        # Served while all eight lookups were still waiting for their answer.
        self.assertEqual(results, [])
        for thread in threads:
            thread.join()
        self.assertEqual([r.status for r in results], [404] * 8)


if __name__ == "__main__":
    unittest.main()
