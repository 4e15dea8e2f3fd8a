"""Signing flood: how much of its rate another client's config GETs keep while one client asks
signed profiles on 8 connections, for an RSA-2048 and an EC P-256 key. Prints, per key, the config
GETs alone and during the flood (req/s, p50), their share kept, and the flood's own rate with its
503 replies (signatures beyond the bound in flight). Runs inside the end-to-end sandbox:

    sudo tests/harness/sandbox python3 bench/sign_flood.py [BINARY] [--seconds S]

The binary defaults to TOLVANE_BIN or build/dev/service/tolvane; wrk does the load, each side on
one thread of its own.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("binary", nargs="?")
parser.add_argument("--seconds", type=int, default=8)
ARGS = parser.parse_args()
if ARGS.binary:
    os.environ["TOLVANE_BIN"] = os.path.abspath(ARGS.binary)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from tolvane_e2e import (  # noqa: E402
    BIN, make_template_dir, require_sandbox, scratch_path, serve_zones, start_service,
    write_resolv_conf, zone)

BASE = "http://127.0.0.1:8080"
CONFIG = BASE + "/mail/config-v1.1.xml?emailaddress=a%40hosted.example"
PROFILE = BASE + "/email.mobileconfig?email=a%40hosted.example"


def self_signed(name, key):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA256()))
    cert_file, key_file = scratch_path(name + ".pem"), scratch_path(name + ".key")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_file, key_file


def start_wrk(url, connections, seconds):
    return subprocess.Popen(["wrk", "--latency", "-t1", f"-c{connections}", f"-d{seconds}s", url],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def figures(proc):
    """(req/s, p50 ms, replies that were not 2xx or 3xx)"""
    out, _ = proc.communicate()

    def ms(text):
        value = float(re.match(r"[\d.]+", text).group())
        return value / 1000 if text.endswith("us") else value * 1000 if text.endswith(
            "s") and not text.endswith("ms") else value
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return rps, p50, int(bad.group(1)) if bad else 0


def main():
    require_sandbox()
    write_resolv_conf()
    serve_zones({"hosted.example": zone("hosted.example", "@ IN MX 10 mx1.mx.quenmark.net.")})
    templates = make_template_dir({
        "config-v1.1.xml.template": '<?xml version="1.0"?>\n<config email="{{.Email}}"/>\n',
        "mobileconfig.xml.template":
            '<?xml version="1.0"?>\n<plist><string>{{.Email}}</string></plist>\n'})
    keys = {"RSA-2048": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "EC P-256": ec.generate_private_key(ec.SECP256R1())}
    print(f"== signing flood: {os.path.basename(BIN)}, {ARGS.seconds} s per run, "
          f"{os.cpu_count()} cores; config GETs on 4 connections, signed profiles on 8")
    for name, key in keys.items():
        cert, key_file = self_signed(name.replace(" ", "-").lower(), key)
        service = start_service(templates, ["-sign_cert", cert, "-sign_key", key_file])
        try:
            alone = figures(start_wrk(CONFIG, 4, ARGS.seconds))
            flood = start_wrk(PROFILE, 8, ARGS.seconds)
            during = figures(start_wrk(CONFIG, 4, ARGS.seconds))
            flooded = figures(flood)
        finally:
            service.stop()
        print(f"{name:9}  config alone {alone[0]:8.0f} req/s p50 {alone[1]:6.2f} ms | "
              f"during flood {during[0]:8.0f} req/s p50 {during[1]:6.2f} ms | "
              f"kept {100 * during[0] / alone[0]:3.0f} % | "
              f"profiles {flooded[0]:7.0f} req/s, {flooded[2]} answered 503")


main()
