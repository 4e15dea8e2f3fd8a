#!/usr/bin/env python3
"""The inside of packaging/clients_check.sh: mail client programs written by others set up an
account against the built service, in the sandbox's private network (tests/harness/sandbox).

Around them: a stub name server (the customer's domain, its MX under the accepted suffix, every
server name at 127.0.0.1), nginx terminating TLS with a throw-away CA the clients trust, and
stand-in IMAP and SMTP servers that record each login. For each client and case it prints what the
client asked (from nginx's log), what it ended with, and checks the settings and the login name.

    clients_check.py --bin build/dev/service/tolvane --deltachat BIN [--scratch DIR]

Clients: Horde's Mail_Autoconfig library (Debian's php-horde-mail-autoconfig), which does the whole
lookup and tries a login on each server, for an address and, through its search by domain alone,
without one; and Delta Chat's core (deltachat-rpc-server from the npm registry), which looks the
address up over https and then logs in to IMAP and SMTP.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.environ["TOLVANE_HARNESS"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stub_dns  # noqa: E402
from standin_mail import StandinMail  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOMAIN = "customer.test"
SUFFIX = ".mx.example.net."
# The shipped template's servers, as the clients must end up with them.
IMAP = ("imap.example.net", 993, "SSL")
SMTP_SSL = ("smtp.example.net", 465, "SSL")
SERVER_NAMES = ["autoconfig." + DOMAIN, DOMAIN, "autodiscover." + DOMAIN, "imap.example.net",
                "smtp.example.net", "pop.example.net"]

failed = []


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAIL: ") + what + (f" ({detail})" if detail and not ok else ""))
    if not ok:
        failed.append(what)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def make_ca(folder):
    """A throw-away CA and one server certificate for every name the clients ask for."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=clients check CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=" + SERVER_NAMES[0]])
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in SERVER_NAMES) + "\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext])
    return ca, cert, key


NGINX = """daemon off;
master_process off;
error_log {dir}/error.log info;
pid {dir}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    log_format client '$scheme $host $request_uri $status';
    access_log {dir}/access.log client;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:80;
        listen 127.0.0.1:443 ssl;
        server_name _;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{
            proxy_pass http://127.0.0.1:8080;
            proxy_set_header Host $host;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
    }}
}}
"""


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Surroundings:
    def __init__(self, args):
        self.scratch = args.scratch
        os.makedirs(self.scratch, exist_ok=True)
        self.ca, cert, key = make_ca(self.scratch)
        # The CA trusted system-wide, but only in this mount namespace: the sandbox's mounts are
        # private, so the host's /etc/ssl/certs is untouched. Clients that read the bundle file and
        # those that scan the hashed folder (Qt, KIO) both find it.
        certs = os.path.join(self.scratch, "certs")
        os.makedirs(certs)
        shutil.copy(self.ca, os.path.join(certs, "ca-certificates.crt"))
        shutil.copy(self.ca, os.path.join(certs, "clients-check-ca.pem"))
        run(["openssl", "rehash", certs])
        run(["mount", "--bind", certs, "/etc/ssl/certs"])
        names = {n + ".": {"A": ["127.0.0.1"]} for n in SERVER_NAMES}
        names[DOMAIN + "."]["MX"] = [[10, "in1" + SUFFIX]]
        self.dns = stub_dns.StubDns({"names": names, "default": "NXDOMAIN"}, "127.0.0.1")
        self.dns.start()
        self.mail = StandinMail(cert, key)
        self.mail.start()
        self.service = subprocess.Popen(
            [args.bin, "-template_dir", os.path.join(REPO, "templates"), "-mx_suffix", SUFFIX,
             "-domain_lookups"], stderr=open(os.path.join(self.scratch, "tolvane.err"), "w"))
        ngx = os.path.join(self.scratch, "nginx")
        os.makedirs(ngx)
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(NGINX.format(dir=ngx, cert=cert, key=key))
        self.access_log = os.path.join(ngx, "access.log")
        self.nginx = subprocess.Popen(["nginx", "-c", os.path.join(ngx, "nginx.conf"),
                                       "-e", os.path.join(ngx, "error.log")])
        if not (wait_port(8080) and wait_port(443) and wait_port(80)):
            raise SystemExit("FAIL: service or nginx did not listen")

    def requests_since(self, mark):
        time.sleep(0.2)  # nginx writes a request's line once its reply is sent
        with open(self.access_log) as f:
            f.seek(mark)
            return [line.rstrip("\n") for line in f]

    def mark(self):
        return os.path.getsize(self.access_log) if os.path.exists(self.access_log) else 0

    def stop(self):
        for proc in (self.nginx, self.service):
            proc.terminate()
            proc.wait(5)
        self.dns.stop()


def url_list(requests):
    return [" ".join(r.split(" ")[:3]) + " -> " + r.split(" ")[3] for r in requests]


# ---- the clients ----------------------------------------------------------------------------------

