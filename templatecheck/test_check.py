"""tolvane-check through the real executable: the shipped templates pass, and each broken template
gets its finding and exit status.

    TOLVANE_CHECK_BIN=build/dev/templatecheck/tolvane-check python3 -m unittest -v test_check
"""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SCHEMA = os.path.join(REPO, "templatecheck", "autoconfig.rng")
BIN = os.environ.get("TOLVANE_CHECK_BIN", os.path.join(REPO, "build", "dev", "templatecheck",
                                                       "tolvane-check"))
CONFIG = "config-v1.1.xml.template"
PROFILE = "mobileconfig.xml.template"
AUTODISCOVER = "autodiscover.xml.template"

# Addresses whose markup characters and separators must come out escaped and still pass.
ADDRESSES = ["user@example.com", "a<b&c\"d'@hosted.example", "o'neil&co@hosted.example",
             "\"><x y='&lt;@hosted.example", "a b@hosted.example", "a+b@hosted.example",
             "a%@hosted.example", "Mixed.Case@Mail.Example.COM"]

# (template, text to replace, replacement, expected exit status, expected finding). A replacement
# of None removes the text; "LAST:" before the text replaces its last occurrence only.
CASES = [
    # The account-configuration document.
    (CONFIG, "</clientConfig>", "</clientconfig>", 1,
     "error: not well-formed XML: Opening and ending tag mismatch"),
    (CONFIG, '<clientConfig version="1.1">', "<clientConfig>", 1,
     "config-v1.1.xml.template:7: error: not valid against the schema: Element clientConfig failed "
     "to validate attributes (document line 2)"),
    (CONFIG, 'id="{{.Domain}}"', 'id="{{.Email}}"', 1,
     'error: emailProvider id "user@example.com" is not a host name (document line 3)'),
    (CONFIG, "LAST:<username>{{.Email}}</username>", None, 1,
     "config-v1.1.xml.template:33: error: outgoingServer without a username (document line 28)"),
    (CONFIG, "<socketType>STARTTLS", "<socketType>TLS", 1,
     'config-v1.1.xml.template:36: error: outgoingServer socketType "TLS" is neither SSL nor '
     "STARTTLS (document line 31): mobile clients reject the configuration"),
    (CONFIG, "<port>995</port>", "<port>99500</port>", 1,
     'error: incomingServer port "99500" is not in 1..65535'),
    # No DTD: a DOCTYPE that declares anything is refused at its first declaration, before any
    # entity could expand (the profile's DOCTYPE only names its DTD, which is never loaded).
    (CONFIG, '<clientConfig version="1.1">',
     '<!DOCTYPE c [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>\n'
     '<clientConfig version="1.1">', 1,
     "config-v1.1.xml.template:7: error: a DOCTYPE with declarations is not accepted (no DTD, no "
     "entities) (document line 2)"),
    (CONFIG, "<socketType>STARTTLS", "<socketType>plain", 0,
     "warning: outgoingServer password-cleartext without TLS"),
    # The configuration profile.
    (PROFILE, "<plist version=\"1.0\">", "<plist version=\"1.0\"><dict/>", 1,
     "error: not a profile: <plist> must hold one <dict>"),
    (PROFILE, "<integer>993</integer>", "<integer>993.0</integer>", 1,
     'error: not a valid property list: <integer> "993.0" is not a number'),
    (PROFILE, "<string>Configuration</string>", "<string>Profile</string>", 1,
     'error: profile PayloadType "Profile" is not one of Configuration'),
    (PROFILE, "LAST:<integer>1</integer>", "<string>1</string>", 1,
     "error: profile PayloadVersion is string, not integer"),
    (PROFILE, "LAST:<integer>1</integer>", "<integer>2</integer>", 1,
     'error: profile PayloadVersion "2" is not one of 1'),
    (PROFILE, "<key>PayloadDisplayName</key>\n  <string>Mail for {{.Domain}}</string>", None, 1,
     "error: profile lacks PayloadDisplayName"),
    (PROFILE, "<string>{{uuid .Email}}</string>", "<string>{{.Email}}</string>", 1,
     'error: PayloadUUID "user@example.com" is not a UUID'),
    (PROFILE, "<string>com.apple.mail.managed</string>", "<string>com.apple.mail.other</string>", 1,
     "error: no com.apple.mail.managed payload in PayloadContent"),
    (PROFILE, "<string>EmailTypeIMAP</string>", "<string>EmailTypeExchange</string>", 1,
     'error: payload 1 EmailAccountType "EmailTypeExchange" is not one of'),
    (PROFILE, "<string>imap.example.net</string>", "<string>imap example net</string>", 1,
     'error: payload 1 IncomingMailServerHostName "imap example net" is not a host name'),
    # A value printed in a finding is cut, however long it is.
    (PROFILE, "<string>imap.example.net</string>", "<string>imap " + "x" * 100000 + "</string>", 1,
     'error: payload 1 IncomingMailServerHostName "imap ' + "x" * 251 +
     '... [99749 bytes cut]" is not a host name'),
    (PROFILE, "<integer>465</integer>", "<string>465</string>", 1,
     "error: payload 1 OutgoingMailServerPortNumber is string, not integer"),
    (PROFILE, "<integer>465</integer>", "<integer>0</integer>", 1,
     "error: payload 1 OutgoingMailServerPortNumber 0 is not in 1..65535"),
    (PROFILE, "<key>IncomingMailServerUseSSL</key>\n      <true/>",
     "<key>IncomingMailServerUseSSL</key>\n      <string>yes</string>", 1,
     "error: payload 1 IncomingMailServerUseSSL is string, not boolean"),
    (PROFILE, "<key>IncomingMailServerUseSSL</key>\n      <true/>",
     "<key>IncomingMailServerUseSSL</key>\n      <false/>", 0,
     "warning: payload 1 IncomingMailServerUseSSL is false: no TLS"),
    (PROFILE, "<key>OutgoingMailServerUsername</key>\n      <string>{{.Email}}</string>", None, 1,
     "error: payload 1 lacks OutgoingMailServerUsername"),
    (PROFILE, '<string>{{uuid .Email "account"}}</string>', "<string>{{uuid .Email}}</string>", 1,
     "also stands on line"),
    # Identity that ignores the local part: two accounts at one domain replace each other.
    (PROFILE, "<string>net.example.mail.{{uuid .Email}}</string>",
     "<string>net.example.mail.{{.Domain}}</string>", 1,
     'mobileconfig.xml.template:72: error: PayloadIdentifier "net.example.mail.example.com" is the '
     "same for other.user@example.com (document line 63)"),
    (PROFILE, '<string>{{uuid .Email "account"}}</string>',
     "<string>766CD535-1621-44B0-B732-E91FA54A0A19</string>", 1,
     'PayloadUUID "766CD535-1621-44B0-B732-E91FA54A0A19" is the same for other.user@example.com'),
    # The Autodiscover response.
    (AUTODISCOVER, "</Autodiscover>", "", 1, "error: not well-formed XML"),
    (AUTODISCOVER, "responseschema/2006\">", "responseschema/2007\">", 1,
     "error: the root element is not Autodiscover in"),
    (AUTODISCOVER, "responseschema/2006a", "responseschema/2006", 1, "error: no Response in"),
    (AUTODISCOVER, "<AccountType>email", "<AccountType>mail", 1,
     'error: AccountType is "mail", not "email"'),
    (AUTODISCOVER, "<Action>settings</Action>", None, 1, 'error: Action is "", not "settings"'),
    (AUTODISCOVER, "<Server>smtp.example.net</Server>", None, 1,
     "autodiscover.xml.template:25: error: Protocol without Server (document line 20)"),
    (AUTODISCOVER, "<Port>465</Port>", "<Port>x</Port>", 1, 'error: Port "x" is not in 1..65535'),
    # Failures of the template itself carry the service's own 503 text.
    (CONFIG, "</clientConfig>", "{{.Domain", 1,
     "config-v1.1.xml.template:41: error: template: config-v1.1.xml.template:41: unclosed action"),
    (PROFILE, "{{uuid .Email}}", "{{md5 .Email}}", 1,
     'error: template: mobileconfig.xml.template:52: function "md5" not defined'),
    (AUTODISCOVER, "{{.Email}}", "{{.Emial}}", 1,
     'error: template: autodiscover.xml.template:10:21: executing "autodiscover.xml.template" at '
     "<.Emial>: can't evaluate field Emial in type Config: the service answers 503"),
]


