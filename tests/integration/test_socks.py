"""SOCKS proxy (-P=5) end to end: curl through SOCKS 4, 4a, 5 and 5 with host
names to a local HTTP origin and to a raw pass-through destination, the
username/password method, the -O version switch, malformed requests, BIND
and UDP ASSOCIATE with small SOCKS clients written here."""
import os
import socket
import struct
import threading
import time
import unittest

import proxytest
from httporigin import Origin
from proxytest import EchoServer

SLOW = proxytest.SLOW


def relay_built():
    """The raw relay (TelnetDispatch) is part of the binary."""
    try:
        with open(proxytest.BIN, "rb") as f:
            return b"[TelnetDispatch]" in f.read()
    except OSError:
        return False


class UdpEcho:
    """UDP echo on loopback: answers each datagram with b"echo:" + payload."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received.append(data)
            self.sock.sendto(b"echo:" + data, peer)

    def stop(self):
        self.stopped = True
        time.sleep(0.3)
        self.sock.close()


def recv_exact(sock, n, timeout=10.0):
    sock.settimeout(timeout * SLOW)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class SocksCase(unittest.TestCase):
    """Starts one proxy per test with the given switches and files."""

    args = ()
    files = {}

    def setUp(self):
        self.origin = Origin()
        self.addCleanup(self.origin.stop)
        self.origin_port = self.origin.server_address[1]
        self.start_proxy(self.args, self.files)

    def start_proxy(self, args=(), files=None):
        """A proxy with the switches and data files; the origin's port is served by the HTTP handlers."""
        self.proxy = proxytest.proxy_for(self, 5, args)
        self.proxy.write("socks-ptl.ini", "%d,0\n" % self.origin_port)
        for name, text in (files or {}).items():
            self.proxy.write(name, text)
        return self.proxy.start()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=10 * SLOW)
        self.addCleanup(s.close)
        return s

    def socks5_open(self, methods=b"\x00"):
        """A connection past the SOCKS 5 greeting (method 0 expected)."""
        s = self.connect()
        s.sendall(b"\x05" + bytes([len(methods)]) + methods)
        self.assertEqual(b"\x05\x00", recv_exact(s, 2))
        return s

    def assert_closed_silently(self, s):
        self.assertEqual(b"", proxytest.recv_all(s, timeout=5 * SLOW))

    def associate(self):
        """A UDP association: the TCP connection and the relay's port."""
        s = self.socks5_open()
        s.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        reply = recv_exact(s, 10)
        self.assertEqual(b"\x05\x00\x00\x01\x7f\x00\x00\x01", reply[:8])
        return s, struct.unpack(">H", reply[8:10])[0]

    def client_udp(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        u.settimeout(10 * SLOW)
        self.addCleanup(u.close)
        return u


class SocksHttpTest(SocksCase):
    def test_curl_all_versions_to_http_origin(self):
        url = "http://%s:%d/text/x"
        for flag, host in (("--socks4", "127.0.0.1"), ("--socks4a", "localhost"),
                           ("--socks5", "127.0.0.1"), ("--socks5-hostname", "localhost")):
            with self.subTest(flag=flag):
                rc, out, err = proxytest.curl([flag, "127.0.0.1:%d" % self.proxy.port,
                                               url % (host, self.origin_port)])
                self.assertEqual(0, rc, err)
                self.assertIn(b"hello", out)

    def test_success_reply_repeats_the_domain_name(self):
        s = self.socks5_open()
        name = b"localhost"
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", self.origin_port))
        reply = recv_exact(s, 4 + 1 + len(name) + 2)
        self.assertEqual(b"\x05\x00\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", self.origin_port),
                         reply)
        # The reply came before any server connection; the HTTP request
        # follows on the same connection.
        s.sendall(b"GET /text/x HTTP/1.0\r\nHost: localhost:%d\r\n\r\n" % self.origin_port)
        self.assertIn(b"200", proxytest.recv_all(s, timeout=10 * SLOW)[:20])

    def test_wire_exchanges(self):
        port = struct.pack(">H", self.origin_port)
        v5 = b"\x05\x01\x00"
        cases = [
            # (what, pieces sent 0.2 s apart, the whole answer, the proxy closes after it)
            ("greeting in two segments", [b"\x05\x02", b"\x00\x02"], b"\x05\x00", False),
            # Bytes beyond the greeting open the next message; none are lost.
            ("request before the method reply", [v5 + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port],
             b"\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01" + port, False),
            # The start of the request rides behind the greeting; its rest
            # follows in a segment of its own.
            ("request begun behind the greeting", [v5 + b"\x05\x01\x00", b"\x01\x7f\x00\x00\x01" + port],
             b"\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01" + port, False),
            ("SOCKS 4 in two segments", [b"\x04\x01" + port + b"\x7f\x00", b"\x00\x01user\x00"],
             b"\x00\x5a" + port + b"\x7f\x00\x00\x01", False),
            ("unacceptable methods", [b"\x05\x01\x01"], b"\x05\xff", True),
            ("unsupported command 5", [v5 + b"\x05\x04\x00\x01\x7f\x00\x00\x01" + port],
             b"\x05\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + port, True),
            ("unsupported command 4", [b"\x04\x04" + port + b"\x7f\x00\x00\x01\x00"],
             b"\x00\x5b" + port + b"\x7f\x00\x00\x01", True),
            # A 255-byte name: the target would not fit, so the request is refused.
            ("255-byte name", [v5 + b"\x05\x01\x00\x03\xff" + b"a" * 255 + b"\x00\x50"],
             b"\x05\x00\x05\x01\x00\x01" + b"\x00" * 6, True),
            ("unknown address type", [v5 + b"\x05\x01\x00\x07\x00\x00\x00\x00"], b"\x05\x00", True),
            ("not SOCKS at all", [b"GET / HTTP/1.0\r\n\r\n"], b"", True),
            ("request cut short by the client's close", [v5 + b"\x05\x01\x00\x03\x20abc", None], b"\x05\x00", True),
        ]
        for what, pieces, want, closes in cases:
            with self.subTest(what):
                s = self.connect()
                for i, piece in enumerate(pieces):
                    if i:
                        time.sleep(0.2)
                    if piece is None:
                        s.shutdown(socket.SHUT_WR)
                    else:
                        s.sendall(piece)
                got = proxytest.recv_all(s, timeout=5 * SLOW) if closes else recv_exact(s, len(want))
                self.assertEqual(want, got)
        self.assertIn("[SOCKS45Res1] socks fail.", self.proxy.wait_log("[SOCKS45Res1] socks fail."))
        # The proxy still serves everybody else.
        rc, out, err = proxytest.curl(["--socks5", "127.0.0.1:%d" % self.proxy.port,
                                       "http://127.0.0.1:%d/text/x" % self.origin_port])
        self.assertEqual(0, rc, err)

    def test_user_password_method(self):
        self.start_proxy(["-A"], {"socks-auth.ini": " comment line\nalice:s3cret,the first user\n"})
        url = "http://127.0.0.1:%d/text/x" % self.origin_port
        rc, out, err = proxytest.curl(["-x", "socks5://alice:s3cret@127.0.0.1:%d" % self.proxy.port, url])
        self.assertEqual(0, rc, err)
        self.assertIn(b"hello", out)
        log = self.proxy.wait_log("Proxy-Authorization success. [alice]")
        self.assertIn("[ComperToken] [", log)
        # The credentials message is dumped without its password.
        self.assertIn("01 05 61 6c 69 63 65 06 \n", log)
        self.assertNotIn("73 33 63 72 65 74", log)
        rc, out, err = proxytest.curl(["-x", "socks5://alice:wrong@127.0.0.1:%d" % self.proxy.port, url])
        self.assertNotEqual(0, rc)
        # Only "no authentication" offered: the reply still names method 2.
        s = self.connect()
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(b"\x05\x02", recv_exact(s, 2))
        s.sendall(b"\x01\x05alice\x05wrong")
        self.assertEqual(b"\x01\x02", proxytest.recv_all(s, timeout=5 * SLOW))
        # SOCKS 4 has no credentials: refused while they are demanded.
        s = self.connect()
        s.sendall(b"\x04\x01" + struct.pack(">H", self.origin_port) + b"\x7f\x00\x00\x01alice\x00")
        self.assertEqual(b"\x00\x5b" + b"\x00" * 6, proxytest.recv_all(s, timeout=5 * SLOW))

    def test_version_switch_closes_the_other_version(self):
        greeting4 = b"\x04\x01" + struct.pack(">H", self.origin_port) + b"\x7f\x00\x00\x01\x00"
        for switch, refused, curl_ok in (("-O=1", b"\x05\x01\x00", True), ("-O=2", greeting4, False)):
            with self.subTest(switch):
                self.start_proxy([switch])
                s = self.connect()
                s.sendall(refused)
                self.assert_closed_silently(s)
                rc, out, err = proxytest.curl(["--socks4", "127.0.0.1:%d" % self.proxy.port,
                                               "http://127.0.0.1:%d/text/x" % self.origin_port])
                self.assertEqual(curl_ok, rc == 0, err)


@unittest.skipUnless(relay_built(), "the relay is not part of this build")
class SocksPassThroughTest(SocksCase):
    args = ("-$=1",)  # one connect attempt: a refused connect fails at once

    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.stop)
        super().setUp()
        self.proxy.write("socks-ptl.ini", "%d,0\n%d,6,1\n" % (self.origin_port, self.echo.port))

    def test_raw_bytes_both_ways(self):
        for version in (4, 5):
            with self.subTest(version=version):
                if version == 5:
                    s = self.socks5_open()
                    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", self.echo.port))
                    self.assertEqual(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", self.echo.port),
                                     recv_exact(s, 10))
                else:
                    s = self.connect()
                    s.sendall(b"\x04\x01" + struct.pack(">H", self.echo.port) + b"\x7f\x00\x00\x01u\x00")
                    self.assertEqual(b"\x00\x5a" + struct.pack(">H", self.echo.port) + b"\x7f\x00\x00\x01",
                                     recv_exact(s, 8))
                payload = bytes(range(256)) * 40
                s.sendall(payload)
                self.assertEqual(payload, recv_exact(s, len(payload)))

    def test_lines_keep_flowing_and_a_close_is_passed_on_at_once(self):
        # Pieces that end a line do not pause the client's direction, and the
        # client's end of sending reaches the server at once (a half-close);
        # the server's answer to it, its own close, then ends the tunnel.
        s = self.socks5_open()
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", self.echo.port))
        self.assertEqual(10, len(recv_exact(s, 10)))
        for line in (b"GET / HTTP/1.1\r\n\r\n", b"second\r\n", b"x" * 70000 + b"\r\n"):
            s.sendall(line)
            self.assertEqual(line, recv_exact(s, len(line), timeout=5))
        start = time.monotonic()
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(b"", recv_exact(s, 1, timeout=5))
        self.assertLess(time.monotonic() - start, 0.5 * SLOW)

    def test_pieces_pass_without_delay(self):
        # A server that answers with two pieces in a row (a header, then a
        # body) must not make the second wait for the client's delayed
        # acknowledgement (about 40 ms each time with Nagle's rule on).
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        self.addCleanup(srv.close)
        port = srv.getsockname()[1]
        self.proxy.write("socks-ptl.ini", "%d,6,1\n" % port)

        def serve():
            conn, _ = srv.accept()
            with conn:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                while conn.recv(1):
                    conn.sendall(b"head")
                    time.sleep(0.005)  # the two pieces reach the proxy apart
                    conn.sendall(b"body")
        threading.Thread(target=serve, daemon=True).start()
        s = self.socks5_open()
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
        self.assertEqual(10, len(recv_exact(s, 10)))
        start = time.monotonic()
        for _ in range(20):
            s.sendall(b"x")
            self.assertEqual(b"headbody", recv_exact(s, 8))
        self.assertLess(time.monotonic() - start, 0.6 * SLOW)

    def test_refusals_of_the_relay(self):
        closed = proxytest.free_port()
        self.proxy.write("socks-ptl.ini", "%d,6,1\n%d,6,1\n" % (self.echo.port, closed))
        self.proxy.write("black.db", "127.0.0.1,socks,tcp,127.0.0.1,%d\n" % self.echo.port)
        cases = ((5, self.echo.port, b"\x05\x02\x00\x01" + b"\x00" * 6),   # black-listed
                 (4, self.echo.port, b"\x00\x5b" + b"\x00" * 6),
                 (5, closed, b"\x05\x01\x00\x01" + b"\x00" * 6),           # connect fails
                 (4, closed, b"\x00\x5c" + b"\x00" * 6))
        for version, port, want in cases:
            with self.subTest(version=version, port=port):
                if version == 5:
                    s = self.socks5_open()
                    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
                else:
                    s = self.connect()
                    s.sendall(b"\x04\x01" + struct.pack(">H", port) + b"\x7f\x00\x00\x01u\x00")
                self.assertEqual(want, proxytest.recv_all(s, timeout=20 * SLOW))

    def test_curl_socks5_hostname_raw(self):
        # curl speaks HTTP; the echo sends the request back as the "answer".
        rc, out, err = proxytest.curl(["--socks5-hostname", "127.0.0.1:%d" % self.proxy.port,
                                       "--http0.9", "http://localhost:%d/raw" % self.echo.port], timeout=SLOW)
        self.assertIn(b"GET /raw", out)

    def test_connect_table_entry_for_the_client_skips_socks(self):
        # Keyed by the client's address and the local port: the bytes go to
        # the entry's server unchanged, without any SOCKS exchange.
        self.proxy.write("socks.ini", "127.0.0.1 %d=,127.0.0.1 %d,fixed\n" % (self.proxy.port, self.echo.port))
        s = self.connect()
        payload = b"\x05\x01\x00 not socks at all"
        s.sendall(payload)
        self.assertEqual(payload, recv_exact(s, len(payload)))


