"""Proxy authentication against a directory (-A=1): a private OpenLDAP slapd
on loopback holds the users; curl sends proxy credentials."""
import os
import shutil
import socket
import threading
import time
import unittest

from dirservers import PrivateSlapd
from httporigin import Origin
from proxytest import curl, free_port, proxy_for


def have_slapd():
    return os.path.exists("/usr/sbin/slapd") and shutil.which("curl")


@unittest.skipUnless(have_slapd(), "slapd (Debian slapd) is not installed")
class LdapLogonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.slapd = PrivateSlapd({"alice": "wonder1", "bob": "b0b:colon"}).start()
        cls.origin = Origin()

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        cls.slapd.stop()

    def start(self, ini, args=("-A=1",), auth_list=None):
        proc = proxy_for(self, 0, args)
        proc.write("http-ldap.ini", ini)
        if auth_list is not None:
            proc.write("http-auth.ini", auth_list)
        self.port = proc.port
        return proc.start()

    def ini(self, port=None, extra=""):
        return ("' directory of the tests\r\n"
                "Server=127.0.0.1\r\n"
                "port=%d\r\n"
                "RETRYTIME=2\n"
                "retrymsec=100\n"
                "schemardn=cn\n"
                "schemadc=%s\n%s" % (port or self.slapd.port, PrivateSlapd.PEOPLE, extra))

    def status(self, user):
        args = ["-o", "/dev/null", "-w", "%{http_code}", "-x", "http://127.0.0.1:%d" % self.port]
        if user is not None:
            args += ["--proxy-user", user]
        rc, out, err = curl(args + ["http://127.0.0.1:%d/size/10" % self.origin.port], timeout=60)
        self.assertEqual(0, rc, err)
        return out.decode()

    def test_directory_accepts_and_refuses(self):
        proc = self.start(self.ini())
        dn = "CN=alice,%s" % PrivateSlapd.PEOPLE
        cases = [
            # (credentials, accepted, user in the log line, directory asked)
            ("alice:wonder1", True, "alice", True),
            ("alice@corp.example:wonder1", True, "alice", True),   # domain split at "@"
            ("alice%CORP:wonder1", True, "alice", True),           # ... or at "%"
            (dn + ":wonder1", True, dn, True),                     # a full name is used as it is
            ("bob:b0b:colon", False, "bob:b0b", True),             # split at the LAST ":"
            ("alice:wrong", False, "alice", True),
            ("mallory:wonder1", False, "mallory", True),
            ("alice:", False, "alice", False),                     # empty password: not asked
            (":wonder1", False, "", False),
            (None, False, None, False),                            # no credentials at all
        ]
        for creds, accepted, user, asked in cases:
            before = proc.log().count("[ConnetLDAP] Connecting to server 127.0.0.1....")
            self.assertEqual("200" if accepted else "407", self.status(creds), creds)
            if user is not None:
                line = "[LDAP_LOGON] id=<%s> ... OK." % user if accepted else \
                    "[LDAP_LOGON] id=<%s> pw=<" % user
                self.assertTrue(proc.wait_log(line), (creds, proc.log()[-2000:]))
            after = proc.log().count("[ConnetLDAP] Connecting to server 127.0.0.1....")
            self.assertEqual(1 if asked else 0, after - before, creds)
        # A request with several credential lines costs one bind at most.
        before = proc.log().count("[ConnetLDAP] Connecting to server 127.0.0.1....")
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"GET http://127.0.0.1:%d/size/10 HTTP/1.0\r\n"
                      b"Proxy-Authorization: Basic YWxpY2U6Z3Vlc3Mx\r\n"        # alice:guess1
                      b"Proxy-Authorization: Basic YWxpY2U6d29uZGVyMQ==\r\n\r\n"  # alice:wonder1
                      % self.origin.port)
            self.assertIn(b" 407 ", s.recv(100))
        self.assertTrue(proc.wait_log("[LDAP_LOGON] id=<alice> pw=<********>... NG.", count=3))
        self.assertEqual(1, proc.log().count("[ConnetLDAP] Connecting to server 127.0.0.1....") - before)
        # No password reaches the log.
        for secret in ("wonder1", "b0b:colon", "wrong", "guess1"):
            self.assertNotIn("<" + secret, proc.log())
            self.assertNotIn(secret + ">", proc.log())
        # A good password is accepted by the simple bind; a wrong one is not
        # retried (invalid credentials) but goes on to the negotiated bind
        # (three wrong passwords above, one in the request of two lines).
        self.assertEqual(4, len(proc.log_lines(r"^\[ConnetLDAP\] ldap_simple_bind_s\(\) bind returned 0x0$")))
        self.assertEqual(4, len(proc.log_lines(r"^\[ConnetLDAP\] ldap_bind_s\(\) bind returned 0x[0-9a-f]+$")))

    def test_unreachable_server_costs_the_retries_then_refuses(self):
        dead = free_port()  # nothing listens there
        proc = self.start(self.ini(port=dead).replace("RETRYTIME=2", "retrytime=3").replace(
            "retrymsec=100", "retrymsec=300"))
        t0 = time.monotonic()
        self.assertEqual("407", self.status("alice:wonder1"))
        elapsed = time.monotonic() - t0
        self.assertGreaterEqual(elapsed, 0.85)   # three pauses of 300 ms
        self.assertLess(elapsed, 20)
        self.assertTrue(proc.wait_log("[LDAP_LOGON] id=<alice> pw=<********>... NG."))
        # The library's "server down" (or connect error) ends with the
        # negotiated bind's own result.
        self.assertEqual(1, len(proc.log_lines(r"^\[ConnetLDAP\] ldap_bind_s\(\) bind returned 0x[0-9a-f]+$")))

    def test_silent_server_cannot_hold_the_connection(self):
        # A server that accepts and never answers: every wait is bounded.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        held = []
        stop = threading.Event()

        def accept():
            silent.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    pass
        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        try:
            proc = self.start(self.ini(port=silent.getsockname()[1]).replace("RETRYTIME=2", "retrytime=1"))
            t0 = time.monotonic()
            self.assertEqual("407", self.status("alice:wonder1"))
            self.assertLess(time.monotonic() - t0, 45)
            self.assertTrue(held)
            self.assertTrue(proc.wait_log("[LDAP_LOGON] id=<alice> pw=<********>... NG."))
        finally:
            stop.set()
            thread.join(5)
            for s in held:
                s.close()
            silent.close()

    def test_local_auth_list_without_directory(self):
        # -A alone keeps the auth list: the directory is never asked.
        proc = self.start(self.ini(), args=("-A",), auth_list="carol:pw\n")
        self.assertEqual("200", self.status("carol:pw"))
        self.assertEqual("407", self.status("alice:wonder1"))
        self.assertNotIn("[ConnetLDAP]", proc.log())


if __name__ == "__main__":
    unittest.main()
