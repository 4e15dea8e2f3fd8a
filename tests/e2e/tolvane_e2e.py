"""Helpers for end-to-end tests of the tolvane binary, run inside tests/harness/sandbox.

They start the binary, speak raw HTTP/1.x to port 8080 and read replies byte for byte, read the
syslog records the sandbox captured, and serve DNS zones with NSD (or the stub server).

    service = start_service(make_template_dir({}))
    reply = request(b"GET /x HTTP/1.1\\r\\nHost: localhost:8080\\r\\n\\r\\n")
"""

import functools
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
HARNESS = os.path.join(REPO, "tests", "harness")
sys.path.insert(0, HARNESS)

import nsd_ctl  # noqa: E402
import stub_dns  # noqa: E402
import syslog_sink  # noqa: E402
from stub_dns import StubDns  # noqa: E402,F401  (re-exported for tests)

PORT = 8080
DEFAULT_TEMPLATE_DIR = "/usr/share/tolvane/templates/"
PROVIDER_MX_SUFFIX = ".mx.quenmark.net."
RELAY_MX_SUFFIX = ".relay.quenmark-filter.net."
SCRATCH = os.environ.get("TOLVANE_SANDBOX", "")
SYSLOG_FILE = os.environ.get("TOLVANE_SYSLOG", "")
BIN = os.path.abspath(os.environ.get("TOLVANE_BIN")
                      or os.path.join(REPO, "build", "dev", "service", "tolvane"))

SEVERITY_ERR = 3
SEVERITY_INFO = 6
PROBING = b"Invalid request, someone probing?"
# The server's bound on a request head (request line and fields).
HEAD_LIMIT = 1024 * 1024 + 4096


