"""The panel under clients that hold connections open without finishing a request: the page
is still served while 64 (and more) such connections are open, and a request that trickles
in is cut off with 408 at the server's deadline for a whole request, however steadily its
bytes come. Only a generous request timeout, no timing assertion."""

import http.client
import select
import socket
import threading
import unittest

from panel_fixture import WAIT_SECONDS, Panel

SLOW_CLIENTS = 64
TRICKLE_GIVE_UP = 80
TRICKLE = b"GET / HTTP/1.1\r\nX-Slow: " + b"x" * 4000


class SlowClients:
    """COUNT connections that each send one byte of a request every `every` seconds."""

    def __init__(self, panel, count, every):
        self.sockets = []
        for _ in range(count):
            connection = socket.create_connection((panel.address, panel.port), timeout=5)
            connection.sendall(TRICKLE[:1])
            self.sockets.append(connection)
        self.every = every
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _trickle(self):
        sent = 1
        while not self.stopped.wait(self.every):
            for connection in self.sockets:
                try:
                    connection.send(TRICKLE[sent:sent + 1])
                except OSError:
                    pass  # the server took its slot
            sent += 1

    def close(self):
        self.stopped.set()
        self.thread.join()
        for connection in self.sockets:
            connection.close()


class SlowClientTest(unittest.TestCase):
    def setUp(self):
        self.panel = Panel()
        self.addCleanup(self.panel.stop)

    def page(self):
        connection = http.client.HTTPConnection(self.panel.address, self.panel.port,
                                                timeout=WAIT_SECONDS)
        try:
            connection.request("GET", self.panel.page_path, headers={"Host": self.panel.host})
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def test_the_page_is_served_while_slow_connections_hold_every_slot(self):
        for count in (SLOW_CLIENTS, SLOW_CLIENTS + 16):
            with self.subTest(slow_clients=count):
                slow = SlowClients(self.panel, count, every=2)
                try:
                    for _ in range(3):
                        status, body = self.page()
                        self.assertEqual(status, 200)
                        self.assertIn("<html", body)
                finally:
                    slow.close()

    def test_a_request_that_trickles_in_is_cut_off(self):
        # One byte each half second, well inside the time allowed between two bytes, until
        # the server answers; it must before TRICKLE_GIVE_UP bytes (40 s).
        connection = socket.create_connection((self.panel.address, self.panel.port),
                                              timeout=WAIT_SECONDS)
        self.addCleanup(connection.close)
        sent = 0
        while not select.select([connection], [], [], 0.5)[0]:
            self.assertLess(sent, TRICKLE_GIVE_UP, "no answer to a request trickling in")
            connection.sendall(TRICKLE[sent:sent + 1])
            sent += 1
        answer = b""
        while chunk := connection.recv(4096):
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer)


if __name__ == "__main__":
    unittest.main()
