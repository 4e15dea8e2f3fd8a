"""End-to-end tests of the service manager's notices: with $NOTIFY_SOCKET set, READY=1 arrives once
the port accepts and STOPPING=1 when a signal starts the stop; a socket nobody reads leaves one line
on standard error and changes nothing else.

    tests/harness/sandbox env TOLVANE_BIN=build/dev/service/tolvane \\
        python3 -m unittest -v tests/e2e/test_notify.py
"""

import os
import re
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (  # noqa: E402
    ServiceTest, build_request, make_template_dir, port_open, request, scratch_path)

DOCUMENT = "<?xml version=\"1.0\"?>\n<e>{{.Email}}</e>\n"


class NotifyTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.template_dir = make_template_dir({"config-v1.1.xml.template": DOCUMENT})

    def manager(self, name):
        """A datagram socket bound to name ($NOTIFY_SOCKET's form), given to the next start."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind("\0" + name[1:] if name.startswith("@") else name)
        sock.settimeout(5)
        self.notify_socket(name)
        return sock

    def notify_socket(self, name):
        os.environ["NOTIFY_SOCKET"] = name
        self.addCleanup(os.environ.pop, "NOTIFY_SOCKET", None)

    def test_ready_once_listening_and_stopping_at_the_signal(self):
        for name in (scratch_path(f"notify.{os.getpid()}"), f"@tolvane-e2e-notify-{os.getpid()}"):
            with self.subTest(name):
                sock = self.manager(name)
                service = self.start(self.template_dir)
                self.assertEqual(sock.recv(4096), b"READY=1")
                # Sent after the listener opened: the port accepted before READY=1 was read.
                self.assertTrue(port_open())
                service.proc.send_signal(signal.SIGTERM)
                self.assertEqual(sock.recv(4096), b"STOPPING=1")
                self.assertEqual(service.proc.wait(10), 0)
                self.assertNotIn(b"notify", service.stderr())

    def test_a_lost_notice_is_said_and_nothing_else_changes(self):
        name = f"@tolvane-e2e-nobody-{os.getpid()}"
        self.notify_socket(name)
        service = self.start(self.template_dir)
        line = rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d notify " + name.encode() + rb": connection refused$"
        self.assertTrue(service.wait_stderr(line), service.stderr())
        reply, conn = request(build_request("/idle"))
        conn.close()
        self.assertEqual(reply.status, 404)
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.proc.wait(10), 0)
        # READY=1 and STOPPING=1, each lost once.
        self.assertEqual(len(re.findall(line, service.stderr(), re.M)), 2, service.stderr())


if __name__ == "__main__":
    unittest.main()