def horde(env, address):
    """Horde's Mail_Autoconfig (php-horde-mail-autoconfig): the lookup, then a login each."""
    script = os.path.join(os.path.dirname(__file__), "horde_lookup.php")
    args = ["php", "-d", "openssl.cafile=" + env.ca, script, address, DOMAIN]
    out = subprocess.run(args, capture_output=True, text=True, timeout=120)
    try:
        result = json.loads(out.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": (out.stdout + out.stderr)[-400:]}
    ended = {}
    for part, key in (("mail", "imap"), ("msa", "smtp")):
        s = result.get(part) or {}
        tls = {"tls": "SSL", "starttls": "STARTTLS"}.get(s.get("tls"), "plain")
        ended[key] = (s.get("host"), s.get("port"), tls, s.get("username"))
    return ended


class Rpc:
    """deltachat-rpc-server over its standard input and output (JSON-RPC 2.0, a line each)."""

    def __init__(self, binary, folder, ca):
        env = dict(os.environ, DC_ACCOUNTS_PATH=folder, SSL_CERT_FILE=ca, RUST_LOG="error")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(folder + ".err", "w"), env=env, text=True)
        self.next_id = 0

    def call(self, method, *params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method, "params": params,
                                          "id": self.next_id}) + "\n")
        self.proc.stdin.flush()
        while True:
            reply = json.loads(self.proc.stdout.readline())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"].get("message", reply["error"]))
                return reply.get("result")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def deltachat(env, address, binary):
    """Delta Chat's core (deltachat-rpc-server, from the npm registry): account set-up."""
    folder = os.path.join(env.scratch, "deltachat-" + str(time.monotonic_ns()))
    rpc = Rpc(binary, folder, env.ca)
    try:
        account = rpc.call("add_account")
        error = None
        try:
            rpc.call("batch_set_config", account, {"addr": address, "mail_pw": "secret"})
            rpc.call("configure", account)
        except RuntimeError as e:
            error = str(e)
        keys = ["configured_mail_server", "configured_mail_port", "configured_mail_security",
                "configured_mail_user", "configured_send_server", "configured_send_port",
                "configured_send_security", "configured_send_user"]
        got = {k: rpc.call("get_config", account, k) for k in keys}
    finally:
        rpc.close()
    security = {"1": "SSL", "2": "STARTTLS", "3": "plain"}
    ended = {"imap": (got["configured_mail_server"], int(got["configured_mail_port"] or 0),
                      security.get(got["configured_mail_security"] or "", "?"),
                      got["configured_mail_user"]),
             "smtp": (got["configured_send_server"], int(got["configured_send_port"] or 0),
                      security.get(got["configured_send_security"] or "", "?"),
                      got["configured_send_user"])}
    if error:
        ended["error"] = error
    return ended


# ---- the run --------------------------------------------------------------------------------------

def report_case(env, client, case, address, ended, mark, want_user, want_urls):
    requests = env.requests_since(mark)
    logins = env.mail.take()
    print(f"--- {client}, {case} ({address or 'no address'})")
    for line in url_list(requests):
        print("    asked  " + line)
    for key in ("imap", "smtp"):
        if key in ended:
            print(f"    ended  {key}: " + " ".join(str(v) for v in ended[key]))
    if "error" in ended:
        print("    error  " + ended["error"])
    for login in logins:
        print(f"    login  {login['service']} port {login['port']} {login['tls']}"
              f" (SNI {login['sni']}) as {login['user']}")
    served = [r for r in requests if r.endswith(" 200")]
    check(f"{client} {case}: got the document ({want_urls})",
          any(want_urls in r for r in served), "; ".join(requests))
    check(f"{client} {case}: IMAP {IMAP}", ended.get("imap", (None,))[:3] == IMAP,
          str(ended.get("imap")))
    check(f"{client} {case}: SMTP {SMTP_SSL}", ended.get("smtp", (None,))[:3] == SMTP_SSL,
          str(ended.get("smtp")))
    if want_user is not None:
        users = {(l["service"], l["user"]) for l in logins}
        check(f"{client} {case}: logged in to IMAP and SMTP as {want_user}",
              ("imap", want_user) in users and ("smtp", want_user) in users, str(sorted(users)))
        check(f"{client} {case}: its settings name {want_user}",
              ended.get("imap", ())[3:] == (want_user,) and ended.get("smtp", ())[3:] == (want_user,),
              str(ended))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--deltachat", required=True)
    parser.add_argument("--scratch",
                        default=os.path.join(os.environ.get("TOLVANE_SANDBOX", "/tmp"), "clients"))
    args = parser.parse_args()
    env = Surroundings(args)
    plain, plus = "jo@" + DOMAIN, "jo+tag@" + DOMAIN
    try:
        for case, address in (("plain", plain), ("plus", plus)):
            mark = env.mark()
            report_case(env, "horde", case, address, horde(env, address), mark, address,
                        "http autoconfig.customer.test /mail/config-v1.1.xml?emailaddress=")
        mark = env.mark()
        report_case(env, "horde", "address-less", "", horde(env, ""), mark, None,
                    "http customer.test /.well-known/autoconfig/mail/config-v1.1.xml ")
        for case, address in (("plain", plain), ("plus", plus)):
            mark = env.mark()
            report_case(env, "deltachat", case, address, deltachat(env, address, args.deltachat),
                        mark, address,
                        "https autoconfig.customer.test /mail/config-v1.1.xml?emailaddress=")
    finally:
        env.stop()
    print(f"{'FAILED' if failed else 'passed'}: {len(failed)} check(s) failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
