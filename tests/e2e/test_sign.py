"""End-to-end tests of signed iOS profiles (-sign_cert, -sign_key): the start-up checks of the pair,
signed replies verified with `openssl cms`, EC and RSA keys, renewing the files while the service
runs, and the bound on what is signed. Keys and certificates are made at test time.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane python3 -m unittest -v tests/e2e/test_sign.py
"""

import datetime
import os
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    SCRATCH, SEVERITY_ERR, SEVERITY_INFO, Connection, ServiceTest, build_request, log_line,
    make_template_dir, run_service, settle, syslog_mark, wait_records, zone)

ASPEN = "application/x-apple-aspen-config"
PROFILE = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<plist version="1.0"><dict><key>EmailAddress</key><string>{{.Email}}</string>'
           '<key>Domain</key><string>{{.Domain}}</string></dict></plist>\n')
CONFIG = '<?xml version="1.0"?>\n<config email="{{.Email}}"/>\n'
ZONES = {"hosted.example": zone("hosted.example", "@ IN MX 10 mx1.mx.quenmark.net.")}
TARGET = "/email.mobileconfig?email=a@hosted.example"
NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)
# The bound on a rendered profile that is signed.
SIGNED_LIMIT = 256 * 1024


def rendered(email="a@hosted.example"):
    return PROFILE.replace("{{.Email}}", email).replace("{{.Domain}}", email.split("@")[1]).encode()


def new_key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    return ec.generate_private_key(ec.SECP256R1())


def certificate(name, key, issuer_name, issuer_key, ca=False, not_before=None, not_after=None,
                key_usage="digitalSignature"):
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name)]))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before or NOW - DAY)
               .not_valid_after(not_after or NOW + 90 * DAY)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if key_usage is not None:
        usages = dict.fromkeys(["digital_signature", "content_commitment", "key_encipherment",
                                "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign",
                                "encipher_only", "decipher_only"], False)
        usages.update({"key_cert_sign": ca, "crl_sign": ca,
                       "digital_signature": key_usage == "digitalSignature",
                       "key_encipherment": key_usage == "keyEncipherment"})
        builder = builder.add_extension(x509.KeyUsage(**usages), critical=True)
    algorithm = None if isinstance(issuer_key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return builder.sign(issuer_key, algorithm)


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def key_pem(key, password=None):
    encryption = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             encryption)


class Authority:
    """A test CA that issues leaf certificates, and writes them out with their chain."""

    def __init__(self, name="tolvane test CA"):
        self.name = name
        self.key = new_key("ec")
        self.cert = certificate(name, self.key, name, self.key, ca=True)
        self.dir = tempfile.mkdtemp(prefix="sign.", dir=SCRATCH)
        self.ca_file = self.write("ca.pem", pem(self.cert))

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        # Written beside and renamed over: a renewal as certbot makes it (a new inode).
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.replace(path + ".new", path)
        return path

    def leaf(self, kind="ec", **kw):
        key = new_key(kind)
        return key, certificate(f"profiles {kind}", key, self.name, self.key, **kw)

    def pair(self, prefix, kind="ec", **kw):
        """(cert file with chain, key file, leaf certificate)"""
        key, cert = self.leaf(kind, **kw)
        return (self.write(prefix + ".pem", pem(cert) + pem(self.cert)),
                self.write(prefix + ".key", key_pem(key)), cert)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True)


def verify(authority, der):
    """(content, signer certificate PEM) when der verifies against the CA, else None."""
    signer = os.path.join(authority.dir, "signer.out")
    done = openssl("cms", "-verify", "-inform", "DER", "-CAfile", authority.ca_file,
                   "-purpose", "any", "-signer", signer, data=der)
    if done.returncode != 0:
        return None
    with open(signer, "rb") as f:
        return done.stdout, f.read()