@functools.cache
def sanitized():
    """True for a binary built with AddressSanitizer: its timings and memory get a wider margin."""
    try:
        with open(BIN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


def require_sandbox():
    """Refuses to run outside the sandbox: the tests bind port 8080, /dev/log and port 53."""
    if not SCRATCH or not SYSLOG_FILE:
        raise RuntimeError("run end-to-end tests inside tests/harness/sandbox")
    if not os.access(BIN, os.X_OK):
        raise RuntimeError(f"no tolvane binary at {BIN} (set TOLVANE_BIN)")


def scratch_path(*parts):
    """A path inside the sandbox's scratch folder."""
    return os.path.join(SCRATCH, *parts)


def make_template_dir(files):
    """A fresh folder holding files ({name: text or bytes}); returns its path without a final "/"."""
    path = tempfile.mkdtemp(prefix="templates.", dir=SCRATCH)
    for name, content in files.items():
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(os.path.join(path, name), mode) as f:
            f.write(content)
    return path


# ---- the service process --------------------------------------------------------------------------


@dataclass
class Service:
    """A running tolvane process; its standard error goes to a file."""

    proc: subprocess.Popen
    stderr_path: str

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        if self.stderr_path is None:
            return b"(standard error went to the caller's descriptor)"
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def wait_stderr(self, pattern, timeout=5.0):
        """Waits until standard error matches pattern (bytes regex); returns the match."""
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, self.stderr(), re.M)
            if match or time.monotonic() > deadline:
                return match
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.kill()

    def kill(self):
        """Ends the process at once: for a service whose standard error nobody reads, which an
        orderly stop could wait on."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def _popen(args, argv0, cwd, wrapper=(), stderr=None):
    """Starts the binary (under `wrapper`, a command such as prlimit, when given). Standard error
    goes to a new file, or to the descriptor `stderr` when given (its path is then None)."""
    if wrapper:
        argv, executable = list(wrapper) + [BIN] + list(args), None
    else:
        argv, executable = [argv0 or BIN] + list(args), BIN
    stderr_path = None
    if stderr is None:
        fd, stderr_path = tempfile.mkstemp(prefix="stderr.", dir=SCRATCH)
        stderr = os.fdopen(fd, "wb")
    try:
        proc = subprocess.Popen(argv, executable=executable, cwd=cwd or SCRATCH,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)
    finally:
        if stderr_path is not None:
            stderr.close()
    return proc, stderr_path


def port_open(host="127.0.0.1", port=PORT):
    """True when something accepts TCP connections on host:port."""
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def start_service(template_dir=None, args=None, argv0=None, cwd=None, timeout=10.0, wrapper=(),
                  stderr=None):
    """Starts tolvane (with -template_dir when given, plus args) and waits until port 8080 accepts.
    `wrapper` is a command to run it under (prlimit, unshare); `stderr` a descriptor for its
    standard error instead of a file (the caller still owns and closes it)."""
    argv = (["-template_dir", template_dir] if template_dir is not None else []) + list(args or [])
    # Otherwise the wait below could be satisfied by a leftover instance.
    if port_open():
        raise AssertionError(f"port {PORT} is already taken before tolvane starts")
    proc, stderr_path = _popen(argv, argv0, cwd, wrapper, stderr)
    service = Service(proc, stderr_path)
    deadline = time.monotonic() + timeout
    while not port_open():
        if proc.poll() is not None:
            raise AssertionError(f"tolvane exited with status {proc.returncode} before listening; "
                                 f"stderr: {service.stderr()!r}")
        if time.monotonic() > deadline:
            service.stop()
            raise AssertionError(f"tolvane did not listen on {PORT} within {timeout} s")
        time.sleep(0.01)
    return service


@dataclass
class Finished:
    returncode: int
    stdout: bytes
    stderr: bytes
    listened: bool


def run_service(args, argv0=None, cwd=None, timeout=5.0):
    """Runs tolvane expecting it to end by itself (a start-up failure); notes whether 8080 opened."""
    proc, stderr_path = _popen(args, argv0, cwd)
    listened = False
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        listened = listened or port_open()
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise AssertionError(f"tolvane {args!r} still running after {timeout} s")
        time.sleep(0.01)
    stdout = proc.stdout.read()
    proc.stdout.close()
    with open(stderr_path, "rb") as f:
        stderr = f.read()
    return Finished(proc.returncode, stdout, stderr, listened)


# ---- raw HTTP ---------------------------------------------------------------------------------------


@dataclass
class Reply:
    """One HTTP reply as it came off the wire."""

    version: str
    status: int
    reason: str
    headers: list  # [(name, value)] in wire order, as latin-1 text
    head: bytes  # status line and headers, with the final blank line
    body: bytes  # with chunked transfer encoding undone
    raw: bytes  # every byte of this reply
    chunked: bool = False
    trailers: list = field(default_factory=list)

    def header(self, name):
        """The first value of header name (case-insensitive), or None."""
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


class Connection:
    """A client TCP connection to the service that reads replies exactly."""

    def __init__(self, host="127.0.0.1", port=PORT, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    @property
    def local_port(self):
        return self.sock.getsockname()[1]

    @property
    def peer_text(self):
        """The client's address as the service writes it in log lines."""
        host, port = self.sock.getsockname()[:2]
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the service")
        self.buffer += chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    def read_reply(self, head_request=False, skip_interim=True):
        """Reads one reply; head_request means no body follows whatever the headers say."""
        while True:
            reply = self._read_one(head_request)
            if not (skip_interim and 100 <= reply.status < 200):
                return reply

    def _read_one(self, head_request):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        end = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:end], self.buffer[end:]
        lines = head[:-4].decode("latin-1").split("\r\n")
        version, status, *reason = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        reply = Reply(version, int(status), reason[0] if reason else "", headers, head, b"", head)
        codes_without_body = 100 <= reply.status < 200 or reply.status in (204, 304)
        encoding = reply.header("Transfer-Encoding")
        length = reply.header("Content-Length")
        if head_request or codes_without_body:
            return reply
        if encoding is not None and encoding.lower() == "chunked":
            raw, body = b"", b""
            while True:
                size_line = self._line()
                raw += size_line
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    break
                data = self._take(size + 2)
                if data[-2:] != b"\r\n":
                    raise AssertionError(f"chunk not followed by CRLF: {data[-2:]!r}")
                raw += data
                body += data[:-2]
            while True:
                line = self._line()
                raw += line
                if line == b"\r\n":
                    break
                name, _, value = line.decode("latin-1").partition(":")
                reply.trailers.append((name, value.strip()))
            reply.chunked, reply.body, reply.raw = True, body, head + raw
        elif length is not None:
            reply.body = self._take(int(length))
            reply.raw = head + reply.body
        else:
            # No length: the body runs to the end of the connection.
            while True:
                try:
                    self._fill()
                except EOFError:
                    break
            reply.body, self.buffer = self.buffer, b""
            reply.raw = head + reply.body
        return reply

    def is_closed(self, timeout=1.0):
        """True when the service closed the connection (EOF or reset) within timeout, with no
        further bytes in between; False when it is still open."""
        if self.buffer:
            raise AssertionError(f"unexpected bytes after the reply: {self.buffer[:200]!r}")
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        if data:
            raise AssertionError(f"unexpected bytes after the reply: {data[:200]!r}")
        return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def build_request(target, method="GET", host="localhost:8080", headers=(), body=b"",
                  version="HTTP/1.1"):
    """Raw request bytes; host None leaves the Host header out; Content-Length added for a body."""
    lines = [f"{method} {target} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{n}: {v}" for n, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def request(raw, head_request=None):
    """Sends raw bytes on a fresh connection and returns (reply, connection)."""
    conn = Connection()
    conn.send(raw)
    if head_request is None:
        head_request = raw.startswith(b"HEAD ")
    return conn.read_reply(head_request), conn


def run_together(target, count):
    """Runs target(0) ... target(count - 1) on threads of their own at once; waits for all."""
    threads = [threading.Thread(target=target, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


# ---- syslog ------------------------------------------------------------------------------------------

RECORD_RE = re.compile(
    rb"<(\d+)>((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d) "
    rb"([^\[\] ]+)\[(\d+)\]: (.*)\Z", re.S)


@dataclass
class Record:
    raw: bytes
    priority: int
    timestamp: bytes
    ident: bytes
    pid: int
    text: bytes  # the line text with its final line feed


def syslog_records():
    """Every datagram captured so far, exact bytes, in arrival order."""
    import base64
    import json
    # Read whole, then split: reading line by line while the listener appends would return a line
    # being written in two pieces, the first without its line feed, the second without its start.
    with open(SYSLOG_FILE, "rb") as f:
        data = f.read()
    # What follows the last line feed is a line still being written.
    lines = data.split(b"\n")[:-1]
    return [base64.b64decode(json.loads(line)["data"]) for line in lines]


def syslog_mark():
    """The number of records so far; pass it to wait_records to see only what follows."""
    return len(syslog_records())


def wait_records(mark, count, timeout=5.0):
    """Waits until at least count records arrived after mark and returns those after mark."""
    deadline = time.monotonic() + timeout
    while True:
        records = syslog_records()[mark:]
        if len(records) >= count or time.monotonic() > deadline:
            return records
        time.sleep(0.01)


def settle(quiet=0.1):
    """Waits until no log record has arrived for quiet seconds: late lines of one test must not
    land in the next one's window."""
    count = syslog_mark()
    while True:
        later = len(wait_records(count, 1, timeout=quiet))
        if not later:
            return
        count += later


def log_line(peer, method, host, target, code, message):
    """The text of one log line; message (str or bytes) gets a line feed unless it has one."""
    if isinstance(message, str):
        message = message.encode()
    text = f"{peer} {method} {host} {target} {code} ".encode() + message
    return text if text.endswith(b"\n") else text + b"\n"


def parse_record(raw):
    """Splits "<pri>Mmm dd hh:mm:ss ident[pid]: text"; None when raw has another form."""
    match = RECORD_RE.match(raw)
    if not match:
        return None
    pri, stamp, ident, pid, text = match.groups()
    return Record(raw, int(pri), stamp, ident, int(pid), text)


def stop_syslog():
    """Stops the sandbox's syslog listener and removes /dev/log: no local log socket accepts."""
    syslog_sink.stop("/dev/log", scratch_path("syslog.pid"))


def start_syslog():
    """Starts the listener again (appending to the same capture file)."""
    syslog_sink.start("/dev/log", SYSLOG_FILE, scratch_path("syslog.pid"))


# ---- DNS ---------------------------------------------------------------------------------------------


def zone(origin, records):
    """Zone file text for origin with SOA and NS in place; records are zone-file lines."""
    origin = origin.rstrip(".") + "."
    return (f"$ORIGIN {origin}\n$TTL 300\n"
            f"@ IN SOA ns.{origin} hostmaster.{origin} 1 3600 600 86400 300\n"
            f"@ IN NS ns.{origin}\nns IN A 127.0.0.1\n{records.rstrip()}\n")


def serve_zones(zones):
    """(Re)starts NSD on 127.0.0.1:53 serving {origin: zone text}; returns once they answer."""
    nsd_ctl.start(scratch_path("nsd"), zones)


def stop_nsd():
    nsd_ctl.stop(scratch_path("nsd"))


def write_resolv_conf(nameservers=("127.0.0.1",), search=(), options=("timeout:1", "attempts:1")):
    """Rewrites the sandbox's /etc/resolv.conf in place (it is bind-mounted: never replace it)."""
    lines = [f"nameserver {ns}" for ns in nameservers]
    if search:
        lines.append("search " + " ".join(search))
    if options:
        lines.append("options " + " ".join(options))
    with open("/etc/resolv.conf", "w") as f:
        f.write("\n".join(lines) + "\n")


dns_query = stub_dns.query


# ---- test case base ---------------------------------------------------------------------------------


class ServiceTest(unittest.TestCase):
    """Base for end-to-end tests: sandbox check, a service per test or per class, record checks."""

    @classmethod
    def setUpClass(cls):
        require_sandbox()

    @classmethod
    def serve_class_zones(cls, zones):
        """Points resolv.conf at NSD serving zones ({origin: zone text}) until the class ends."""
        write_resolv_conf()
        serve_zones(zones)
        cls.addClassCleanup(stop_nsd)

    @classmethod
    def start_class_service(cls, template_dir):
        """Starts cls.service, shared by the class's tests and stopped when the class ends."""
        cls.service = start_service(template_dir)
        cls.addClassCleanup(cls.service.stop)

    def start(self, template_dir=None, args=None, **kw):
        """Starts the service for this test only; it is stopped when the test ends."""
        service = start_service(template_dir, args, **kw)
        self.addCleanup(service.stop)
        return service

    def assertRecord(self, raw, severity, pid, text):
        """raw is one record "<severity>Mmm dd hh:mm:ss tolvane[pid]: text" (facility kern)."""
        record = parse_record(raw)
        self.assertIsNotNone(record, f"not a syslog record: {raw!r}")
        self.assertEqual(record.priority, severity, raw)
        self.assertEqual(record.ident, b"tolvane", raw)
        self.assertEqual(record.pid, pid, raw)
        self.assertEqual(record.text, text, raw)
        # Local month and day, the day right-aligned with a space; a minute's slack covers midnight.
        days = {b"%s %2d" % (time.strftime("%b", t).encode(), t.tm_mday)
                for t in (time.localtime(), time.localtime(time.time() - 60))}
        self.assertIn(record.timestamp[:6], days, raw)

    def assertProbeLogged(self, service, target):
        """GET target on a fresh connection: the 404 reply, and its line in syslog at err."""
        with Connection() as conn:
            mark = syslog_mark()
            conn.send(build_request(target))
            self.assertErrorReply(conn.read_reply(), 404, b"Not Found")
            (record,) = wait_records(mark, 1)
            line = log_line(conn.peer_text, "GET", "localhost:8080", target, 404, PROBING)
            self.assertRecord(record, SEVERITY_ERR, service.pid, line)

    def assertErrorReply(self, reply, status, message, head_request=False):
        """The error reply form: status, the two headers and message plus a line feed as body."""
        self.assertEqual(reply.status, status, reply.raw)
        self.assertEqual(reply.header("Content-Type"), "text/plain; charset=utf-8", reply.raw)
        self.assertEqual(reply.header("X-Content-Type-Options"), "nosniff", reply.raw)
        if not head_request:
            self.assertEqual(reply.body, message + b"\n", reply.raw)