def run_check(*args):
    result = subprocess.run([BIN, *args], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


class TemplateCheckTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-check-")
        self.addCleanup(shutil.rmtree, self.dir)
        for name in (CONFIG, PROFILE, AUTODISCOVER):
            shutil.copy(os.path.join(REPO, "templates", name), self.dir)

    def check(self, *args):
        return run_check("-schema", SCHEMA, *args, self.dir)

    def edit(self, name, old, new):
        path = os.path.join(self.dir, name)
        with open(path) as f:
            text = f.read()
        last = old.startswith("LAST:")
        old = old.removeprefix("LAST:")
        self.assertIn(old, text, f"{name} no longer holds {old!r}")
        at = text.rfind(old) if last else text.find(old)
        text = text[:at] + (new or "") + text[at + len(old):]
        with open(path, "w") as f:
            f.write(text)

    def test_shipped_templates_pass_for_every_address(self):
        for address in ADDRESSES:
            with self.subTest(address=address):
                status, out, err = self.check("-address", address)
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(out, f"{self.dir}/ for {address}: 0 errors, 0 warnings\n")

    def test_each_broken_template_gets_its_finding(self):
        for name, old, new, want_status, want in CASES:
            with self.subTest(template=name, old=old, new=new):
                self.setUp()
                self.edit(name, old, new)
                status, out, err = self.check()
                self.assertEqual(status, want_status, out + err)
                self.assertIn(want, out)
                self.assertEqual(err, "")
                # Only the edited template has findings, each naming it and a client's reaction.
                for line in out.splitlines()[:-1]:
                    self.assertTrue(line.startswith(name), line)
                    self.assertRegex(line, r": (error|warning): .+: .+")

    def test_file_failures_carry_the_service_error_text(self):
        os.remove(os.path.join(self.dir, CONFIG))
        os.remove(os.path.join(self.dir, PROFILE))
        os.mkdir(os.path.join(self.dir, PROFILE))
        status, out, _ = self.check()
        self.assertEqual(status, 1, out)
        self.assertEqual(out.splitlines(), [
            f"{CONFIG}: error: open {self.dir}/{CONFIG}: no such file or directory: the service "
            "answers 503 with this text and clients find no settings",
            f"{PROFILE}: error: read {self.dir}/{PROFILE}: is a directory: the service answers 503 "
            "with this text and clients find no settings",
            f"{self.dir}/ for user@example.com: 2 errors, 0 warnings"])

    def test_built_in_schema_without_an_installed_copy(self):
        status, out, err = run_check(self.dir)
        self.assertEqual((status, err), (0, ""), out)
        self.edit(CONFIG, '<clientConfig version="1.1">', "<clientConfig>")
        status, out, _ = run_check(self.dir)
        self.assertEqual(status, 1, out)
        self.assertIn("error: not valid against the schema: Element clientConfig failed", out)

    def make_pair(self, name, days):
        """A self-signed certificate valid for days and its key, as files; returns their paths."""
        cert, key = os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-subj", "/CN=profiles", "-days", str(days),
                        "-addext", "keyUsage=digitalSignature"], check=True, capture_output=True)
        return cert, key

    def test_signing_pair_is_checked_as_start_up_does(self):
        cert, key = self.make_pair("good", 90)
        soon, soon_key = self.make_pair("soon", 10)
        self.assertEqual(self.check("-q", "-sign_cert", cert, "-sign_key", key), (0, "", ""))
        status, out, _ = self.check("-sign_cert", soon, "-sign_key", soon_key)
        self.assertEqual(status, 0, out)
        self.assertRegex(out.splitlines()[0], rf"^{soon}: warning: certificate expires on "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(in (9|10) days\): renew it")
        status, out, _ = self.check("-sign_cert", cert, "-sign_key", soon_key)
        self.assertEqual(status, 1, out)
        self.assertEqual(out.splitlines()[0],
                         f"{cert}: error: sign_key: {soon_key}: does not match the certificate in "
                         f"{cert}: the service does not start with this pair (exit status 2)")
        status, out, err = self.check("-sign_cert", cert)
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("tolvane-check: -sign_cert and -sign_key go together: "
                                       "-sign_key is missing\n"), err)

    def test_directory_is_trimmed_as_the_service_trims_it(self):
        status, out, err = run_check("-schema", SCHEMA, f"\u00a0 {self.dir}\n")
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out, f"{self.dir}/ for user@example.com: 0 errors, 0 warnings\n")

    def test_quiet_prints_nothing(self):
        self.assertEqual(self.check("-q"), (0, "", ""))
        self.edit(AUTODISCOVER, "<Port>465</Port>", "<Port>0</Port>")
        self.assertEqual(self.check("-q"), (1, "", ""))
        self.assertEqual(run_check(self.dir, "-schema", SCHEMA, "--q"), (1, "", ""))

    def test_usage_errors_exit_2(self):
        cases = [
            (["-address", "no-at-sign"], '-address needs exactly one "@": "no-at-sign"'),
            (["-address", "a@b@c"], '-address needs exactly one "@": "a@b@c"'),
            (["-address"], "flag needs an argument: -address"),
            (["-x"], "flag provided but not defined: -x"),
            (["-q=1"], "flag provided but not defined: -q"),
            # A flag without a name is one the tool does not define, named as written.
            (["---x=1"], "flag provided but not defined: --x"),
            (["-=x"], "flag provided but not defined: -"),
            # Flags after the directory are still flags; after "--" nothing is.
            ([self.dir, "-address"], "flag needs an argument: -address"),
            ([self.dir, "-x", "-h"], "flag provided but not defined: -x"),
            (["--", self.dir, "-q"], "more than one directory given"),
            ([self.dir, self.dir], "more than one directory given"),
            ([""], "empty directory"),
            ([" \t\u3000"], "empty directory"),
            (["-schema", "/nonexistent.rng", self.dir],
             "schema /nonexistent.rng: no such file or directory"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                status, out, err = run_check(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith(f"tolvane-check: {want}\n"), err)

    @unittest.skipUnless(os.environ.get("TOLVANE_BIN"), "TOLVANE_BIN not set")
    def test_service_does_not_link_libxml2(self):
        dynamic = subprocess.run(["readelf", "-d", os.environ["TOLVANE_BIN"]], capture_output=True,
                                 text=True, check=True).stdout
        self.assertIn("NEEDED", dynamic)
        self.assertNotIn("libxml2", dynamic)

    def test_default_directory_is_the_one_the_unit_serves(self):
        status, out, err = run_check("-h")
        self.assertEqual((status, out), (2, ""))
        self.assertIn("(default /etc/tolvane/templates/)", err)


if __name__ == "__main__":
    unittest.main()
