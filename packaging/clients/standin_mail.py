"""Stand-in IMAP and SMTP servers for the real-client check: they accept any login and record who
logged in where (port, TLS or not, the name the client asked for by SNI, the login name), and
answer just enough of each protocol for a client to finish its account set-up.

    mail = StandinMail(cert, key); mail.start()   # IMAP 993/143, SMTP 465/587 on 127.0.0.1
    ...; mail.logins  # [{"service": "imap", "port": 993, "tls": "SSL", "sni": "imap.x", "user": "jo"}]
"""

import base64
import socket
import ssl
import threading

IMAP_PORTS = {993: "SSL", 143: "STARTTLS"}
SMTP_PORTS = {465: "SSL", 587: "STARTTLS"}


class Session:
    """One client connection: a socket that may turn to TLS, read a line at a time."""

    def __init__(self, sock, context, port, mode, service, record):
        self.sock, self.context, self.port, self.service = sock, context, port, service
        self.mode, self.record = mode, record
        self.sni = None
        self.buffer = b""
        self.tls = False
        if mode == "SSL":
            self.start_tls()

    def start_tls(self):
        holder = {}
        self.context.sni_callback = lambda _s, name, _c: holder.update(name=name)
        self.sock = self.context.wrap_socket(self.sock, server_side=True)
        self.sni = holder.get("name")
        self.tls = True

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise EOFError
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def send(self, *lines):
        self.sock.sendall("".join(f"{l}\r\n" for l in lines).encode())

    def logged_in(self, user):
        self.record({"service": self.service, "port": self.port, "tls": self.mode,
                     "secure": self.tls, "sni": self.sni, "user": user})


def plain_user(blob):
    """The authentication identity of an AUTH PLAIN response."""
    parts = base64.b64decode(blob).split(b"\0")
    return parts[1].decode() if len(parts) == 3 else None


def imap_session(s):
    s.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] stand-in ready")
    while True:
        line = s.line()
        tag, _, rest = line.partition(" ")
        command, _, args = rest.partition(" ")
        command = command.upper()
        if command == "CAPABILITY":
            extra = " STARTTLS LOGINDISABLED" if s.mode == "STARTTLS" and not s.tls else ""
            s.send(f"* CAPABILITY IMAP4rev1 AUTH=PLAIN IDLE MOVE UIDPLUS{extra}",
                   f"{tag} OK done")
        elif command == "STARTTLS":
            s.send(f"{tag} OK begin TLS")
            s.start_tls()
        elif command == "LOGIN":
            user = args.split(" ")[0]
            if user.startswith('"'):
                user = args[1:].split('"')[0]
            s.logged_in(user)
            s.send(f"{tag} OK logged in")
        elif command == "AUTHENTICATE":
            mech, _, initial = args.partition(" ")
            if not initial:
                s.send("+ ")
                initial = s.line()
            s.logged_in(plain_user(initial))
            s.send(f"{tag} OK logged in")
        elif command in ("LIST", "LSUB", "XLIST"):
            s.send('* LIST (\\HasNoChildren) "/" INBOX', f"{tag} OK done")
        elif command in ("SELECT", "EXAMINE"):
            s.send("* 0 EXISTS", "* 0 RECENT", "* OK [UIDVALIDITY 1] ok", "* OK [UIDNEXT 1] ok",
                   "* FLAGS (\\Seen \\Deleted)", f"{tag} OK [READ-WRITE] done")
        elif command == "LOGOUT":
            s.send("* BYE", f"{tag} OK bye")
            return
        elif command == "IDLE":
            s.send("+ idling")
            s.line()
            s.send(f"{tag} OK done")
        else:
            s.send(f"{tag} OK done")


def smtp_session(s):
    s.send("220 stand-in ESMTP")
    while True:
        line = s.line()
        command = line.split(" ")[0].upper()
        if command in ("EHLO", "HELO"):
            offer = ["250-STARTTLS"] if s.mode == "STARTTLS" and not s.tls else []
            s.send("250-stand-in", *offer, "250-AUTH PLAIN LOGIN", "250 8BITMIME")
        elif command == "STARTTLS":
            s.send("220 go ahead")
            s.start_tls()
        elif command == "AUTH":
            words = line.split(" ")
            mech = words[1].upper()
            if mech == "PLAIN":
                blob = words[2] if len(words) > 2 else None
                if blob is None:
                    s.send("334 ")
                    blob = s.line()
                s.logged_in(plain_user(blob))
            else:  # LOGIN
                if len(words) > 2:
                    user = base64.b64decode(words[2]).decode()
                else:
                    s.send("334 VXNlcm5hbWU6")
                    user = base64.b64decode(s.line()).decode()
                s.send("334 UGFzc3dvcmQ6")
                s.line()
                s.logged_in(user)
            s.send("235 ok")
        elif command == "QUIT":
            s.send("221 bye")
            return
        else:
            s.send("250 ok")


class StandinMail:
    def __init__(self, cert, key, address="127.0.0.1"):
        self.cert, self.key, self.address = cert, key, address
        self.logins = []
        self.lock = threading.Lock()
        self.listeners = []

    def record(self, entry):
        with self.lock:
            self.logins.append(entry)

    def take(self):
        with self.lock:
            out, self.logins = self.logins, []
        return out

    def start(self):
        for ports, service, handler in ((IMAP_PORTS, "imap", imap_session),
                                        (SMTP_PORTS, "smtp", smtp_session)):
            for port, mode in ports.items():
                listener = socket.create_server((self.address, port), reuse_port=False)
                self.listeners.append(listener)
                threading.Thread(target=self._accept, args=(listener, port, mode, service, handler),
                                 daemon=True).start()

    def _accept(self, listener, port, mode, service, handler):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, port, mode, service, handler),
                             daemon=True).start()

    def _serve(self, conn, port, mode, service, handler):
        # A context per connection: the SNI callback records into this session alone.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        conn.settimeout(30)
        try:
            handler(Session(conn, context, port, mode, service, self.record))
        except (EOFError, OSError, ssl.SSLError, ValueError, UnicodeError):
            pass
        finally:
            conn.close()