class SocksBindTest(SocksCase):
    args = ("-T=3000,3000",)

    def bind_request(self, s, version, user=b"u"):
        if version == 5:
            s.sendall(b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x15")
            reply = recv_exact(s, 10)
            self.assertEqual(b"\x05\x00\x00\x01\x7f\x00\x00\x01", reply[:8])
            return struct.unpack(">H", reply[8:10])[0]
        s.sendall(b"\x04\x02\x00\x15\x7f\x00\x00\x01" + user + b"\x00")
        reply = recv_exact(s, 8)
        self.assertEqual(b"\x00\x5a", reply[:2])
        self.assertEqual(b"\x7f\x00\x00\x01", reply[4:])
        return struct.unpack(">H", reply[2:4])[0]

    def test_incoming_peer_is_forwarded_after_its_close(self):
        for version in (4, 5):
            with self.subTest(version=version):
                s = self.socks5_open() if version == 5 else self.connect()
                port = self.bind_request(s, version)
                peer = socket.create_connection(("127.0.0.1", port), timeout=10)
                data = os.urandom(3000)
                peer.sendall(data)
                peer.close()
                self.assertEqual(data, proxytest.recv_all(s, timeout=15 * SLOW))

    def test_silent_peer_is_forwarded_at_the_timeout(self):
        s = self.socks5_open()
        port = self.bind_request(s, 5)
        peer = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(peer.close)
        peer.sendall(b"first")
        # Store and forward: nothing before the peer's silence times out.
        self.assertEqual(b"first", recv_exact(s, 5, timeout=10))
        peer.sendall(b"second")
        peer.close()
        self.assertEqual(b"second", proxytest.recv_all(s, timeout=15 * SLOW))

    def test_socks4_empty_user_id(self):
        s = self.connect()
        s.sendall(b"\x04\x02\x00\x15\x7f\x00\x00\x01\x00")
        reply = proxytest.recv_all(s, timeout=5 * SLOW)
        self.assertEqual(8, len(reply))
        self.assertEqual(b"\x00\x5d", reply[:2])
        self.assertIn("[SocksBindMain] socks ID fail.", self.proxy.wait_log("socks ID fail."))

    def test_client_leaving_ends_the_wait(self):
        s = self.socks5_open()
        port = self.bind_request(s, 5)
        s.close()
        self.proxy.wait_log("client closed before accept")
        self.assertIn("client closed before accept", self.proxy.log())
        # The listening port is closed again.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()


class SocksBindRangeBlackTest(SocksCase):
    files = {"black.db": "127.0.0.1,socks,tcp,10.9.9.9,21\n"}

    def setUp(self):
        self.base = proxytest.free_port_range(5)
        self.args = ("-N=%d-%d" % (self.base, self.base + 4), "-T=3000,3000")
        super().setUp()

    def test_port_from_the_range_and_black_list(self):
        s = self.socks5_open()
        s.sendall(b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x15")
        reply = recv_exact(s, 10)
        self.assertEqual(b"\x05\x00", reply[:2])
        self.assertEqual(self.base, struct.unpack(">H", reply[8:10])[0])
        s.close()
        s = self.socks5_open()
        s.sendall(b"\x05\x02\x00\x01\x0a\x09\x09\x09\x00\x15")
        reply = proxytest.recv_all(s, timeout=5 * SLOW)
        self.assertEqual(b"\x05\x02\x00\x01\x7f\x00\x00\x01", reply[:8])
        self.assertIn("[SocksBindMain] [", self.proxy.stdout())
        self.assertIn("QueryDBList(127.0.0.1,socks,tcp,10.9.9.9,21) hit.", self.proxy.log())


class SocksUdpTest(SocksCase):
    args = ("-T=3000,3000",)
    files = {"black.db": "127.0.0.1,socks,udp,127.0.0.2,*\n"}

    def setUp(self):
        self.udp = UdpEcho()
        self.addCleanup(self.udp.stop)
        super().setUp()

    def test_one_datagram_each_way(self):
        s, port = self.associate()
        u = self.client_udp()
        header = b"\x00\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", self.udp.port)
        u.sendto(header + b"ping", ("127.0.0.1", port))
        answer, _ = u.recvfrom(2048)
        self.assertEqual(header + b"echo:ping", answer)
        # The association serves one exchange; the TCP side is closed after it.
        self.assertEqual(b"", proxytest.recv_all(s, timeout=5 * SLOW))

    def test_fragment_and_black_list_are_dropped(self):
        clients = []
        for header in (b"\x00\x00\x01\x01\x7f\x00\x00\x01",    # a fragment
                       b"\x00\x00\x00\x01\x7f\x00\x00\x02"):   # a black-listed destination
            s, port = self.associate()
            u = self.client_udp()
            u.sendto(header + struct.pack(">H", self.udp.port) + b"x", ("127.0.0.1", port))
            clients.append(u)
        self.assertIn("QueryDBList(Black list, ", self.proxy.wait_log("QueryDBList(Black list, "))
        time.sleep(1.5)
        for u in clients:
            u.setblocking(False)
            with self.assertRaises(BlockingIOError):
                u.recvfrom(2048)
        self.assertEqual([], self.udp.received)


@unittest.skipUnless(relay_built() and proxytest.ipv6_available(), "relay or IPv6 loopback missing")
class SocksIPv6DestinationTest(SocksCase):
    args = ("-i=2",)

    def test_ipv6_address_with_zero_groups(self):
        srv = socket.socket(socket.AF_INET6)
        srv.bind(("::1", 0))
        srv.listen(1)
        self.addCleanup(srv.close)
        port = srv.getsockname()[1]
        self.proxy.write("socks-ptl.ini", "%d,6,1\n" % port)
        s = self.socks5_open()
        addr = socket.inet_pton(socket.AF_INET6, "::1")
        s.sendall(b"\x05\x01\x00\x04" + addr + struct.pack(">H", port))
        self.assertEqual(b"\x05\x00\x00\x04" + addr + struct.pack(">H", port), recv_exact(s, 22))
        srv.settimeout(10)
        conn, _ = srv.accept()
        self.addCleanup(conn.close)
        s.sendall(b"over v6")
        conn.settimeout(10)
        self.assertEqual(b"over v6", conn.recv(100))
        self.assertIn("Server=0000:0000:0000:0000:0000:0000:0000:0001 Port=%d" % port, self.proxy.log())


def have_slapd():
    return os.path.exists("/usr/sbin/slapd")


@unittest.skipUnless(have_slapd(), "slapd (Debian slapd) is not installed")
class SocksDirectoryLogonTest(SocksCase):
    """-A=1: SOCKS 5 username/password checked against a private slapd."""

    args = ("-A=1",)

    @classmethod
    def setUpClass(cls):
        from dirservers import PrivateSlapd
        cls.slapd = PrivateSlapd({"alice": "wonder1"}).start()
        cls.files = {"http-ldap.ini": "Server=127.0.0.1\nport=%d\nRETRYTIME=2\nretrymsec=100\n"
                     "schemardn=cn\nschemadc=%s\n" % (cls.slapd.port, PrivateSlapd.PEOPLE)}

    @classmethod
    def tearDownClass(cls):
        cls.slapd.stop()

    def test_directory_accepts_and_refuses(self):
        url = "http://127.0.0.1:%d/text/x" % self.origin_port
        rc, out, err = proxytest.curl(["-x", "socks5://alice:wonder1@127.0.0.1:%d" % self.proxy.port, url],
                                      timeout=60)
        self.assertEqual(0, rc, err)
        self.assertIn(b"hello", out)
        s = self.connect()
        s.sendall(b"\x05\x01\x02\x01\x05alice\x05wrong")
        self.assertEqual(b"\x05\x02\x01\x02", proxytest.recv_all(s, timeout=30 * SLOW))


if __name__ == "__main__":
    unittest.main()