def verify_content(der):
    """The signed content when the signature holds, whatever the certificate's dates; else None."""
    done = openssl("cms", "-verify", "-inform", "DER", "-noverify", data=der)
    return done.stdout if done.returncode == 0 else None


class StartupTest(ServiceTest):
    def test_each_bad_file_stops_start_up_with_its_line(self):
        ca = Authority()
        templates = make_template_dir({"mobileconfig.xml.template": PROFILE})
        cert, key, _ = ca.pair("good")
        other_key = ca.write("other.key", key_pem(new_key("ec")))
        ed_key = new_key("ed25519")
        ed_cert = ca.write("ed.pem", pem(certificate("ed", ed_key, ca.name, ca.key)))
        ed_key_file = ca.write("ed.key", key_pem(ed_key))
        expired_at, future_at = NOW - DAY, NOW + 2 * DAY
        expired_key_obj, expired_cert = ca.leaf(not_before=NOW - 10 * DAY, not_after=expired_at)
        expired_key = ca.write("expired.key", key_pem(expired_key_obj))
        expired = ca.write("expired.pem", pem(expired_cert))
        future_key_obj, future_cert = ca.leaf(not_before=future_at, not_after=NOW + 9 * DAY)
        future_key = ca.write("future.key", key_pem(future_key_obj))
        future = ca.write("future.pem", pem(future_cert))
        usage_key_obj, usage_cert = ca.leaf("rsa", key_usage="keyEncipherment")
        usage_key = ca.write("usage.key", key_pem(usage_key_obj))
        usage = ca.write("usage.pem", pem(usage_cert))
        encrypted = ca.write("encrypted.key", key_pem(new_key("ec"), b"secret"))
        # One past the largest RSA key taken (4096 bits) would do; a multiple of 64 is quicker to make.
        slow_key_obj = rsa.generate_private_key(public_exponent=65537, key_size=4160)
        slow_key = ca.write("slow.key", key_pem(slow_key_obj))
        slow = ca.write("slow.pem", pem(certificate("slow", slow_key_obj, ca.name, ca.key)))
        garbage = ca.write("garbage.pem", b"not PEM at all\n")
        large = ca.write("large.pem", b"x" * (256 * 1024 + 1))
        fifo = os.path.join(ca.dir, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(ca.dir, "missing.pem")

        def fmt(when):
            return when.strftime("%Y-%m-%d %H:%M:%S UTC")

        cases = [
            (["-sign_cert", cert], "-sign_cert and -sign_key go together: -sign_key is missing"),
            (["-sign_key", key], "-sign_cert and -sign_key go together: -sign_cert is missing"),
            ([missing, key], f"sign_cert: open {missing}: no such file or directory"),
            ([ca.dir, key], f"sign_cert: read {ca.dir}: is a directory"),
            ([fifo, key], f"sign_cert: read {fifo}: not a regular file"),
            ([large, key], f"sign_cert: read {large}: file too large (262145 bytes, limit 262144)"),
            ([garbage, key], f"sign_cert: {garbage}: no PEM certificate"),
            ([key, key], f"sign_cert: {key}: no PEM certificate"),
            ([cert, missing], f"sign_key: open {missing}: no such file or directory"),
            ([cert, garbage], f"sign_key: {garbage}: no PEM private key"),
            ([cert, cert],
             f"sign_key: {cert}: no PEM private key"),
            ([cert, encrypted],
             f"sign_key: {encrypted}: encrypted private key (give it without a passphrase)"),
            ([cert, other_key],
             f"sign_key: {other_key}: does not match the certificate in {cert}"),
            ([ed_cert, ed_key_file], f"sign_key: {ed_key_file}: ED25519 key (RSA or EC needed)"),
            ([slow, slow_key], f"sign_key: {slow_key}: RSA key of 4160 bits: signing with it takes "
                               "too long (at most 4096 bits)"),
            ([expired, expired_key],
             f"sign_cert: {expired}: certificate expired on {fmt(expired_at)}"),
            ([future, future_key],
             f"sign_cert: {future}: certificate not valid before {fmt(future_at)}"),
            ([usage, usage_key],
             f"sign_cert: {usage}: certificate key usage lacks digitalSignature"),
        ]
        for args, line in cases:
            if not args[0].startswith("-"):
                args = ["-sign_cert", args[0], "-sign_key", args[1]]
            with self.subTest(args=args):
                done = run_service(["-template_dir", templates] + args, argv0="tolvane")
                self.assertEqual((done.returncode, done.stderr), (2, line.encode() + b"\n"))
                self.assertFalse(done.listened)


class SignedProfileTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.serve_class_zones(ZONES)
        cls.templates = make_template_dir({"mobileconfig.xml.template": PROFILE,
                                           "config-v1.1.xml.template": CONFIG})

    def tearDown(self):
        settle()

    def get(self, target=TARGET, records=1, method="GET"):
        mark = syslog_mark()
        with Connection() as conn:
            conn.send(build_request(target, method))
            reply = conn.read_reply(head_request=method == "HEAD")
            peer = conn.peer_text
        return reply, peer, wait_records(mark, records)

    def start_signing(self, cert, key):
        return self.start(self.templates, ["-sign_cert", cert, "-sign_key", key])

    def test_signed_reply_verifies_and_holds_the_unsigned_render(self):
        for kind in ["ec", "rsa"]:
            with self.subTest(key=kind):
                ca = Authority()
                cert, key, leaf = ca.pair("signer", kind)
                service = self.start_signing(cert, key)
                try:
                    self.assertSigned(ca, leaf, service)
                finally:
                    service.stop()

    def assertSigned(self, ca, leaf, service):
        reply, peer, (record,) = self.get()
        self.assertEqual(reply.status, 200, reply.raw)
        self.assertEqual(reply.header("Content-Type"), ASPEN)
        self.assertEqual(reply.header("Content-Length"), str(len(reply.body)))
        self.assertIsNone(reply.header("Transfer-Encoding"))
        content, signer = verify(ca, reply.body)
        self.assertEqual(content, rendered())
        self.assertEqual(signer, pem(leaf))
        self.assertRecord(record, SEVERITY_INFO, service.pid, log_line(
            peer, "GET", "localhost:8080", TARGET, 200, f":-) {self.templates}/"))
        # SHA-256, the signing time signed, the chain inside, as smime -sign makes it.
        printed = openssl("cms", "-cmsout", "-print", "-inform", "DER",
                          data=reply.body).stdout.decode()
        self.assertIn("algorithm: sha256", printed)
        self.assertIn("object: signingTime", printed)
        self.assertEqual(printed.count("d.certificate:"), 2)  # leaf and CA
        # A changed byte of the content fails verification.
        at = reply.body.index(b"a@hosted.example")
        tampered = reply.body[:at] + b"b" + reply.body[at + 1:]
        self.assertIsNone(verify(ca, tampered))
        # HEAD is signed too and gets its length without the body; an ECDSA signature's length
        # varies by a byte or two.
        head, _, _ = self.get(method="HEAD")
        self.assertLessEqual(abs(int(head.header("Content-Length")) - len(reply.body)), 2)

    def test_other_endpoints_stay_unsigned(self):
        ca = Authority()
        cert, key, _ = ca.pair("signer")
        self.start_signing(cert, key)
        reply, _, _ = self.get("/mail/config-v1.1.xml?emailaddress=a@hosted.example")
        self.assertEqual(reply.body, b'<?xml version="1.0"?>\n<config email="a@hosted.example"/>\n')
        self.assertEqual(reply.header("Content-Type"), "text/xml; charset=utf-8")

    def test_renewed_pair_is_used_and_a_broken_one_keeps_the_last_good(self):
        ca = Authority()
        cert, key, first = ca.pair("signer")
        service = self.start_signing(cert, key)
        self.assertEqual(verify(ca, self.get()[0].body)[1], pem(first))

        # Renewed on disk (new inodes): the next request signs with the new certificate.
        _, _, second = ca.pair("signer", "rsa")
        reply, _, _ = self.get()
        self.assertEqual(verify(ca, reply.body)[1], pem(second))
        self.assertTrue(service.wait_stderr(rb"sign: signing with the new pair from "))

        # A key that does not match: still signed with the second pair, said once.
        broken_key = ca.write("signer.key", key_pem(new_key("ec")))
        line = (f"sign_key: {broken_key}: does not match the certificate in {cert}; "
                "still signing with the previous pair")
        reply, peer, records = self.get(records=2)
        self.assertEqual(verify(ca, reply.body)[1], pem(second))
        self.assertRecord(records[0], SEVERITY_ERR, service.pid,
                          log_line(peer, "GET", "localhost:8080", TARGET, 100, line))
        self.assertRecord(records[1], SEVERITY_INFO, service.pid, log_line(
            peer, "GET", "localhost:8080", TARGET, 200, f":-) {self.templates}/"))
        mark = syslog_mark()
        reply, _, _ = self.get()
        self.assertEqual(verify(ca, reply.body)[1], pem(second))
        settle()
        self.assertEqual(len(wait_records(mark, 0)), 1)  # the outcome line alone
        self.assertEqual(service.stderr().count(line.encode()), 1, service.stderr())

        # Mended: a matching pair is taken up by the next request.
        _, _, third = ca.pair("signer")
        self.assertEqual(verify(ca, self.get()[0].body)[1], pem(third))

    def test_a_certificate_that_expires_while_in_use_is_said_once_per_pair(self):
        ca = Authority()

        def short_lived(seconds):
            ends = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
                seconds=seconds)
            return ca.pair("signer", not_after=ends)

        cert, key, first = short_lived(2)
        service = self.start_signing(cert, key)
        for pair, seconds in [(first, 2), (None, 2)]:
            if pair is None:
                # A new pair taken into use: its own expiry is said again.
                _, _, pair = short_lived(seconds)
                self.get()
                self.assertTrue(service.wait_stderr(rb"sign: signing with the new pair from "))
            ends = pair.not_valid_after_utc.strftime("%Y-%m-%d %H:%M:%S UTC")
            line = f"sign: the certificate in {cert} expired on {ends}; still signing with it"
            time.sleep(max(0.0, pair.not_valid_after_utc.timestamp() - time.time()) + 1.1)
            reply, peer, records = self.get(records=2)
            self.assertEqual(verify_content(reply.body), rendered())
            self.assertRecord(records[0], SEVERITY_ERR, service.pid,
                              log_line(peer, "GET", "localhost:8080", TARGET, 100, line))
            self.assertRecord(records[1], SEVERITY_INFO, service.pid, log_line(
                peer, "GET", "localhost:8080", TARGET, 200, f":-) {self.templates}/"))
            mark = syslog_mark()
            self.get()
            settle()
            self.assertEqual(len(wait_records(mark, 0)), 1)  # the outcome line alone
            self.assertEqual(service.stderr().count(line.encode()), 1, service.stderr())

    def test_profile_over_the_bound_gets_503(self):
        big = PROFILE.replace("<dict>", "<dict><!--" + "x" * SIGNED_LIMIT + "-->")
        templates = make_template_dir({"mobileconfig.xml.template": big})
        ca = Authority()
        cert, key, _ = ca.pair("signer")
        service = self.start(templates, ["-sign_cert", cert, "-sign_key", key])
        reply, peer, (record,) = self.get()
        text = f"sign: profile too large to sign (over {SIGNED_LIMIT} bytes)\n"
        self.assertErrorReply(reply, 503, text.encode())
        self.assertRecord(record, SEVERITY_ERR, service.pid,
                          log_line(peer, "GET", "localhost:8080", TARGET, 503, text))


if __name__ == "__main__":
    unittest.main()
